# bench_audio: mono conversion and ring write per capture packet.
add_executable(bench_audio "${CMAKE_CURRENT_LIST_DIR}/AudioBench.cpp")
target_link_libraries(bench_audio PRIVATE tessun_audio)

# bench_capture_watch: the main loop's cost of following the capture per pass,
# and of a pass that lists the endpoints.
add_executable(bench_capture_watch "${CMAKE_CURRENT_LIST_DIR}/CaptureWatchBench.cpp")
target_link_libraries(bench_capture_watch PRIVATE tessun_app_test_support)
target_link_options(bench_capture_watch PRIVATE -municode)
