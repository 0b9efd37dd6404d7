# The program's entry, window, main loop, tray icon and command-line modes. The
# pieces live in tessun_app so that tests can call them; Tessun.exe adds only
# the process entry and the one application object.
target_sources(tessun_app PRIVATE
    "${CMAKE_CURRENT_LIST_DIR}/BindingsMode.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/CommandLine.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/Frame.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/GlyphRanges.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/InterfaceFonts.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/MainLoop.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/ManifestMode.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/MouseButtonQueue.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/PassPacer.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/SingleInstance.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/SystemFonts.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/Tray.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/Window.cpp")
target_link_libraries(tessun_app PUBLIC gdi32 shell32 user32)

add_executable(Tessun WIN32 "${CMAKE_CURRENT_LIST_DIR}/Main.cpp")
target_link_libraries(Tessun PRIVATE tessun_app)
target_link_options(Tessun PRIVATE -mwindows)

# `cmake --install <build> --prefix <folder>` puts what a Windows PC needs into
# <folder>: the program, with its SteamVR application manifest beside it.
install(TARGETS Tessun RUNTIME DESTINATION .)
install(FILES "${CMAKE_SOURCE_DIR}/apps/app.vrmanifest" DESTINATION .)
