add_library(tessun_test_main STATIC
    "${CMAKE_CURRENT_LIST_DIR}/support/TestMain.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/support/TempDir.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/support/LogCapture.cpp")
target_link_libraries(tessun_test_main PUBLIC tessun_common GTest::gmock GTest::gtest)

# Programs started by tests as child processes, the simulated driver among them.
add_library(tessun_test_programs STATIC "${CMAKE_CURRENT_LIST_DIR}/support/ChildProcess.cpp")
target_link_libraries(tessun_test_programs PUBLIC httplib ws2_32)

# SteamVR installed for a test: the stand-in for its client library in a
# runtime folder that openvrpaths.vrpath names.
add_library(tessun_steamvr_standin_support STATIC "${CMAKE_CURRENT_LIST_DIR}/support/SteamVRStandIn.cpp")
target_link_libraries(tessun_steamvr_standin_support PUBLIC
    tessun_vrclient_settings tessun_test_main tessun_test_programs nlohmann_json GTest::gtest shell32)
add_dependencies(tessun_steamvr_standin_support tessun_vrclient_standin tessun_vrclient_nofactory)
