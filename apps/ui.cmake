# The window's sections, drawn by TessunApp::renderUI.
target_sources(tessun_app PRIVATE
    "${CMAKE_CURRENT_LIST_DIR}/ui/RenderUI.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/ui/StatusSections.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/ui/DeviceSettingsSections.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/ui/TrainingSection.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/ui/LevelsSection.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/ui/SectionText.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/ui/Button.cpp")
