# Tests of the SteamVR bindings patcher. Each test works in its own temporary
# folder and sets LOCALAPPDATA only inside its own process.
tessun_add_test(tessun_bindings_tests
    SOURCES
        "${CMAKE_CURRENT_LIST_DIR}/bindings/BindingsTestSupport.cpp"
        "${CMAKE_CURRENT_LIST_DIR}/bindings/ConfigDirAndWriterTest.cpp"
        "${CMAKE_CURRENT_LIST_DIR}/bindings/HmdFilesTest.cpp"
        "${CMAKE_CURRENT_LIST_DIR}/bindings/GenericBindingsTest.cpp"
        "${CMAKE_CURRENT_LIST_DIR}/bindings/RenameWaitTest.cpp"
    LIBS tessun_bindings tessun_steamvr_standin_support)
