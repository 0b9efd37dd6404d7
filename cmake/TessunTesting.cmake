# tessun_add_test(<name> SOURCES <files...> [LIBS <targets...>]
#                 [RESOURCE_LOCK <names...>] [RUN_SERIAL] [TIMEOUT <seconds>])
#
# Builds one GoogleTest executable, linked with GoogleMock and the project's
# test main, and registers its tests with CTest. Discovery runs right before
# the tests (never during the build), so building needs no Wine.
# RESOURCE_LOCK keeps tests that share fixed ports or devices from running at
# the same time; RUN_SERIAL keeps a test apart from every other test.
include(GoogleTest)

function(tessun_add_test name)
    cmake_parse_arguments(ARG "RUN_SERIAL" "TIMEOUT" "SOURCES;LIBS;RESOURCE_LOCK" ${ARGN})
    if(NOT ARG_SOURCES)
        message(FATAL_ERROR "tessun_add_test(${name}): SOURCES is required")
    endif()
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 120)
    endif()
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} tessun_test_main GTest::gmock GTest::gtest)
    set(_props TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "TESSUN_BUILD_DIR=${CMAKE_BINARY_DIR};TESSUN_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
    if(ARG_RESOURCE_LOCK)
        list(JOIN ARG_RESOURCE_LOCK "\\;" _locks)
        list(APPEND _props RESOURCE_LOCK "${_locks}")
    endif()
    if(ARG_RUN_SERIAL)
        list(APPEND _props RUN_SERIAL TRUE)
    endif()
    gtest_discover_tests(${name}
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 60
        NO_PRETTY_VALUES
        WORKING_DIRECTORY "${CMAKE_BINARY_DIR}"
        PROPERTIES ${_props})
endfunction()
