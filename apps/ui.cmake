# The window's sections, drawn by TessunApp::renderUI.
target_sources(tessun_app PRIVATE
    "${CMAKE_CURRENT_LIST_DIR}/ui/RenderUI.cpp")
