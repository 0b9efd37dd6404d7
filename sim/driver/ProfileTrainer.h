#pragma once

// Trains a noise profile from simulated microphone blocks with the project's
// noise detector and writes it as a training-data file.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

namespace tessun::detection {
class INoiseDetector;
}

namespace tessun::sim {

struct ProfileSummary {
    float energyThreshold = 0.0f;
    float spectrumMean = 0.0f;
    float spectrumStddev = 0.0f;
    std::size_t spectrumSize = 0;
};

class ProfileTrainer {
public:
    ProfileTrainer(std::uint32_t sampleRate, std::size_t fftSize);
    ~ProfileTrainer();

    ProfileTrainer(const ProfileTrainer&) = delete;
    ProfileTrainer& operator=(const ProfileTrainer&) = delete;

    void addBlock(const float* samples, std::size_t count);
    // Builds the profile; empty when the detector could not build one.
    std::optional<ProfileSummary> finish();
    // Writes the trained profile with the given sensitivity applied.
    bool save(const std::filesystem::path& path, float sensitivity);

private:
    std::unique_ptr<detection::INoiseDetector> detector_;
};

} // namespace tessun::sim
