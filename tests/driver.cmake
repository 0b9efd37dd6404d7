# Driver client, settings document, level-meter polling and the simulated driver.
tessun_add_test(driver_settings_tests
    SOURCES
        "${CMAKE_CURRENT_LIST_DIR}/driver/DriverAnswersTest.cpp"
        "${CMAKE_CURRENT_LIST_DIR}/driver/DriverSettingsTest.cpp"
        "${CMAKE_CURRENT_LIST_DIR}/driver/LevelMeterPollingTest.cpp"
    LIBS tessun_driver)

tessun_add_test(driver_client_tests
    SOURCES
        "${CMAKE_CURRENT_LIST_DIR}/driver/DriverApiConnectionTest.cpp"
        "${CMAKE_CURRENT_LIST_DIR}/driver/DriverApiLimitsTest.cpp"
        "${CMAKE_CURRENT_LIST_DIR}/driver/DriverApiRequestsTest.cpp"
        "${CMAKE_CURRENT_LIST_DIR}/driver/DriverSocketControlTest.cpp"
    LIBS tessun_driver tessun_sim_driver_lib tessun_dropping_ports_lib ws2_32
    RESOURCE_LOCK driver_ports)

tessun_add_test(sim_driver_tests
    SOURCES
        "${CMAKE_CURRENT_LIST_DIR}/driver/SimDriverTest.cpp"
    LIBS tessun_config tessun_driver tessun_sim_driver_lib httplib ws2_32
    RESOURCE_LOCK driver_ports)

tessun_add_test(sim_driver_program_tests
    SOURCES
        "${CMAKE_CURRENT_LIST_DIR}/driver/SimDriverProcessTest.cpp"
    LIBS tessun_driver tessun_detection tessun_test_programs httplib ws2_32
    RESOURCE_LOCK driver_ports)
add_dependencies(sim_driver_program_tests tessun_sim_driver)
