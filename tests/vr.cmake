# OpenVR's path registry, and the OpenVR client, the VR input and the manifest
# registrar against the stand-in for SteamVR's client library. Each test
# installs SteamVR in a temporary folder of its own and sets LOCALAPPDATA only
# inside its own process.
tessun_add_test(vr_tests
    SOURCES
        "${CMAKE_CURRENT_LIST_DIR}/vr/VRPathRegistryTest.cpp"
        "${CMAKE_CURRENT_LIST_DIR}/vr/OpenVRClientTest.cpp"
        "${CMAKE_CURRENT_LIST_DIR}/vr/VRInputTest.cpp"
        "${CMAKE_CURRENT_LIST_DIR}/vr/ManifestRegistrarTest.cpp"
    LIBS tessun_vr tessun_bindings tessun_steamvr_standin_support nlohmann_json)
