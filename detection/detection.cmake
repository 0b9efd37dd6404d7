# Noise detection: spectral analyzer, FFT noise detector, training-data file.
add_library(tessun_detection STATIC
    ${CMAKE_CURRENT_LIST_DIR}/KissFFTAnalyzer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Logarithm.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SpectralComparison.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TrainingDataFile.cpp
    ${CMAKE_CURRENT_LIST_DIR}/FFTNoiseDetector.cpp
)
target_link_libraries(tessun_detection PUBLIC kissfft tessun_common)
