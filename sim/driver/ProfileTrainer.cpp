#include "sim/driver/ProfileTrainer.h"

#include <cmath>
#include <system_error>

#include "detection/NoiseDetector.h"

namespace tessun::sim {

ProfileTrainer::ProfileTrainer(std::uint32_t sampleRate, std::size_t fftSize)
    : detector(detection::createNoiseDetector(sampleRate, fftSize)) {
    detector->startTraining();
}

ProfileTrainer::~ProfileTrainer() = default;

void ProfileTrainer::addBlock(const float* samples, std::size_t count) {
    detector->addTrainingSample(samples, count);
}

std::optional<ProfileSummary> ProfileTrainer::finish() {
    if (!detector->finishTraining()) {
        return std::nullopt;
    }
    const auto& profile = detector->profile();
    ProfileSummary summary;
    summary.energyThreshold = profile.energyThreshold;
    summary.spectrumSize = profile.spectrum.size();
    if (!profile.spectrum.empty()) {
        double sum = 0.0;
        for (float bin : profile.spectrum) {
            sum += bin;
        }
        const double mean = sum / static_cast<double>(profile.spectrum.size());
        double squares = 0.0;
        for (float bin : profile.spectrum) {
            squares += (bin - mean) * (bin - mean);
        }
        summary.spectrumMean = static_cast<float>(mean);
        summary.spectrumStddev =
            static_cast<float>(std::sqrt(squares / static_cast<double>(profile.spectrum.size())));
    }
    return summary;
}

bool ProfileTrainer::save(const std::filesystem::path& path, float sensitivity) {
    detector->setSensitivity(sensitivity);
    std::error_code error;
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path(), error);
    }
    return detector->saveTrainingData(path);
}

} // namespace tessun::sim
