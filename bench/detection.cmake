# Detector speed next to a bare FFT; run by hand: bench_detection [ms per measurement]
add_executable(bench_detection ${CMAKE_CURRENT_LIST_DIR}/DetectionBench.cpp)
target_link_libraries(bench_detection PRIVATE tessun_detection kissfft)
