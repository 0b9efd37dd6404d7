# Driver client, settings document and level-meter polling.
add_library(tessun_driver STATIC
    ${CMAKE_CURRENT_LIST_DIR}/DriverAnswers.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DriverApi.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DriverRequest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DriverSettings.cpp
    ${CMAKE_CURRENT_LIST_DIR}/LevelMeterPolling.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SocketControl.cpp
)
target_link_libraries(tessun_driver
    PUBLIC tessun_common nlohmann_json
    PRIVATE tessun_config httplib ws2_32
)
