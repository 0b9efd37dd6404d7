add_library(tessun_common STATIC
    "${CMAKE_CURRENT_LIST_DIR}/JsonNesting.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/LogOutputs.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/LoggerSlot.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/SystemError.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/TextEncoding.cpp")
target_link_libraries(tessun_common PRIVATE nlohmann_json)
