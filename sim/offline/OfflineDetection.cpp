#include "sim/offline/OfflineDetection.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <utility>

#include "common/Logger.h"
#include "core/StateMachine.h"
#include "detection/FFTNoiseDetector.h"

namespace tessun::offline {

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kTrainingEnergyFloor = 1e-5;
constexpr float kVoteConfidence = 0.6f;

double meanSquare(const float* samples, std::size_t count) {
    double sum = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        sum += static_cast<double>(samples[i]) * samples[i];
    }
    return count == 0 ? 0.0 : sum / static_cast<double>(count);
}

} // namespace

bool trainProfile(const MonoSound& sound, std::size_t target, const OfflineOptions& options,
                  const std::filesystem::path& profileFile) {
    detection::FFTNoiseDetector detector(sound.sampleRate, options.fftSize);
    detector.startTraining();
    std::size_t taken = 0;
    const std::size_t block = options.blockFrames;
    for (std::size_t at = 0; at + block <= sound.samples.size() && taken < target; at += block) {
        const float* samples = sound.samples.data() + at;
        if (meanSquare(samples, block) > kTrainingEnergyFloor) {
            detector.addTrainingSample(samples, block);
            ++taken;
        }
    }
    if (!detector.finishTraining()) {
        return false;
    }
    return detector.saveTrainingData(profileFile);
}

void logErrorsOnly() {
    auto logger = std::make_shared<common::ConsoleLogger>();
    logger->setLevel(common::LogLevel::Error);
    common::setLogger(std::move(logger));
}

OfflineResult runOffline(const MonoSound& sound, const std::filesystem::path& profileFile,
                         const OfflineOptions& options, bool* trained) {
    // The sound's own time: the detector reads this clock for its spike
    // window and its hold.
    Clock::time_point now{std::chrono::hours(1)};
    detection::FFTNoiseDetector detector(sound.sampleRate, options.fftSize, [&now] { return now; });
    detector.setMinDetectionDuration(options.minDurationMs);
    const bool loaded = detector.loadTrainingData(profileFile);
    if (trained) {
        *trained = loaded;
    }

    OfflineResult result;
    core::StateMachineConfig config;
    config.minDuration = std::chrono::milliseconds(0);
    config.cooldown = std::chrono::milliseconds(options.cooldownMs);
    config.threshold = 0.5f;
    const auto machine = core::createStateMachine(config);
    double blockEndMs = 0.0;
    machine->setOnTrigger([&result, &blockEndMs] { result.tapTimesMs.push_back(blockEndMs); });
    if (!loaded) {
        return result;
    }

    const Clock::time_point start = now;
    Clock::time_point lastUpdate = now;
    const std::size_t block = options.blockFrames;
    for (std::size_t at = 0; at + block <= sound.samples.size(); at += block) {
        const std::size_t endFrame = at + block;
        now = start +
              std::chrono::microseconds(static_cast<long long>(endFrame * 1000000ull / sound.sampleRate));
        blockEndMs = static_cast<double>(endFrame) * 1000.0 / sound.sampleRate;
        const float* samples = sound.samples.data() + at;
        const double level = meanSquare(samples, block);
        result.peakBlockDb = std::max(result.peakBlockDb, level > 1e-6 ? 10.0 * std::log10(level) : -60.0);
        const detection::DetectionResult r = detector.analyze(samples, block);
        result.maxConfidence = std::max(result.maxConfidence, r.confidence);
        if (r.confidence >= kVoteConfidence) {
            ++result.votingBlocks;
        }
        if (r.detected && result.firstDetectedMs < 0.0) {
            result.firstDetectedMs = blockEndMs;
        }
        const auto delta = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastUpdate);
        lastUpdate = now;
        machine->update(r.detected ? 1.0f : 0.0f, delta);
    }
    return result;
}

} // namespace tessun::offline
