add_library(tessun_common STATIC
    "${CMAKE_CURRENT_LIST_DIR}/LogOutputs.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/LoggerSlot.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/TextEncoding.cpp")
