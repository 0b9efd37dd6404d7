# The simulated VR runtime: a backend of the VR runtime port (steamvr/VRRuntime.h),
# selected in-process by tests, or from outside through TESSUN_VR_RUNTIME (see
# SimulatedRuntime.h). An object library, so that its functions are in every
# executable that links it before the VR input's library is searched.
add_library(tessun_vrruntime OBJECT "${CMAKE_CURRENT_LIST_DIR}/vrruntime/SimulatedRuntime.cpp")
target_link_libraries(tessun_vrruntime PUBLIC tessun_vr tessun_common PRIVATE nlohmann_json)
