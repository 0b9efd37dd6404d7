# The OpenVR client against the stand-in for SteamVR's client library (run by
# scripts/bench.sh; prints figures): bench_openvr_client [rounds]
add_executable(bench_openvr_client "${CMAKE_CURRENT_LIST_DIR}/OpenVRClientBench.cpp")
target_link_libraries(bench_openvr_client PRIVATE tessun_vr tessun_steamvr_standin_support)
target_link_options(bench_openvr_client PRIVATE -municode)
