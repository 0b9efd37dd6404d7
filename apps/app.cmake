# The application object and everything it runs (a library, so that tests can
# make their own application objects); the window's sections and the
# executable's entry add their files in their own list files.
add_library(tessun_app STATIC
    "${CMAKE_CURRENT_LIST_DIR}/TessunApp.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/SamplePath.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/CaptureDevice.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/BackgroundTasks.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/DriverPolling.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/DriverReads.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/FirstLaunch.cpp")
target_link_libraries(tessun_app PUBLIC
    tessun_common tessun_config tessun_statemachine tessun_detection tessun_audio
    tessun_driver tessun_vr tessun_bindings imgui)
