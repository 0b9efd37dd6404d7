tessun_add_test(config_tests
    SOURCES
        "${CMAKE_CURRENT_LIST_DIR}/config/AppConfigTest.cpp"
        "${CMAKE_CURRENT_LIST_DIR}/config/ConfigLoadTest.cpp"
        "${CMAKE_CURRENT_LIST_DIR}/config/ConfigSaveTest.cpp"
    LIBS tessun_config)
