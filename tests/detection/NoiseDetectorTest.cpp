/*
 * Tests FFTNoiseDetector through the DetectorFixture helpers (makeDetector, train, step, the
 * shared clock and the loud, quiet and silent blocks). Each test recomputes the expected outputs
 * on its own, using KissFFTAnalyzer and the SpectralComparison functions. The tests cover the
 * untrained output, the confidence as 0.35 energy score + 0.35 energy stability + 0.3 spectral
 * match, and the run logic. The run logic is checked for how votes start a run inside a spike
 * window, how long detection is held and when a run ends. Time comes only from the fixture clock,
 * so every timing case follows from the delays the tests give.
 */
#include "detection/FFTNoiseDetector.h"
#include "detection/KissFFTAnalyzer.h"
#include "detection/SpectralComparison.h"

#include "tests/detection/DetectorFixture.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessun::detection {
namespace {

using common::LogLevel;
using std::chrono::milliseconds;
using test::LogCapture;

// An empty subclass gives the tests the suite name NoiseDetector while using DetectorFixture's
// setup and helpers.
class NoiseDetector : public test::DetectorFixture {};

// Every field is compared with EXPECT_EQ, so two detectors pass only if their results are
// bit-identical, not merely close.
void expectSame(const DetectionResult& a, const DetectionResult& b) {
    EXPECT_EQ(a.confidence, b.confidence);
    EXPECT_EQ(a.energy, b.energy);
    EXPECT_EQ(a.flatness, b.flatness);
    EXPECT_EQ(a.spectralMatch, b.spectralMatch);
    EXPECT_EQ(a.detected, b.detected);
}

// A size of 1000 fails the power-of-two check (invalid_argument), while 1 passes it and fails
// later in the analyzer (runtime_error). A valid detector starts untrained, with sensitivity 0.7,
// a 300 ms minimum duration and an empty profile.
TEST_F(NoiseDetector, FactoryPassesAnalyzerErrorsThrough) {
    EXPECT_THROW(createNoiseDetector(kRate, 1000), std::invalid_argument);
    EXPECT_THROW(createNoiseDetector(kRate, 1), std::runtime_error);
    auto detector = createNoiseDetector(kRate, kFft);
    EXPECT_FALSE(detector->isTrained());
    EXPECT_FALSE(detector->isTraining());
    EXPECT_EQ(detector->sensitivity(), 0.7f);
    EXPECT_EQ(detector->minDetectionDuration(), 300);
    EXPECT_TRUE(detector->profile().spectrum.empty());
}

// Without training, energy and flatness pass through from the analyzer exactly, while confidence
// and match stay 0 and nothing is detected or logged over 20 identical blocks.
TEST_F(NoiseDetector, UntrainedReportsOnlyEnergyAndFlatness) {
    LogCapture log;
    auto detector = makeDetector();
    const auto block = loudBlock();
    KissFFTAnalyzer analyzer(kRate, kFft);
    const SpectralResult expected = analyzer.analyze(block.data(), block.size());
    for (int i = 0; i < 20; ++i) {
        const DetectionResult r = step(*detector, block);
        EXPECT_EQ(r.energy, expected.energy);
        EXPECT_EQ(r.flatness, expected.flatness);
        EXPECT_EQ(r.confidence, 0.0f);
        EXPECT_EQ(r.spectralMatch, 0.0f);
        EXPECT_FALSE(r.detected);
    }
    EXPECT_EQ(log.countStartingWith("SPIKE detected!"), 0u);
    EXPECT_EQ(log.count("Detection started"), 0u);
}

// The block is a changed signal, scaled(0.8f) plus independent hiss, so the spectral match lands
// strictly between 0 and 1 instead of at either end.
TEST_F(NoiseDetector, ConfidenceCombinesTheThreeMeasures) {
    auto detector = makeDetector();
    const auto trainingBlock = loudBlock();
    train(*detector, trainingBlock);
    auto block = scaled(0.8f);
    const auto hiss = test::noise(0.2f, kBlock, 99);
    for (std::size_t i = 0; i < kBlock; ++i) {
        block[i] += hiss[i];
    }

    KissFFTAnalyzer analyzer(kRate, kFft);
    const SpectralResult spectral = analyzer.analyze(block.data(), block.size());
    const std::vector<float> profile = detector->profile().spectrum;
    // The match is the geometric mean of Pearson correlation and log spectral similarity against
    // the stored profile. EXPECT_EQ below requires the detector to compute it in the same float
    // order.
    const float match = std::sqrt(computeCorrelation(spectral.magnitudes, profile) *
                                  computeLogSpectralSimilarity(spectral.magnitudes, profile));
    const float score = computeEnergyScore(spectral.energy, detector->profile().energyThreshold);
    // One block in the energy history: stability 0.5.
    const float expected = 0.35f * score + 0.35f * 0.5f + 0.3f * match;

    // The weights 0.35, 0.35 and 0.3 sum to 1, so a block that scores 1 on all three measures
    // gives confidence 1.
    const DetectionResult r = step(*detector, block);
    EXPECT_EQ(r.spectralMatch, match);
    EXPECT_EQ(r.confidence, expected);
    EXPECT_EQ(r.energy, spectral.energy);
    EXPECT_EQ(r.flatness, spectral.flatness);
    EXPECT_GT(match, 0.0f);
    EXPECT_LT(match, 1.0f);

    // The trained signal itself matches its profile closely.
    const DetectionResult same = step(*detector, trainingBlock);
    EXPECT_NEAR(same.spectralMatch, 1.0f, 1e-3f);
    EXPECT_GE(same.confidence, 0.6f);
}

// With the hold set to 0, each loud block votes (confidence at least 0.6). The first loud block
// opens the spike window, so the run starts on the fourth vote and both log lines appear exactly
// once.
TEST_F(NoiseDetector, RunStartsAtFourthVoteInsideSpikeWindow) {
    LogCapture log;
    auto detector = makeDetector();
    train(*detector, loudBlock());
    detector->setMinDetectionDuration(0);
    const auto block = loudBlock();
    for (int i = 1; i <= 6; ++i) {
        SCOPED_TRACE(i);
        const DetectionResult r = step(*detector, block);
        EXPECT_GE(r.confidence, 0.6f);
        EXPECT_EQ(r.detected, i >= 4);
    }
    EXPECT_EQ(log.countStartingWith("SPIKE detected! Energy: "), 1u);
    EXPECT_EQ(log.count("Detection started"), 1u);
}

// Quiet blocks that match a quiet profile vote, but without a loud onset no spike window opens, so
// 30 votes start nothing.
TEST_F(NoiseDetector, WithoutSpikeNoNumberOfVotesStartsARun) {
    LogCapture log;
    auto detector = makeDetector();
    train(*detector, quietBlock());
    detector->setMinDetectionDuration(0);
    for (int i = 0; i < 30; ++i) {
        const DetectionResult r = step(*detector, quietBlock());
        EXPECT_GE(r.confidence, 0.6f);
        EXPECT_FALSE(r.detected);
    }
    EXPECT_EQ(log.countStartingWith("SPIKE detected!"), 0u);

    // A loud onset opens the window; the votes already collected start the run.
    const DetectionResult onset = step(*detector, loudBlock());
    EXPECT_TRUE(onset.detected);
    EXPECT_EQ(log.countStartingWith("SPIKE detected!"), 1u);
}

// Each case builds a fresh detector and a fresh log capture, so the two timings do not affect each
// other.
TEST_F(NoiseDetector, SpikeWindowClosesAfter500Milliseconds) {
    struct Case {
        int gapMs;         // time from the onset to the fourth block
        int firstDetected; // block that starts the run
    };
    for (const Case c : {Case{479, 4}, Case{480, 5}}) {
        SCOPED_TRACE(c.gapMs);
        LogCapture log;
        auto detector = makeDetector();
        train(*detector, loudBlock());
        detector->setMinDetectionDuration(0);
        const auto block = loudBlock();
        // Blocks 1-3 10 ms apart; block 4 another gapMs later; block 5 at the same time.
        const int delays[] = {10, 10, 10, c.gapMs, 0};
        int firstDetected = 0;
        for (int i = 0; i < 5; ++i) {
            // Records the 1-based index of the first block that reports detection; 0 means none
            // did.
            if (step(*detector, block, milliseconds(delays[i])).detected && firstDetected == 0) {
                firstDetected = i + 1;
            }
        }
        EXPECT_EQ(firstDetected, c.firstDetected);
        // Block 4 comes 20 + gapMs after the onset at block 1. With 479 this is 499 ms, still
        // inside the window, so the run starts at block 4. With 480 it is 500 ms, and block 4 only
        // clears the expired window. Block 5 then opens a second window, which is the second SPIKE
        // line, and starts the run.
        const bool expired = c.gapMs + 20 >= 500;
        EXPECT_EQ(log.count("Spike expired"), expired ? 1u : 0u);
        EXPECT_EQ(log.countStartingWith("SPIKE detected!"), expired ? 2u : 1u);
    }
}

// Uses the default 300 ms hold, so only the timing of the run start and the hold decide when
// detection first shows.
TEST_F(NoiseDetector, DetectionIsHeldForTheMinimumDuration) {
    auto detector = makeDetector();
    train(*detector, loudBlock());
    const auto block = loudBlock();
    // The run starts at block 4; 300 ms at 10 ms per block is reached 30 blocks later.
    for (int i = 1; i <= 80; ++i) {
        SCOPED_TRACE(i);
        // Detection stays false until the run has been held 300 ms, then stays true to block 80
        // because every loud block keeps voting.
        EXPECT_EQ(step(*detector, block).detected, i >= 34);
    }
}

// The run starts at block 4, so at block 15 it is 110 ms old. Lowering the hold to 100 ms
// therefore takes effect on the run already in progress, not only on later runs.
TEST_F(NoiseDetector, ShorterDurationAppliesToRunInProgress) {
    auto detector = makeDetector();
    train(*detector, loudBlock());
    const auto block = loudBlock();
    for (int i = 1; i <= 14; ++i) {
        EXPECT_FALSE(step(*detector, block).detected); // run is 100 ms old at block 14
    }
    detector->setMinDetectionDuration(100);
    EXPECT_TRUE(step(*detector, block).detected);
}

// Twenty loud blocks fill the twelve-slot vote ring with positive votes before the silent blocks
// begin.
TEST_F(NoiseDetector, RunLastsWhileTwoOfTwelveVotesRemain) {
    LogCapture log;
    auto detector = makeDetector();
    train(*detector, loudBlock());
    detector->setMinDetectionDuration(0);
    for (int i = 0; i < 20; ++i) {
        step(*detector, loudBlock());
    }
    // Twelve positive votes in the ring; each silent block replaces one.
    for (int i = 1; i <= 11; ++i) {
        SCOPED_TRACE(i);
        const DetectionResult r = step(*detector, silentBlock());
        EXPECT_LT(r.confidence, 0.6f);
        // After i silent blocks, 12 - i positive votes remain. The run survives while at least two
        // remain (i up to 10) and ends at i = 11, logging the loss once.
        EXPECT_EQ(r.detected, i <= 10);
    }
    EXPECT_EQ(log.count("Detection lost"), 1u);
}

// The loop runs twice. The first pass sends a null pointer with a count, and the second a valid
// pointer with count 0. The second pass starts from the detector the first pass left behind, so it
// also checks that a run can restart after an empty block.
TEST_F(NoiseDetector, EmptyBlockEndsRunAndNextRunStartsAfresh) {
    auto detector = makeDetector();
    train(*detector, loudBlock());
    const auto block = loudBlock();
    for (const float* samples : {static_cast<const float*>(nullptr), block.data()}) {
        // A run well past its hold, its spike window long expired.
        for (int i = 1; i <= 60; ++i) {
            step(*detector, block);
        }
        ASSERT_TRUE(step(*detector, block).detected);

        // The capture is created only here, so the counts below cover only the empty block and
        // what follows it.
        LogCapture log;
        clock.advance(milliseconds(10));
        const DetectionResult r = detector->analyze(samples, samples ? 0 : kBlock);
        EXPECT_EQ(r.confidence, 0.0f);
        EXPECT_EQ(r.energy, 0.0f);
        EXPECT_EQ(r.flatness, 0.0f);
        EXPECT_EQ(r.spectralMatch, 0.0f);
        EXPECT_FALSE(r.detected);
        EXPECT_EQ(log.count("Detection lost"), 1u);

        // The next block clears the expired window, the one after opens a new
        // one and starts a new run with a new start time.
        EXPECT_FALSE(step(*detector, block).detected);
        EXPECT_EQ(log.count("Spike expired"), 1u);
        for (int i = 1; i <= 30; ++i) {
            // The new run starts at the first of these 30 blocks. The 300 ms hold therefore ends
            // exactly at the block after them, which is the first to report detection.
            EXPECT_FALSE(step(*detector, block).detected);
        }
        EXPECT_TRUE(step(*detector, block).detected);
        EXPECT_EQ(log.count("Detection started"), 1u);
    }
}

// A negative duration clamps to 0, and each set logs the stored value, not the requested one, at
// Debug level.
TEST_F(NoiseDetector, SettersClampTheirValues) {
    LogCapture log;
    auto detector = makeDetector();
    struct Case {
        int requested;
        int stored;
    };
    for (const Case c : {Case{-5, 0}, Case{0, 0}, Case{250, 250}}) {
        log.clear();
        detector->setMinDetectionDuration(c.requested);
        EXPECT_EQ(detector->minDetectionDuration(), c.stored);
        EXPECT_TRUE(log.contains(LogLevel::Debug,
                                 "Set minimum detection duration to " + std::to_string(c.stored) + " ms"));
    }

    detector->setSensitivity(1.5f);
    EXPECT_EQ(detector->sensitivity(), 1.0f);
    detector->setSensitivity(-0.5f);
    EXPECT_EQ(detector->sensitivity(), 0.0f);
    // Sensitivity clamps to 0..1. It changes the profile's correlation threshold only once
    // trained: 1.0 (clamped from 1.5) gives 0.3 and 0.0 gives 0.8.
    EXPECT_EQ(detector->profile().correlationThreshold, 0.0f); // untrained: profile untouched

    train(*detector, loudBlock());
    detector->setSensitivity(1.5f);
    EXPECT_EQ(detector->profile().correlationThreshold, 0.3f);
    detector->setSensitivity(0.0f);
    EXPECT_EQ(detector->profile().correlationThreshold, 0.8f);
}

// The two detectors differ only in sensitivity, and so in profile thresholds. Identical results
// show those thresholds do not feed the reported outputs.
TEST_F(NoiseDetector, SensitivityDoesNotChangeResults) {
    auto low = makeDetector();
    auto high = makeDetector();
    train(*low, loudBlock());
    train(*high, loudBlock());
    low->setSensitivity(0.0f);
    high->setSensitivity(1.0f);
    const std::vector<std::vector<float>> blocks{loudBlock(), quietBlock(), silentBlock(),
                                                 test::noise(0.5f, kBlock)};
    for (int i = 0; i < 60; ++i) {
        // The input switches every 7 blocks, cycling through loud, quiet, silent and noise, so
        // both detectors go through runs starting and ending. The clock advances once for each
        // pair of calls.
        const auto& block = blocks[(i / 7) % blocks.size()];
        clock.advance(milliseconds(10));
        expectSame(low->analyze(block.data(), block.size()), high->analyze(block.data(), block.size()));
    }
}

TEST_F(NoiseDetector, AnEnergyLeavingTheHistoryChangesTheConfidence) {
    auto detector = makeDetector();
    train(*detector, loudBlock());
    const auto steady = scaled(0.9f);

    // One quiet block, then the same steady block again and again: the quiet
    // energy keeps the history unsteady for the next nine blocks and leaves
    // it with the eleventh block.
    const float quietEnergy = step(*detector, quietBlock()).energy;
    std::vector<DetectionResult> results;
    for (int i = 0; i < 11; ++i) {
        results.push_back(step(*detector, steady));
    }
    const DetectionResult& lastWithQuiet = results[8]; // the history: the quiet block and nine steady ones
    const DetectionResult& firstWithout = results[9];  // ten steady ones
    EXPECT_EQ(lastWithQuiet.energy, firstWithout.energy);
    EXPECT_EQ(lastWithQuiet.spectralMatch, firstWithout.spectralMatch);

    // Only the history's steadiness differs: it weighs 0.35 of the confidence.
    const float steadyEnergy = firstWithout.energy;
    const float energyScore = computeEnergyScore(steadyEnergy, detector->profile().energyThreshold);
    // Rebuilds the two ten-entry energy histories the detector should hold, with the quiet energy
    // as the oldest entry in the first, to recompute the stability term on its own.
    std::vector<float> withQuiet(10, steadyEnergy);
    withQuiet[0] = quietEnergy;
    const std::vector<float> withoutQuiet(10, steadyEnergy);
    EXPECT_EQ(lastWithQuiet.confidence, 0.35f * energyScore + 0.35f * computeEnergyStability(withQuiet) +
                                            0.3f * lastWithQuiet.spectralMatch);
    EXPECT_EQ(firstWithout.confidence, 0.35f * energyScore + 0.35f * computeEnergyStability(withoutQuiet) +
                                           0.3f * firstWithout.spectralMatch);
    EXPECT_GT(firstWithout.confidence, lastWithQuiet.confidence);
    // From then on the history holds only the steady energy.
    EXPECT_EQ(results[10].confidence, firstWithout.confidence);
}

TEST_F(NoiseDetector, EveryGetterAndSetterWaitsForARunningAnalysis) {
    // A clock that holds analyze inside its lock until released.
    std::mutex gate;
    std::condition_variable changed;
    bool holding = false;
    bool release = false;
    // The detector reads time through this callback while holding its lock. The callback marks
    // itself as holding, wakes the test and blocks until release is set.
    auto detector = std::make_unique<FFTNoiseDetector>(kRate, kFft, [&] {
        std::unique_lock<std::mutex> lock(gate);
        holding = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        return clock.now();
    });
    // Even an empty analysis reaches the clock, so a null block is enough to hold the lock.
    std::thread analysis([&] { detector->analyze(nullptr, 0); });
    {
        std::unique_lock<std::mutex> lock(gate);
        // Waits up to 10 seconds for the analysis thread to enter the clock, then asserts it did
        // before any other call is issued.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return holding; }));
    }

    std::vector<std::future<void>> calls;
    const auto call = [&calls](auto operation) {
        // std::launch::async puts each getter or setter on its own thread, so each one blocks
        // independently on the detector's lock.
        calls.push_back(std::async(std::launch::async, operation));
    };
    call([&] { detector->setSensitivity(0.4f); });
    call([&] { detector->setMinDetectionDuration(120); });
    call([&] { (void)detector->sensitivity(); });
    call([&] { (void)detector->minDetectionDuration(); });
    call([&] { (void)detector->isTrained(); });
    call([&] { (void)detector->isTraining(); });
    call([&] { (void)detector->profile(); });
    call([&] { (void)detector->flatnessThreshold(); });
    call([&] { (void)detector->energyMinThreshold(); });
    call([&] { (void)detector->energyCvThreshold(); });

    // None gets through while the analysis holds the detector.
    EXPECT_EQ(calls.front().wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
            << "call " << i;
    }

    {
        // Setting release under the gate mutex, before notifying, guarantees the waiting clock
        // sees it in its predicate.
        std::lock_guard<std::mutex> lock(gate);
        release = true;
    }
    changed.notify_all();
    analysis.join();
    for (auto& pending : calls) {
        // get waits for each call to finish and rethrows anything it threw.
        pending.get();
    }
    // The setters that were blocked during the analysis still applied their values once it
    // finished.
    EXPECT_EQ(detector->sensitivity(), 0.4f);
    EXPECT_EQ(detector->minDetectionDuration(), 120);
}

} // namespace
} // namespace tessun::detection
