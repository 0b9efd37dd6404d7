# The VR runtime layer, backed by the simulated runtime (selected in-process by
# tests, or from outside through TESSUN_VR_RUNTIME; see SimulatedRuntime.h).
add_library(tessun_vrruntime STATIC "${CMAKE_CURRENT_LIST_DIR}/vrruntime/SimulatedRuntime.cpp")
target_link_libraries(tessun_vrruntime PUBLIC tessun_common PRIVATE nlohmann_json)
