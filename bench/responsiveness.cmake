# How quickly the real program's window answers (bench/responsiveness.sh).
add_executable(tessun_window_answers "${CMAKE_CURRENT_LIST_DIR}/WindowAnswers.cpp")
target_link_libraries(tessun_window_answers PRIVATE tessun_window_probe_lib)
target_link_options(tessun_window_answers PRIVATE -municode)
