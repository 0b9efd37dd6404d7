# Audio capture tests. The conversion, the packet drain, the notification object
# and the capture without a device need no audio server; the rest use the rig's
# virtual microphone and never run alongside each other.
add_library(tessun_audio_test_support STATIC "${CMAKE_CURRENT_LIST_DIR}/audio/AudioTestSupport.cpp")
target_link_libraries(tessun_audio_test_support PUBLIC tessun_common ws2_32)

tessun_add_test(audio_tests
    SOURCES
        "${CMAKE_CURRENT_LIST_DIR}/audio/SampleConversionTest.cpp"
        "${CMAKE_CURRENT_LIST_DIR}/audio/CaptureDrainTest.cpp"
        "${CMAKE_CURRENT_LIST_DIR}/audio/CaptureRecoveryTest.cpp"
        "${CMAKE_CURRENT_LIST_DIR}/audio/DeviceNotificationClientTest.cpp"
    LIBS tessun_audio tessun_audio_test_support)

tessun_add_test(audio_rig_tests
    SOURCES "${CMAKE_CURRENT_LIST_DIR}/audio/CaptureRigTest.cpp"
    LIBS tessun_audio tessun_audio_test_support
    RESOURCE_LOCK audio_rig)
