# VR input and manifest registrar, over the VR runtime port (VRRuntime.h).
# The library holds the port's shared pieces but no backend: the program that
# links it links the build's VR runtime backend, tessun_vr_backend, as well.
add_library(tessun_vr STATIC
    "${CMAKE_CURRENT_LIST_DIR}/VRInput.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/ManifestRegistrar.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/VRRuntime.cpp")
target_link_libraries(tessun_vr PUBLIC tessun_common PRIVATE pathcch)

# The backend without a runtime: "no runtime installed".
add_library(tessun_vrruntime_none OBJECT "${CMAKE_CURRENT_LIST_DIR}/NoVRRuntime.cpp")
target_link_libraries(tessun_vrruntime_none PUBLIC tessun_vr)

# The build's choice of VR runtime backend for the program. This platform has
# only the simulated runtime (tessun_vrruntime, sim/vrruntime.cmake), which
# reports "no runtime installed" until a process selects one. Backends are
# object libraries, so that their functions are in the program before any
# library that calls them is searched.
set(TESSUN_VR_BACKEND "simulated" CACHE STRING "VR runtime backend of the program: simulated or none")
set_property(CACHE TESSUN_VR_BACKEND PROPERTY STRINGS simulated none)
if(TESSUN_VR_BACKEND STREQUAL "simulated")
    set(_tessun_vr_backend tessun_vrruntime)
elseif(TESSUN_VR_BACKEND STREQUAL "none")
    set(_tessun_vr_backend tessun_vrruntime_none)
else()
    message(FATAL_ERROR "TESSUN_VR_BACKEND must be simulated or none, not '${TESSUN_VR_BACKEND}'")
endif()
add_library(tessun_vr_backend INTERFACE)
target_sources(tessun_vr_backend INTERFACE "$<TARGET_OBJECTS:${_tessun_vr_backend}>")
target_link_libraries(tessun_vr_backend INTERFACE ${_tessun_vr_backend})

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
