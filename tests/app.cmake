# The application object with its real services: the simulated driver in this
# process on the tests' port range, the simulated SteamVR runtime, and (for the
# rig's tests) the virtual microphone.
add_library(tessun_app_test_support STATIC "${CMAKE_CURRENT_LIST_DIR}/app/AppTestSupport.cpp")
target_link_libraries(tessun_app_test_support PUBLIC
    tessun_app tessun_sim_driver_lib tessun_steamvr_standin_support tessun_audio_test_support tessun_test_main ws2_32)

tessun_add_test(app_tests
    SOURCES
        "${CMAKE_CURRENT_LIST_DIR}/app/AppLifecycleTest.cpp"
        "${CMAKE_CURRENT_LIST_DIR}/app/BackgroundTasksTest.cpp"
        "${CMAKE_CURRENT_LIST_DIR}/app/CaptureDeviceTest.cpp"
        "${CMAKE_CURRENT_LIST_DIR}/app/DriverPollingTest.cpp"
        "${CMAKE_CURRENT_LIST_DIR}/app/SamplePathTest.cpp"
    LIBS tessun_app_test_support tessun_dropping_ports_lib
    RESOURCE_LOCK driver_ports)

tessun_add_test(app_rig_tests
    SOURCES
        "${CMAKE_CURRENT_LIST_DIR}/app/AppRigTest.cpp"
    LIBS tessun_app_test_support
    RESOURCE_LOCK driver_ports audio_rig)
