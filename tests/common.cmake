tessun_add_test(common_tests
    SOURCES
        "${CMAKE_CURRENT_LIST_DIR}/common/LoggerTest.cpp"
        "${CMAKE_CURRENT_LIST_DIR}/common/LogHelpersTest.cpp"
        "${CMAKE_CURRENT_LIST_DIR}/common/FileLogSinkTest.cpp"
        "${CMAKE_CURRENT_LIST_DIR}/common/TextEncodingTest.cpp"
        "${CMAKE_CURRENT_LIST_DIR}/common/JsonNestingTest.cpp"
        "${CMAKE_CURRENT_LIST_DIR}/common/ConsoleOutputTest.cpp"
    LIBS tessun_common)

# logAt refuses wide-character pointers when the program is compiled: the test
# compiles a file that passes one and expects the refusal's message.
add_test(NAME LogAt.RefusesWideCharacterPointers
    COMMAND "${CMAKE_CXX_COMPILER}" -std=c++17 -fsyntax-only "-I${CMAKE_SOURCE_DIR}"
            "${CMAKE_CURRENT_LIST_DIR}/common/LogWidePointer.fail.cpp")
set_tests_properties(LogAt.RefusesWideCharacterPointers PROPERTIES
    PASS_REGULAR_EXPRESSION "log functions take narrow text")
