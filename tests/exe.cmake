# In-process tests of the program's entry pieces: command line, loop pacing,
# first-launch balloon, window procedure and device.
tessun_add_test(exe_tests
    SOURCES
        "${CMAKE_CURRENT_LIST_DIR}/exe/CommandLineTest.cpp"
        "${CMAKE_CURRENT_LIST_DIR}/exe/PassPacerTest.cpp"
        "${CMAKE_CURRENT_LIST_DIR}/exe/TrayBalloonTest.cpp"
    LIBS tessun_app tessun_sim_driver_lib nlohmann_json
    RESOURCE_LOCK driver_ports)

# Windows of the program's class: never beside a running Tessun.exe, whose
# second-start and window tests look the class up.
tessun_add_test(exe_window_tests
    SOURCES
        "${CMAKE_CURRENT_LIST_DIR}/exe/WindowTest.cpp"
    LIBS tessun_app
    RESOURCE_LOCK tessun_instance)

# The window's font: code-point sets, the choice of faces, and the atlas built
# from this machine's faces.
tessun_add_test(font_tests
    SOURCES
        "${CMAKE_CURRENT_LIST_DIR}/exe/InterfaceFontsTest.cpp"
    LIBS tessun_app)
