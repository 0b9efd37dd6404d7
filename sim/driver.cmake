# Simulated Tessun SteamVR driver: a library (also used in-process by tests)
# and the executable that the README's run command starts.
add_library(tessun_sim_driver_lib STATIC
    ${CMAKE_CURRENT_LIST_DIR}/driver/SimDriver.cpp
    ${CMAKE_CURRENT_LIST_DIR}/driver/SimDriverRoutes.cpp
    ${CMAKE_CURRENT_LIST_DIR}/driver/SimDriverTraining.cpp
    ${CMAKE_CURRENT_LIST_DIR}/driver/SettingsValidation.cpp
    ${CMAKE_CURRENT_LIST_DIR}/driver/SyntheticMicrophone.cpp
    ${CMAKE_CURRENT_LIST_DIR}/driver/ProfileTrainer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/driver/MicrophoneInput.cpp
    ${CMAKE_CURRENT_LIST_DIR}/driver/SilentListener.cpp
)
target_link_libraries(tessun_sim_driver_lib
    PUBLIC tessun_common nlohmann_json
    PRIVATE tessun_config tessun_driver tessun_detection tessun_audio httplib ws2_32
)

add_executable(tessun_sim_driver ${CMAKE_CURRENT_LIST_DIR}/driver/main.cpp)
target_link_libraries(tessun_sim_driver PRIVATE tessun_sim_driver_lib tessun_config tessun_common)
# wmain: wide command-line arguments, so paths keep every character.
target_link_options(tessun_sim_driver PRIVATE -municode)
