# Noise detection and trigger state machine tests.
tessun_add_test(detection_tests
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/detection/SpectralAnalyzerTest.cpp
        ${CMAKE_CURRENT_LIST_DIR}/detection/SpectralComparisonTest.cpp
        ${CMAKE_CURRENT_LIST_DIR}/detection/NoiseDetectorTest.cpp
        ${CMAKE_CURRENT_LIST_DIR}/detection/TrainingDataTest.cpp
        ${CMAKE_CURRENT_LIST_DIR}/detection/LogarithmTest.cpp
    LIBS tessun_detection
)
tessun_add_test(statemachine_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/detection/StateMachineTest.cpp
    LIBS tessun_statemachine
)

# Golden outputs of the detector: the program that records them and the test
# that compares fresh outputs with the recorded file, bit for bit.
add_executable(make_detection_golden
    ${CMAKE_CURRENT_LIST_DIR}/detection/MakeDetectionGolden.cpp
    ${CMAKE_CURRENT_LIST_DIR}/detection/DetectionGolden.cpp)
target_link_libraries(make_detection_golden PRIVATE tessun_detection)
tessun_add_test(detection_golden_tests
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/detection/DetectionGoldenTest.cpp
        ${CMAKE_CURRENT_LIST_DIR}/detection/DetectionGolden.cpp
    LIBS tessun_detection
)
