# tessun_add_test(<name> SOURCES <files...> [LIBS <targets...>]
#                 [RESOURCE_LOCK <names...>] [ENVIRONMENT <NAME=value...>]
#                 [RUN_SERIAL] [TIMEOUT <seconds>])
#
# Builds one GoogleTest executable, linked with GoogleMock and the project's
# test main, and registers its tests with CTest. Discovery runs right before
# the tests (never during the build), so building needs no Wine.
# RESOURCE_LOCK keeps tests that share fixed ports or devices from running at
# the same time; RUN_SERIAL keeps a test apart from every other test;
# ENVIRONMENT sets variables for the test program (and so for Wine).
include(GoogleTest)

function(tessun_add_test name)
    cmake_parse_arguments(ARG "RUN_SERIAL" "TIMEOUT" "SOURCES;LIBS;RESOURCE_LOCK;ENVIRONMENT" ${ARGN})
    if(NOT ARG_SOURCES)
        message(FATAL_ERROR "tessun_add_test(${name}): SOURCES is required")
    endif()
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 120)
    endif()
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} tessun_test_main GTest::gmock GTest::gtest)
    # Each test runs through scripts/wine-test.sh, which starts a program again
    # that Wine ended before it ran.
    if(CMAKE_CROSSCOMPILING_EMULATOR)
        set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
            "bash;${CMAKE_SOURCE_DIR}/scripts/wine-test.sh;${CMAKE_CROSSCOMPILING_EMULATOR}")
    endif()
    gtest_discover_tests(${name}
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 60
        NO_PRETTY_VALUES
        WORKING_DIRECTORY "${CMAKE_BINARY_DIR}"
        TEST_LIST ${name}_TESTS
        PROPERTIES TIMEOUT ${ARG_TIMEOUT})
    # Discovery passes its PROPERTIES on item by item, which splits list values
    # (two ENVIRONMENT entries, several locks) into stray arguments. The other
    # properties are therefore set by a script that ctest reads after the
    # discovered tests exist.
    set(_env "TESSUN_BUILD_DIR=${CMAKE_BINARY_DIR};TESSUN_SOURCE_DIR=${CMAKE_SOURCE_DIR}" ${ARG_ENVIRONMENT})
    set(_set "set_tests_properties(\"\${_test}\" PROPERTIES ENVIRONMENT [==[${_env}]==]")
    if(ARG_RESOURCE_LOCK)
        string(APPEND _set " RESOURCE_LOCK [==[${ARG_RESOURCE_LOCK}]==]")
    endif()
    if(ARG_RUN_SERIAL)
        string(APPEND _set " RUN_SERIAL TRUE")
    endif()
    set(_props_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake")
    file(WRITE "${_props_file}" "foreach(_test IN LISTS ${name}_TESTS)\n    ${_set})\nendforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_props_file}")
endfunction()
