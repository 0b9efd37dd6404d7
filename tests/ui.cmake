# Tests of the main window's sections, drawn headless by Dear ImGui in the test
# process.
#
# They link their own build of Dear ImGui, imgui_ui_test: the library's item
# hooks switched on (the test reads each item's label and rectangle) and
# IM_ASSERT failing the running test (unbalanced pushes and pops among its
# checks). It is linked whole and ahead of everything else, so every Dear ImGui
# symbol of the test program, the application library's calls included,
# resolves to it; the production library linked behind it contributes nothing.
# Both builds share one struct layout: the hooks add functions, not members.
set(_imgui_ui_test_src "${TESSUN_DEPS_DIR}/imgui")
add_library(imgui_ui_test STATIC
    "${_imgui_ui_test_src}/imgui.cpp" "${_imgui_ui_test_src}/imgui_draw.cpp"
    "${_imgui_ui_test_src}/imgui_tables.cpp" "${_imgui_ui_test_src}/imgui_widgets.cpp")
# Built like the production library, without the project's own options.
set_target_properties(imgui_ui_test PROPERTIES LINK_LIBRARIES "")
target_include_directories(imgui_ui_test SYSTEM PUBLIC "${_imgui_ui_test_src}")
target_include_directories(imgui_ui_test PRIVATE "${CMAKE_SOURCE_DIR}")
target_compile_definitions(imgui_ui_test PUBLIC
    IMGUI_ENABLE_TEST_ENGINE
    "IMGUI_USER_CONFIG=\"tests/ui/ImGuiTestConfig.h\"")
target_compile_options(imgui_ui_test PRIVATE -w)
target_link_libraries(imgui_ui_test PUBLIC imm32)

add_library(tessun_ui_test_support STATIC
    "${CMAKE_CURRENT_LIST_DIR}/ui/UiHarness.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/ui/UiTestSupport.cpp")
target_link_libraries(tessun_ui_test_support PUBLIC
    "$<LINK_LIBRARY:WHOLE_ARCHIVE,imgui_ui_test>" tessun_app tessun_sim_driver_lib tessun_steamvr_standin_support tessun_test_main
    GTest::gtest)

tessun_add_test(ui_tests
    SOURCES
        "${CMAKE_CURRENT_LIST_DIR}/ui/SectionTextTest.cpp"
        "${CMAKE_CURRENT_LIST_DIR}/ui/HarnessTest.cpp"
        "${CMAKE_CURRENT_LIST_DIR}/ui/StatusSectionsTest.cpp"
        "${CMAKE_CURRENT_LIST_DIR}/ui/DeviceSettingsTest.cpp"
        "${CMAKE_CURRENT_LIST_DIR}/ui/TrainingSectionTest.cpp"
        "${CMAKE_CURRENT_LIST_DIR}/ui/LevelsSectionTest.cpp"
        "${CMAKE_CURRENT_LIST_DIR}/ui/ButtonLabelsTest.cpp"
        "${CMAKE_CURRENT_LIST_DIR}/ui/MouseButtonQueueTest.cpp"
    LIBS tessun_ui_test_support
    RESOURCE_LOCK driver_ports)

# The window over the real application object polling the simulated driver.
tessun_add_test(ui_app_tests
    SOURCES "${CMAKE_CURRENT_LIST_DIR}/ui/WholeTrainingTest.cpp"
    LIBS tessun_ui_test_support tessun_app_test_support
    RESOURCE_LOCK driver_ports)

# The window over the application's real capture on the test rig.
tessun_add_test(ui_rig_tests
    SOURCES "${CMAKE_CURRENT_LIST_DIR}/ui/UiRigTest.cpp"
    LIBS tessun_ui_test_support tessun_app_test_support
    RESOURCE_LOCK driver_ports audio_rig)

# The real Tessun.exe window, driven by clicks at what OCR reads on screen,
# through a training against the simulated driver program. Like the other
# tests that start Tessun.exe: one instance at a time, on the driver's own
# ports, with the rig's microphone. They wait for views that last a few
# seconds, so they run alone: other tests competing for the processor would
# stretch the window's frames past them.
tessun_add_test(ui_process_tests
    SOURCES
        "${CMAKE_CURRENT_LIST_DIR}/process/ProcessTestSupport.cpp"
        "${CMAKE_CURRENT_LIST_DIR}/ui/ScreenText.cpp"
        "${CMAKE_CURRENT_LIST_DIR}/ui/WindowProcessTest.cpp"
    LIBS tessun_window_probe_lib tessun_test_programs tessun_steamvr_standin_support httplib nlohmann_json ws2_32
    RESOURCE_LOCK tessun_instance driver_default_ports audio_rig
    RUN_SERIAL
    TIMEOUT 180)
add_dependencies(ui_process_tests Tessun tessun_sim_driver tessun_dropping_ports)

# Device names in Cyrillic and Chinese on the real Tessun.exe window, for a
# user whose language is Chinese: the locale that Wine gives the program
# comes from the program that starts it. Like the tests above, it runs alone.
tessun_add_test(ui_names_process_tests
    SOURCES
        "${CMAKE_CURRENT_LIST_DIR}/process/ProcessTestSupport.cpp"
        "${CMAKE_CURRENT_LIST_DIR}/ui/ScreenText.cpp"
        "${CMAKE_CURRENT_LIST_DIR}/ui/NamesProcessTest.cpp"
    LIBS tessun_window_probe_lib tessun_test_programs httplib nlohmann_json ws2_32
    RESOURCE_LOCK tessun_instance driver_default_ports audio_rig
    ENVIRONMENT "LC_ALL=zh_CN.UTF-8"
    RUN_SERIAL
    TIMEOUT 180)
add_dependencies(ui_names_process_tests Tessun tessun_sim_driver)
