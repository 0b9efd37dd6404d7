# End-to-end tests: the real programs as processes (the simulated driver and
# Tessun.exe), the sound fixtures played into the virtual microphone. They
# share the rig's microphone and never run alongside anything else that plays
# into it; those that start Tessun.exe or take the driver's own ports hold the
# locks shared with the program's other process tests.
add_library(tessun_e2e_support STATIC "${CMAKE_CURRENT_LIST_DIR}/e2e/E2eSupport.cpp")
target_link_libraries(tessun_e2e_support PUBLIC tessun_audio_test_support nlohmann_json httplib ws2_32)

tessun_add_test(e2e_sim_microphone_tests
    SOURCES "${CMAKE_CURRENT_LIST_DIR}/e2e/SimDriverMicrophoneTest.cpp"
    LIBS tessun_e2e_support tessun_offline_detection tessun_detection
    RESOURCE_LOCK audio_rig
    TIMEOUT 180)
add_dependencies(e2e_sim_microphone_tests tessun_sim_driver tessun_fixtures)
