/*
 * A test base that builds detectors on a shared manual clock and supplies loud, quiet and silent
 * 10 ms blocks of one three-tone signal. It can train a detector on repeated copies of a block. It
 * also steps the clock before each analysis, so timing depends only on the deltas a test passes.
 */
#pragma once

#include "detection/FFTNoiseDetector.h"

#include "tests/detection/Signals.h"
#include "tests/support/ManualClock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

namespace tessun::test {

class DetectorFixture : public ::testing::Test {
protected:
    static constexpr std::uint32_t kRate = 48000;
    static constexpr std::size_t kFft = 2048;
    static constexpr std::size_t kBlock = 480; // 10 ms at 48 kHz

    // Every detector made here reads the fixture's single clock, so step moves time for all of
    // them.
    std::unique_ptr<detection::FFTNoiseDetector> makeDetector(std::size_t fftSize = kFft) {
        return std::make_unique<detection::FFTNoiseDetector>(kRate, fftSize, clock.function());
    }

    // Three tones; about -4 dB mean-square, above the spike level of -10 dB.
    static std::vector<float> loudBlock() { return scaled(1.0f); }
    // The same tones at about -18 dB: votes like the loud block but opens no spike window.
    static std::vector<float> quietBlock() { return scaled(0.2f); }
    static std::vector<float> silentBlock() { return std::vector<float>(kBlock, 0.0f); }

    // Sums three sines of amplitude 0.5 × gain each. A gain of 0.2 is about 14 dB below a gain of
    // 1.
    static std::vector<float> scaled(float gain) {
        std::vector<float> out(kBlock, 0.0f);
        for (double f : {440.0, 1250.0, 3100.0}) {
            const auto tone = sine(f, 0.5f * gain, kRate, kBlock);
            for (std::size_t i = 0; i < kBlock; ++i) {
                out[i] += tone[i];
            }
        }
        return out;
    }

    static void train(detection::INoiseDetector& detector, const std::vector<float>& block, int samples = 5) {
        detector.startTraining();
        for (int i = 0; i < samples; ++i) {
            detector.addTrainingSample(block.data(), block.size());
        }
        // A failure here returns from this helper only; the calling test keeps running.
        ASSERT_TRUE(detector.finishTraining());
    }

    detection::DetectionResult step(detection::INoiseDetector& detector, const std::vector<float>& block,
                                    std::chrono::milliseconds delta = std::chrono::milliseconds(10)) {
        // The clock moves before the analysis, so the block is stamped with the advanced time.
        clock.advance(delta);
        return detector.analyze(block.data(), block.size());
    }

    ManualClock clock;
};

} // namespace tessun::test
