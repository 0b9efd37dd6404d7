# End-to-end tests: the real programs as processes (the simulated driver and
# Tessun.exe), the sound fixtures played into the virtual microphone. They
# share the rig's microphone and never run alongside anything else that plays
# into it; those that start Tessun.exe or take the driver's own ports hold the
# locks shared with the program's other process tests. They run alone: the
# detection times its blocks by the clock as they arrive, so a capture thread
# that other tests keep from the processor hears a sound as shorter or longer
# than it is, and a tap near the end of a cover comes or goes.
add_library(tessun_e2e_support STATIC "${CMAKE_CURRENT_LIST_DIR}/e2e/E2eSupport.cpp")
target_link_libraries(tessun_e2e_support PUBLIC tessun_audio_test_support tessun_test_programs nlohmann_json httplib ws2_32)

tessun_add_test(e2e_sim_microphone_tests
    SOURCES "${CMAKE_CURRENT_LIST_DIR}/e2e/SimDriverMicrophoneTest.cpp"
    LIBS tessun_e2e_support tessun_offline_detection tessun_detection
    RESOURCE_LOCK audio_rig
    RUN_SERIAL
    TIMEOUT 180)
add_dependencies(e2e_sim_microphone_tests tessun_sim_driver tessun_fixtures)

# The user's road through the window: the whole-program tests and the demo,
# which drive the window through the process tests' window probe.
add_library(tessun_e2e_scenario STATIC "${CMAKE_CURRENT_LIST_DIR}/e2e/Scenario.cpp")
target_link_libraries(tessun_e2e_scenario PUBLIC tessun_e2e_support tessun_window_probe_lib
                                                 tessun_offline_detection tessun_audio tessun_common)

add_executable(tessun_demo "${CMAKE_CURRENT_LIST_DIR}/e2e/DemoMain.cpp")
target_link_libraries(tessun_demo PRIVATE tessun_e2e_scenario)
target_link_options(tessun_demo PRIVATE -municode)
add_dependencies(tessun_demo tessun_fixtures tessun_window_probe)

tessun_add_test(e2e_whole_program_tests
    SOURCES "${CMAKE_CURRENT_LIST_DIR}/e2e/WholeProgramTest.cpp"
    LIBS tessun_e2e_scenario tessun_steamvr_standin_support
    RESOURCE_LOCK audio_rig tessun_instance driver_default_ports
    RUN_SERIAL
    TIMEOUT 300)
add_dependencies(e2e_whole_program_tests Tessun tessun_sim_driver tessun_fixtures)
