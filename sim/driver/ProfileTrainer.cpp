#include "sim/driver/ProfileTrainer.h"

#include <cmath>
#include <system_error>

#include "detection/NoiseDetector.h"

namespace tessun::sim {

ProfileTrainer::ProfileTrainer(std::uint32_t sampleRate, std::size_t fftSize)
    : detector_(detection::createNoiseDetector(sampleRate, fftSize)) {
    detector_->startTraining();
}

ProfileTrainer::~ProfileTrainer() = default;

void ProfileTrainer::addBlock(const float* samples, std::size_t count) {
    detector_->addTrainingSample(samples, count);
}

std::optional<ProfileSummary> ProfileTrainer::finish() {
    if (!detector_->finishTraining()) {
        return std::nullopt;
    }
    const auto& profile = detector_->profile();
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
    detector_->setSensitivity(sensitivity);
    std::error_code error;
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path(), error);
    }
    return detector_->saveTrainingData(path);
}

} // namespace tessun::sim
