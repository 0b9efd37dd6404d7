# Noise detection and trigger state machine tests.
tessun_add_test(detection_tests
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/detection/SpectralAnalyzerTest.cpp
        ${CMAKE_CURRENT_LIST_DIR}/detection/SpectralComparisonTest.cpp
        ${CMAKE_CURRENT_LIST_DIR}/detection/NoiseDetectorTest.cpp
        ${CMAKE_CURRENT_LIST_DIR}/detection/TrainingDataTest.cpp
    LIBS tessun_detection
)
tessun_add_test(statemachine_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/detection/StateMachineTest.cpp
    LIBS tessun_statemachine
)
