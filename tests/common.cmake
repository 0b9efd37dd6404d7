tessun_add_test(common_tests
    SOURCES
        "${CMAKE_CURRENT_LIST_DIR}/common/LoggerTest.cpp"
        "${CMAKE_CURRENT_LIST_DIR}/common/LogHelpersTest.cpp"
        "${CMAKE_CURRENT_LIST_DIR}/common/FileLogSinkTest.cpp"
    LIBS tessun_common)
