// The simulated driver's training: samples from the microphone (real or
// synthetic), the computation of the profile and its preview.
#include "sim/driver/SimDriverImpl.h"

#include <algorithm>
#include <cmath>

#include "common/Log.h"

namespace tessun::sim {

void SimDriver::Impl::onMicrophoneBlock(const float* samples, std::size_t count) {
    if (count == 0) {
        return;
    }
    double squares = 0.0;
    std::size_t firstLoud = count;
    for (std::size_t i = 0; i < count; ++i) {
        const double sample = samples[i];
        squares += sample * sample;
        if (firstLoud == count && std::fabs(sample) >= kOnsetRms) {
            firstLoud = i;
        }
    }
    const double meanSquare = squares / static_cast<double>(count);
    const float rms = static_cast<float>(std::sqrt(meanSquare));
    const auto now = Clock::now();

    std::lock_guard<std::mutex> lock(mutex);
    micRms = rms;
    ++micPackets;
    micFrames += count;
    if (rms < kQuietRms) {
        if (!quiet) {
            quiet = true;
            quietSince = now;
        }
    } else if (rms >= kOnsetRms) {
        if (quiet && now - quietSince >= kOnsetQuiet) {
            // The packet's samples reached the microphone before it arrived:
            // the first loud one lies (count - firstLoud) frames back.
            const auto back = std::chrono::microseconds(static_cast<long long>(
                (count - std::min(firstLoud, count - 1)) * 1000000ull / micSampleRate));
            onsetsUs.push_back(steadyMicros(now) - back.count());
            if (onsetsUs.size() > kKeptOnsets) {
                onsetsUs.pop_front();
            }
        }
        quiet = false;
    } else {
        quiet = false;
    }

    if (phase == Phase::Collecting && trainer && audioEnabled && meanSquare > kTrainingEnergyFloor &&
        collected < target) {
        trainer->addBlock(samples, count);
        ++collected;
        lastSampleAt = now;
        if (collected >= target) {
            phase = Phase::Computing;
            computeStart = now;
        }
    }
}

void SimDriver::Impl::endTraining(Phase end, std::optional<std::string> error) {
    phase = end;
    trainer.reset();
    trainingError = error;
    if (error) {
        lastError = std::move(error);
    }
}

void SimDriver::Impl::advanceTraining(Clock::time_point now) {
    if (phase == Phase::Collecting) {
        const auto interval =
            std::max<Clock::duration>(std::chrono::duration_cast<Clock::duration>(options.collectDuration) /
                                          static_cast<long long>(target),
                                      std::chrono::microseconds(1));
        while (!mic && nextBlockAt <= now && collected < target) {
            if (!microphoneSilent && audioEnabled) {
                const std::vector<float> block = microphone.coveredBlock(fftSize());
                trainer->addBlock(block.data(), block.size());
                ++collected;
                lastSampleAt = nextBlockAt;
            }
            nextBlockAt += interval;
        }
        if (collected >= target) {
            phase = Phase::Computing;
            computeStart = lastSampleAt;
        } else if (now - lastSampleAt >= options.noSampleTimeout) {
            common::logWarn("Simulated training timed out: no samples collected");
            endTraining(Phase::Cancelled, std::string(kTimedOutNoSamples));
            return;
        }
    }
    if (phase == Phase::Computing && now - computeStart >= options.computeDuration) {
        summary = trainer->finish();
        if (!summary) {
            endTraining(Phase::Cancelled, std::string("training_failed"));
            return;
        }
        previewSensitivity = configuredSensitivity();
        previewThreshold.reset();
        phase = Phase::Ready;
    }
}

json SimDriver::Impl::previewDocument() const {
    const float threshold =
        previewThreshold ? *previewThreshold : summary->energyThreshold * (1.5f - previewSensitivity);
    return json{{"sensitivity", previewSensitivity},
                {"energy_threshold", threshold},
                {"spectral_profile_summary",
                 {{"mean", summary->spectrumMean},
                  {"stddev", summary->spectrumStddev},
                  {"size", summary->spectrumSize}}}};
}

json SimDriver::Impl::progressDocument() const {
    json document{{"state", phaseName(phase)},
                  {"samples_collected", collected},
                  {"target", target},
                  {"last_error", nullable(trainingError)}};
    if ((phase == Phase::Ready || phase == Phase::Finalized) && summary) {
        document["thresholds_preview"] = previewDocument();
    }
    return document;
}

} // namespace tessun::sim
