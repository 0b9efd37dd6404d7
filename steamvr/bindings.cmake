# SteamVR's files: the compositor input bindings patcher and OpenVR's path
# registry (openvrpaths.vrpath), which the OpenVR client reads as well.
add_library(tessun_bindings STATIC
    "${CMAKE_CURRENT_LIST_DIR}/BindingsPatcher.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/BindingsGeneric.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/BindingsHmdFiles.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/BindingsFileIo.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/VRPathRegistry.cpp")
target_link_libraries(tessun_bindings PUBLIC tessun_common nlohmann_json)
