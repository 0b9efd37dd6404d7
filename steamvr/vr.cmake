# VR input and manifest registrar, over SteamVR's own client library: the
# OpenVR client finds it through OpenVR's path registry (the bindings
# library's VRPathRegistry) and loads it at run time.
add_library(tessun_vr STATIC
    "${CMAKE_CURRENT_LIST_DIR}/VRInput.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/ManifestRegistrar.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/VRRuntime.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/OpenVRClient.cpp")
target_link_libraries(tessun_vr PUBLIC tessun_common PRIVATE tessun_bindings pathcch)

# The application manifest lies beside every executable: all of them are built
# into CMAKE_RUNTIME_OUTPUT_DIRECTORY, and whatever links tessun_vr gets it.
set(_tessun_vrmanifest "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/app.vrmanifest")
add_custom_command(
    OUTPUT "${_tessun_vrmanifest}"
    COMMAND "${CMAKE_COMMAND}" -E copy_if_different
            "${CMAKE_SOURCE_DIR}/apps/app.vrmanifest" "${_tessun_vrmanifest}"
    DEPENDS "${CMAKE_SOURCE_DIR}/apps/app.vrmanifest"
    COMMENT "Copying app.vrmanifest beside the executables"
    VERBATIM)
add_custom_target(tessun_vrmanifest ALL DEPENDS "${_tessun_vrmanifest}")
add_dependencies(tessun_vr tessun_vrmanifest)
