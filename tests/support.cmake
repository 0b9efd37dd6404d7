add_library(tessun_test_main STATIC
    "${CMAKE_CURRENT_LIST_DIR}/support/TestMain.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/support/TempDir.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/support/LogCapture.cpp")
target_link_libraries(tessun_test_main PUBLIC tessun_common GTest::gmock GTest::gtest)

# Programs started by tests as child processes, the simulated driver among them.
add_library(tessun_test_programs STATIC "${CMAKE_CURRENT_LIST_DIR}/support/ChildProcess.cpp")
target_link_libraries(tessun_test_programs PUBLIC httplib ws2_32)
