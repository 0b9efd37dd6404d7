# Audio capture: endpoints, the WASAPI capture stream and the mono conversion.
# ksuser carries the KSDATAFORMAT subformat GUIDs.
add_library(tessun_audio STATIC
    "${CMAKE_CURRENT_LIST_DIR}/DeviceNotificationClient.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/MonoRing.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/SampleConversion.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/WASAPIAudioCapture.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/WaveFormat.cpp")
target_link_libraries(tessun_audio PUBLIC tessun_common ole32 uuid ksuser)
