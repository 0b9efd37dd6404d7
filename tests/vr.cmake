tessun_add_test(vr_tests
    SOURCES
        "${CMAKE_CURRENT_LIST_DIR}/vr/VRInputTest.cpp"
        "${CMAKE_CURRENT_LIST_DIR}/vr/ManifestRegistrarTest.cpp"
        "${CMAKE_CURRENT_LIST_DIR}/vr/SimulatedRuntimeTest.cpp"
    LIBS tessun_vr tessun_vrruntime nlohmann_json)

# The same adapters over the backend of a build without a VR runtime.
tessun_add_test(vr_no_runtime_tests
    SOURCES "${CMAKE_CURRENT_LIST_DIR}/vr/NoRuntimeBackendTest.cpp"
    LIBS tessun_vr tessun_vrruntime_none)
