add_library(tessun_common STATIC
    "${CMAKE_CURRENT_LIST_DIR}/Logger.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/TextEncoding.cpp")
