# bench_audio: mono conversion and ring write per capture packet.
add_executable(bench_audio "${CMAKE_CURRENT_LIST_DIR}/AudioBench.cpp")
target_link_libraries(bench_audio PRIVATE tessun_audio)
