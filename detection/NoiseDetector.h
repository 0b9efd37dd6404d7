#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace tessun::detection {

// Outcome of one analysed block.
struct DetectionResult {
    float confidence = 0.0f;    // 0..1; 0 while untrained
    float energy = 0.0f;        // mean-square energy of the block (linear)
    float flatness = 0.0f;      // spectral flatness, 0..1
    float spectralMatch = 0.0f; // 0..1; 0 while untrained
    bool detected = false;      // part of a positive run that lasted the minimum duration
};

// The trained covered-microphone profile.
struct NoiseProfile {
    std::vector<float> spectrum;       // mean magnitude spectrum, unit Euclidean length
    float energyThreshold = 0.0f;      // mean training energy (linear), at least 1e-6
    float correlationThreshold = 0.0f; // stored and written to the file
    std::uint32_t sampleRate = 0;      // Hz
    std::chrono::system_clock::time_point trainedAt{};
};

// Judges blocks of mono samples against the trained profile and holds a
// detection for the minimum duration.
//
// Every operation takes the detector's own mutex, so any of them may be called
// from any thread; profile returns a copy taken under that mutex.
class INoiseDetector {
public:
    virtual ~INoiseDetector() = default;

    virtual void startTraining() = 0;
    virtual void addTrainingSample(const float* samples, std::size_t count) = 0;
    virtual bool finishTraining() = 0;
    virtual bool isTraining() const = 0;

    virtual DetectionResult analyze(const float* samples, std::size_t count) = 0;

    virtual bool saveTrainingData(const std::filesystem::path& path) = 0;
    virtual bool loadTrainingData(const std::filesystem::path& path) = 0;
    virtual bool isTrained() const = 0;

    virtual void setSensitivity(float sensitivity) = 0;
    virtual float sensitivity() const = 0;
    virtual void setMinDetectionDuration(int milliseconds) = 0;
    virtual int minDetectionDuration() const = 0;

    virtual NoiseProfile profile() const = 0;
};

// Throws what createSpectralAnalyzer throws for an unusable FFT size.
std::unique_ptr<INoiseDetector> createNoiseDetector(std::uint32_t sampleRate, std::size_t fftSize);

} // namespace tessun::detection
