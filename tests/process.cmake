# The program as its user meets it: the real Tessun.exe as a process, driven
# through its window, its tray icon and its command line.

# Looks at and drives the main window from outside (library for the tests,
# tessun_window_probe.exe for scripts and other tests).
add_library(tessun_window_probe_lib STATIC "${CMAKE_CURRENT_LIST_DIR}/process/WindowProbe.cpp")
target_link_libraries(tessun_window_probe_lib PUBLIC shell32 user32)

add_executable(tessun_window_probe "${CMAKE_CURRENT_LIST_DIR}/process/WindowProbeMain.cpp")
target_link_libraries(tessun_window_probe PRIVATE tessun_window_probe_lib)
target_link_options(tessun_window_probe PRIVATE -municode)

# Every test here starts Tessun.exe: one instance at a time in the Wine prefix
# (the single-instance mutex, the window class and the user's folder are
# shared); Tessun.exe looks for the driver on 27015-27025 and captures from
# the rig's virtual microphone, which a second recorder disturbs.
tessun_add_test(process_tests
    SOURCES
        "${CMAKE_CURRENT_LIST_DIR}/bindings/BindingsTestSupport.cpp"
        "${CMAKE_CURRENT_LIST_DIR}/process/ModesProcessTest.cpp"
        "${CMAKE_CURRENT_LIST_DIR}/process/ProcessTestSupport.cpp"
        "${CMAKE_CURRENT_LIST_DIR}/process/StartProcessTest.cpp"
        "${CMAKE_CURRENT_LIST_DIR}/process/SteamVRProcessTest.cpp"
        "${CMAKE_CURRENT_LIST_DIR}/process/TrayProcessTest.cpp"
        "${CMAKE_CURRENT_LIST_DIR}/process/WindowProcessTest.cpp"
    LIBS tessun_app tessun_window_probe_lib tessun_test_programs tessun_steamvr_standin_support httplib nlohmann_json ws2_32
    RESOURCE_LOCK tessun_instance driver_default_ports audio_rig
    TIMEOUT 180)
add_dependencies(process_tests Tessun tessun_sim_driver)

# The program's own files for a user whose folders lie under a name with
# accented and CJK letters and a space: Wine names the user, and so the user's
# folders, after USER. Like the tests above, it starts Tessun.exe.
tessun_add_test(user_files_process_tests
    SOURCES
        "${CMAKE_CURRENT_LIST_DIR}/process/ProcessTestSupport.cpp"
        "${CMAKE_CURRENT_LIST_DIR}/process/UserFilesProcessTest.cpp"
    LIBS tessun_e2e_scenario tessun_config tessun_driver tessun_window_probe_lib tessun_test_programs httplib
         nlohmann_json ws2_32 psapi
    RESOURCE_LOCK tessun_instance driver_default_ports audio_rig
    ENVIRONMENT "USER=Jösé 测试"
    TIMEOUT 240)
add_dependencies(user_files_process_tests Tessun tessun_sim_driver)
