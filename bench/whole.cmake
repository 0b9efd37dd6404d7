# The whole program's benchmarks and their tools: the detector run offline
# over the sound fixtures (tessun_offline_taps).
add_executable(tessun_offline_taps "${CMAKE_CURRENT_LIST_DIR}/OfflineTaps.cpp")
target_link_libraries(tessun_offline_taps PRIVATE tessun_offline_detection)
target_link_options(tessun_offline_taps PRIVATE -municode)

add_executable(tessun_idle_gui "${CMAKE_CURRENT_LIST_DIR}/IdleGui.cpp")
target_link_options(tessun_idle_gui PRIVATE -municode -mwindows)

if(TARGET tessun_e2e_scenario)
    # The whole program's benchmark (run by scripts/bench.sh; prints figures):
    # the detection table and the cover-to-tap latency.
    add_executable(tessun_whole_bench "${CMAKE_CURRENT_LIST_DIR}/WholeBench.cpp")
    target_link_libraries(tessun_whole_bench PRIVATE tessun_e2e_scenario)
    target_link_options(tessun_whole_bench PRIVATE -municode)
    add_dependencies(tessun_whole_bench tessun_fixtures Tessun tessun_sim_driver)
endif()

# The sample path's memory over an hour of 10 ms blocks, in process.
add_executable(bench_sample_memory "${CMAKE_CURRENT_LIST_DIR}/SamplePathMemory.cpp")
target_link_libraries(bench_sample_memory PRIVATE tessun_app_test_support tessun_offline_detection psapi)
target_link_options(bench_sample_memory PRIVATE -municode)
add_dependencies(bench_sample_memory tessun_fixtures)
