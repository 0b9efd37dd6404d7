# The configuration store: config.json loading, validation, backups and atomic saving.
add_library(tessun_config STATIC
    "${CMAKE_CURRENT_LIST_DIR}/ConfigManager.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/ConfigJson.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/ConfigFileWriter.cpp")
# shell32: SHGetFolderPathW; ole32: the shell's COM dependencies in a static link.
target_link_libraries(tessun_config PUBLIC tessun_common nlohmann_json shell32 ole32)
