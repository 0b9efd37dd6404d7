# The sound fixtures and the program's detection run offline over them: the
# detector and the trigger state machine over a WAVE file in the sound's own
# time. Shared by the end-to-end tests, the demo and the benchmarks.
add_library(tessun_offline_detection STATIC
    "${CMAKE_CURRENT_LIST_DIR}/offline/WavFile.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/offline/OfflineDetection.cpp")
target_link_libraries(tessun_offline_detection PUBLIC tessun_detection tessun_statemachine tessun_common)

# The sound fixtures, made on the build machine by scripts/make-fixtures.sh
# into fixtures/ beside the programs, again whenever the script changes.
set(TESSUN_FIXTURES_DIR "${CMAKE_BINARY_DIR}/fixtures")
add_custom_command(
    OUTPUT "${TESSUN_FIXTURES_DIR}/.made"
    COMMAND bash "${CMAKE_SOURCE_DIR}/scripts/make-fixtures.sh" "${TESSUN_FIXTURES_DIR}"
    COMMAND ${CMAKE_COMMAND} -E touch "${TESSUN_FIXTURES_DIR}/.made"
    DEPENDS "${CMAKE_SOURCE_DIR}/scripts/make-fixtures.sh"
    COMMENT "Making the sound fixtures"
    VERBATIM)
add_custom_target(tessun_fixtures ALL DEPENDS "${TESSUN_FIXTURES_DIR}/.made")
