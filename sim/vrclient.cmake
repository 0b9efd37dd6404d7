# The stand-in for SteamVR's client library: a vrclient_x64.dll that tests
# (and the run command) put into <runtime>\bin of a runtime folder named by
# openvrpaths.vrpath, where the program finds it as it finds SteamVR's own.
# Built into build/standin, never beside the programs. The library carries
# its C and C++ runtimes, so a copy of the one file is enough.
add_library(tessun_vrclient_settings STATIC "${CMAKE_CURRENT_LIST_DIR}/vrclient/StandInSettings.cpp")
target_link_libraries(tessun_vrclient_settings PUBLIC nlohmann_json)

add_library(tessun_vrclient_standin MODULE "${CMAKE_CURRENT_LIST_DIR}/vrclient/VRClientStandIn.cpp")
target_link_libraries(tessun_vrclient_standin PRIVATE tessun_vrclient_settings tessun_vr)
set_target_properties(tessun_vrclient_standin PROPERTIES
    OUTPUT_NAME vrclient_x64 PREFIX ""
    LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/standin"
    RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/standin")
target_link_options(tessun_vrclient_standin PRIVATE -static -static-libgcc -static-libstdc++ -s)

# A library of that name without VRClientCoreFactory.
add_library(tessun_vrclient_nofactory MODULE "${CMAKE_CURRENT_LIST_DIR}/vrclient/NoFactory.cpp")
set_target_properties(tessun_vrclient_nofactory PROPERTIES
    OUTPUT_NAME vrclient_x64 PREFIX ""
    LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/standin/nofactory"
    RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/standin/nofactory")
target_link_options(tessun_vrclient_nofactory PRIVATE -static -static-libgcc)
