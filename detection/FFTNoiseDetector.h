#pragma once

#include "detection/NoiseDetector.h"
#include "detection/SpectralAnalyzer.h"
#include "detection/SpectralComparison.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

namespace tessun::detection {

// Source of steady-clock time for the spike window and the detection hold.
// An empty function means std::chrono::steady_clock::now.
using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

class FFTNoiseDetector final : public INoiseDetector {
public:
    FFTNoiseDetector(std::uint32_t sampleRate, std::size_t fftSize, SteadyNow now = {});
    ~FFTNoiseDetector() override = default;

    FFTNoiseDetector(const FFTNoiseDetector&) = delete;
    FFTNoiseDetector& operator=(const FFTNoiseDetector&) = delete;

    void startTraining() override;
    void addTrainingSample(const float* samples, std::size_t count) override;
    bool finishTraining() override;
    bool isTraining() const override { return locked(training_); }

    DetectionResult analyze(const float* samples, std::size_t count) override;

    bool saveTrainingData(const std::filesystem::path& path) override;
    bool loadTrainingData(const std::filesystem::path& path) override;
    bool isTrained() const override { return locked(trained_); }

    void setSensitivity(float sensitivity) override;
    float sensitivity() const override { return locked(sensitivity_); }
    void setMinDetectionDuration(int milliseconds) override;
    int minDetectionDuration() const override { return locked(minDetectionDurationMs_); }

    NoiseProfile profile() const override { return locked(profile_); }

    // Values computed by training; written to the file (flatness) or only logged.
    float flatnessThreshold() const { return locked(flatnessThreshold_); }
    float energyMinThreshold() const { return locked(energyMinThreshold_); }
    float energyCvThreshold() const { return locked(energyCvThreshold_); }

private:
    static constexpr std::size_t kEnergyHistorySize = 10;
    static constexpr std::size_t kVoteHistorySize = 12;

    // A copy of `member`, read under the detector's mutex.
    template <typename T>
    T locked(const T& member) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return member;
    }

    std::chrono::steady_clock::time_point now() const;
    void pushEnergy(float energy);
    void pushVote(bool vote);
    int countPositiveVotes() const;
    bool checkDetectionDuration(bool positive);
    void prepareProfileReference();

    std::uint32_t sampleRate_;
    std::size_t fftSize_;
    float sensitivity_ = 0.7f;
    int minDetectionDurationMs_ = 300;
    std::unique_ptr<ISpectralAnalyzer> analyzer_;

    bool training_ = false;
    std::vector<std::vector<float>> trainingSpectra_;
    std::vector<float> trainingEnergies_;
    std::vector<float> trainingFlatness_;

    NoiseProfile profile_;
    float flatnessThreshold_ = 0.3f;
    float energyMinThreshold_ = 0.0f;
    float energyCvThreshold_ = 0.5f;
    bool trained_ = false;

    std::chrono::steady_clock::time_point detectionStart_{};
    bool detecting_ = false;
    bool spikeActive_ = false;
    std::chrono::steady_clock::time_point spikeStart_{};

    std::vector<float> energyHistory_;
    std::size_t energyHistoryIndex_ = 0;
    std::vector<bool> voteHistory_;
    std::size_t voteHistoryIndex_ = 0;

    // Profile side of the spectral comparisons, rebuilt whenever the profile
    // spectrum changes, and a work buffer for the block's log spectrum.
    SpectrumReference profileReference_;
    std::vector<float> logScratch_;

    SteadyNow now_;
    // Guards every member above but the constants set at construction.
    mutable std::mutex mutex_;
};

} // namespace tessun::detection
