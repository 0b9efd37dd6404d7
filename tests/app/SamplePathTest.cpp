// The sample handler and the trigger path, fed block by block as the capture
// thread feeds them, with a real detector on the harness clock and the
// simulated driver behind the real driver client.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/app/AppTestSupport.h"
#include "tests/driver/DriverTestSupport.h"
#include "tests/driver/MisbehavingServer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Wait.h"

namespace tessun::apptest {
namespace {

using namespace std::chrono_literals;
using common::LogLevel;
using Clock = std::chrono::steady_clock;

// Covered-microphone sound: the noise the harness's profiles are trained on.
constexpr float kCoveredRms = 0.5f;

std::string configWith(int minDurationMs, int cooldownMs) {
    return R"({"detection": {"minDurationMs": )" + std::to_string(minDurationMs) + R"(, "cooldownMs": )" +
           std::to_string(cooldownMs) + "}}";
}

class SamplePath : public ::testing::Test {
protected:
    // An application without a capture device, given a trained detector the
    // way the window's device switch gives one.
    void start(const std::string& configJson = configWith(100, 300), bool trained = true) {
        AppHarnessOptions options;
        options.configJson = configJson;
        harness = std::make_unique<AppHarness>(options);
        if (trained) {
            ASSERT_TRUE(writeNoiseProfile(harness->profilePath()));
        }
        ASSERT_TRUE(harness->initialize());
        harness->installDetector();
        ASSERT_EQ(harness->app.detector->isTrained(), trained);
    }

    void cover() { harness->feed(noise.block(kPacketFrames, kCoveredRms)); }
    void silence() { harness->feed(std::vector<float>(kPacketFrames, 0.0f)); }

    // Covers the microphone until the detector reports a detection (the
    // block that does is the last one fed); false after two seconds of sound.
    bool coverUntilDetected() {
        for (int i = 0; i < 200; ++i) {
            cover();
            if (harness->app.detecting) {
                return true;
            }
        }
        return false;
    }

    // Uncovers the microphone until the detector lets go.
    bool silenceUntilReleased() {
        for (int i = 0; i < 200; ++i) {
            silence();
            if (!harness->app.detecting) {
                return true;
            }
        }
        return false;
    }

    std::size_t taps() const { return test::countRequests(*harness->driver, "POST", "/button"); }

    std::unique_ptr<AppHarness> harness;
    NoiseSource noise;
};

struct LevelCase {
    const char* name;
    std::vector<float> block;
    float level;
    float levelDb;
};

// Without a detector (no usable device at start) and with an untrained one,
// the level is measured and nothing is analysed.
TEST_F(SamplePath, LevelsOfABlockWithoutAnalysis) {
    const LevelCase cases[] = {
        {"silence", std::vector<float>(kPacketFrames, 0.0f), 0.0f, -60.0f},
        {"rms 0.25", squareBlock(kPacketFrames, 0.25f), 1.0f, -12.04f},
        {"rms 0.05", squareBlock(kPacketFrames, 0.05f), 0.5f, -26.02f},
        {"rms 0.0005", squareBlock(kPacketFrames, 0.0005f), 0.005f, -60.0f},
        {"one sample", squareBlock(1, 0.05f), 0.5f, -26.02f},
    };
    for (const bool withDetector : {false, true}) {
        AppHarness h;
        ASSERT_TRUE(h.initialize());
        ASSERT_EQ(h.app.detector, nullptr) << "no device is listed";
        if (withDetector) {
            h.installDetector(); // no profile file: untrained
        }
        const auto machineClock = h.app.lastUpdate;
        for (const LevelCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (withDetector ? ", untrained detector" : ", no detector"));
            h.app.confidence = 0.9f;
            h.app.energyDb = -3.0f;
            h.feed(c.block);
            EXPECT_NEAR(h.app.inputLevel, c.level, 0.001f);
            EXPECT_NEAR(h.app.inputLevelDb, c.levelDb, 0.01f);
            EXPECT_EQ(h.app.confidence, 0.0f);
            EXPECT_EQ(h.app.energy, 0.0f);
            EXPECT_EQ(h.app.flatness, 0.0f);
            EXPECT_EQ(h.app.energyDb, -60.0f);
            EXPECT_FALSE(h.app.detecting);
            EXPECT_FALSE(h.app.profileTrained);
        }
        EXPECT_EQ(h.app.stateMachine->state(), core::TriggerState::Idle);
        EXPECT_EQ(h.app.lastUpdate, machineClock) << "untrained blocks do not move the machine's clock";
    }
}

TEST_F(SamplePath, AnEmptyBlockChangesNothing) {
    start();
    cover();
    const float level = harness->app.inputLevel;
    const float confidence = harness->app.confidence;
    harness->app.onAudioSamples(nullptr, 0);
    const float one = 0.1f;
    harness->app.onAudioSamples(&one, 0);
    EXPECT_EQ(harness->app.inputLevel, level);
    EXPECT_EQ(harness->app.confidence, confidence);
}

TEST_F(SamplePath, TrainedBlocksCarryTheDetectorsResults) {
    start();
    cover();
    EXPECT_TRUE(harness->app.profileTrained);
    EXPECT_GT(harness->app.confidence, 0.3f);
    EXPECT_NEAR(harness->app.energy, kCoveredRms * kCoveredRms, 0.05f);
    EXPECT_NEAR(harness->app.energyDb, 20.0f * std::log10(harness->app.energy.load()), 0.01f);
    EXPECT_GT(harness->app.flatness, 0.0f);
    silence();
    EXPECT_EQ(harness->app.energyDb, -60.0f);
    EXPECT_NE(harness->app.stateMachine->state(), core::TriggerState::Training);
}

// A profile that goes away mid-run (the window discarded it) cuts the run.
TEST_F(SamplePath, UntrainedDetectorCutsARunInProgress) {
    start();
    harness->app.detectionTimeMs = 0;
    ASSERT_TRUE(coverUntilDetected());
    ASSERT_TRUE(harness->app.detectActive);
    ASSERT_TRUE(harness->app.triggered);
    const core::TriggerState machineState = harness->app.stateMachine->state();
    const auto machineClock = harness->app.lastUpdate;

    std::filesystem::remove(harness->profilePath());
    harness->installDetector();
    ASSERT_FALSE(harness->app.detector->isTrained());
    cover();
    EXPECT_FALSE(harness->app.detectActive);
    EXPECT_FALSE(harness->app.triggered);
    EXPECT_EQ(harness->app.detectElapsedMs, 0);
    EXPECT_TRUE(harness->app.triggerLatched) << "the latch keeps its value";
    EXPECT_FALSE(harness->app.profileTrained);
    EXPECT_EQ(harness->app.stateMachine->state(), machineState);
    EXPECT_EQ(harness->app.lastUpdate, machineClock);
}

TEST_F(SamplePath, TwoConsecutiveDetectedBlocksSendExactlyOneTap) {
    start();
    ASSERT_TRUE(test::connectWithRetry(*harness->app.driverClient));
    ASSERT_TRUE(coverUntilDetected());
    EXPECT_EQ(taps(), 0u) << "the first detected block only arms the machine";
    cover();
    EXPECT_EQ(taps(), 1u);
    EXPECT_EQ(harness->driver->tapCount(), 1u);
    cover();
    EXPECT_EQ(taps(), 1u) << "a third detected block sends none";
}

// The machine's clock advances by whole milliseconds per block: with blocks
// 10.9 ms apart the cooldown counts 10 ms for each of them.
TEST_F(SamplePath, ACoveredMicrophoneTapsAgainAfterTheCooldownInWholeMilliseconds) {
    constexpr int kCooldownMs = 300;
    start(configWith(100, kCooldownMs));
    ASSERT_TRUE(test::connectWithRetry(*harness->app.driverClient));
    ASSERT_TRUE(coverUntilDetected());
    const auto step = 10900us;
    harness->feed(noise.block(kPacketFrames, kCoveredRms), step);
    ASSERT_EQ(taps(), 1u);

    int blocks = 0;
    while (taps() == 1 && blocks < 100) {
        harness->feed(noise.block(kPacketFrames, kCoveredRms), step);
        ASSERT_TRUE(harness->app.detecting) << "the detector let go at block " << blocks;
        ++blocks;
    }
    // One block into the cooldown, the cooldown in 10 ms deltas, one block
    // back to detecting, one that fires.
    const int truncatedDelta = 10;
    EXPECT_EQ(blocks, 1 + kCooldownMs / truncatedDelta + 2);
    EXPECT_EQ(taps(), 2u);
}

struct TriggerCase {
    const char* name;
    bool connect;
    bool driverDetectionActive;
    bool tapFails;
    std::size_t tapRequests;
    LogLevel level;
    std::string line;
};

TEST(SamplePathTrigger, WhetherTheMachinesFiringReachesTheDriver) {
    const TriggerCase cases[] = {
        {"connected", true, false, false, 1, LogLevel::Debug, "Sending tap (POST /button"},
        {"driver's own detection active", true, true, false, 0, LogLevel::Debug,
         "onTrigger: driver_detection_active=true, suppressing"},
        {"not connected", false, false, false, 0, LogLevel::Debug,
         "onTrigger: driver not connected, skipping"},
        {"tap refused", true, false, true, 1, LogLevel::Warn, "onTrigger failed: Server returned status 500"},
    };
    for (const TriggerCase& c : cases) {
        SCOPED_TRACE(c.name);
        AppHarnessOptions options;
        options.configJson = configWith(100, 300);
        options.driver->detectionActive = c.driverDetectionActive;
        AppHarness h(options);
        ASSERT_TRUE(writeNoiseProfile(h.profilePath()));
        ASSERT_TRUE(h.initialize());
        h.installDetector();
        if (c.connect) {
            ASSERT_TRUE(test::connectWithRetry(*h.app.driverClient));
        }
        if (c.tapFails) {
            h.driver->forceReply(test::forcedStatus("POST", "/button", 500));
        }
        const std::size_t requestsBefore = h.driver->receivedRequests().size();

        test::LogCapture logs;
        NoiseSource noise;
        int detected = 0;
        for (int i = 0; i < 200 && detected < 2; ++i) {
            h.feed(noise.block(kPacketFrames, kCoveredRms));
            detected += h.app.detecting ? 1 : 0;
        }
        ASSERT_EQ(detected, 2);
        ASSERT_EQ(h.app.stateMachine->state(), core::TriggerState::Triggered) << "the machine fired";

        EXPECT_EQ(test::countRequests(*h.driver, "POST", "/button"), c.tapRequests);
        EXPECT_EQ(logs.countStartingWith(c.level, c.line), 1u);
        std::size_t warnings = 0;
        for (const auto& entry : logs.records()) {
            warnings += entry.level == LogLevel::Warn ? 1 : 0;
        }
        EXPECT_EQ(warnings, c.level == LogLevel::Warn ? 1u : 0u) << "no warning other than the tap's own";
        if (!c.connect) {
            EXPECT_EQ(h.driver->receivedRequests().size(), requestsBefore) << "not even a connection attempt";
        }
    }
}

// The tap path never connects. Here the client is connected when the machine
// fires, the driver holds the answer to the detection check, and meanwhile the
// main thread's health read gets no answer and marks the client disconnected: the tap
// that follows fails at once, and no request reaches the port range (where a
// probe would find the driver behind the first port).
TEST(SamplePathTrigger, AClientDisconnectedDuringTheDetectionCheckIsNotReconnected) {
    AppHarnessOptions options;
    options.driver.reset();
    AppHarness h(options);
    test::MisbehavingServer server(kFirstPort);
    const auto behind = test::startSimDriver(kFirstPort + 1);
    ASSERT_TRUE(h.initialize());
    ASSERT_TRUE(test::connectWithRetry(*h.app.driverClient));
    ASSERT_EQ(h.app.driverClient->getPort(), kFirstPort);
    server.setMode(test::MisbehavingServer::Mode::HoldHealth);
    const auto healthChecks = [&server] {
        const auto requests = server.requests();
        return std::count(requests.begin(), requests.end(), "GET /health");
    };
    const auto checksBefore = healthChecks();

    test::LogCapture logs;
    std::thread captureThread([&h] { h.app.onTrigger(); });
    const bool checkHeld = test::waitUntil([&] { return healthChecks() > checksBefore; }, 10s);
    EXPECT_TRUE(checkHeld) << "the detection check reached the driver";
    EXPECT_FALSE(h.app.driverClient->getHealth()) << "the main thread's health read gets no answer";
    EXPECT_FALSE(h.app.driverClient->isConnected());
    const std::size_t requestsBefore = server.requests().size();
    captureThread.join();

    EXPECT_EQ(server.requests().size(), requestsBefore) << "no request after the failed read";
    EXPECT_TRUE(behind->receivedRequests().empty()) << "no probe of the range";
    EXPECT_FALSE(h.app.driverClient->isConnected());
    EXPECT_EQ(logs.countStartingWith(LogLevel::Error, "DriverApi::tap() failed: Not connected to driver"),
              1u);
    EXPECT_EQ(logs.countStartingWith(LogLevel::Warn, "onTrigger failed: Not connected to driver"), 1u);
}

// ---------------------------------------------------------------- display timers

TEST_F(SamplePath, TriggeredOnceTheRunReachesTheDetectionTimeUntilTheRunEnds) {
    start();
    harness->app.detectionTimeMs = 150;
    ASSERT_TRUE(coverUntilDetected());
    const Clock::time_point runStart = harness->clock.now();
    EXPECT_TRUE(harness->app.detectActive);
    EXPECT_EQ(harness->app.detectElapsedMs, 0);

    while (!harness->app.triggered && harness->clock.now() - runStart < 1s) {
        cover();
        ASSERT_TRUE(harness->app.detecting);
        EXPECT_EQ(
            harness->app.detectElapsedMs,
            std::chrono::duration_cast<std::chrono::milliseconds>(harness->clock.now() - runStart).count());
    }
    ASSERT_TRUE(harness->app.triggered);
    EXPECT_EQ(harness->clock.now() - runStart, 150ms)
        << "set on the first block that reaches the detection time";
    EXPECT_EQ(harness->app.lastTriggerTime, harness->clock.now());
    EXPECT_TRUE(harness->app.triggerLatched);

    const Clock::time_point triggeredAt = harness->clock.now();
    for (int i = 0; i < 50; ++i) {
        cover();
        ASSERT_TRUE(harness->app.triggered) << "kept while the run lasts";
    }
    EXPECT_EQ(harness->app.lastTriggerTime, triggeredAt) << "given once per run";

    ASSERT_TRUE(silenceUntilReleased());
    EXPECT_FALSE(harness->app.detectActive);
    EXPECT_FALSE(harness->app.triggered);
    EXPECT_FALSE(harness->app.triggerLatched);
    EXPECT_EQ(harness->app.detectElapsedMs, 0);
}

TEST_F(SamplePath, ARunShorterThanTheDetectionTimeNeverTriggers) {
    start();
    harness->app.detectionTimeMs = 1000;
    ASSERT_TRUE(coverUntilDetected());
    for (int i = 0; i < 30; ++i) {
        cover();
        ASSERT_FALSE(harness->app.triggered);
    }
    while (harness->app.detecting) {
        silence();
        ASSERT_FALSE(harness->app.triggered);
    }
    EXPECT_FALSE(harness->app.triggerLatched);
}

// A second run that reaches the detection time less than 300 ms after the
// previous display trigger waits until those 300 ms have passed.
TEST_F(SamplePath, DisplayTriggersAreAtLeast300msApart) {
    start();
    {
        // A detector with no hold of its own, so that runs can follow closely.
        std::lock_guard<std::mutex> lock(harness->app.audioMutex);
        harness->app.detector->setMinDetectionDuration(0);
    }
    harness->app.detectionTimeMs = 20;
    ASSERT_TRUE(coverUntilDetected());
    while (!harness->app.triggered) {
        cover();
    }
    const Clock::time_point firstTrigger = harness->app.lastTriggerTime;
    ASSERT_TRUE(silenceUntilReleased());
    ASSERT_TRUE(coverUntilDetected());
    ASSERT_LT(harness->clock.now() + 20ms - firstTrigger, 300ms)
        << "the second run must come early for this test";

    while (harness->clock.now() - firstTrigger < 300ms) {
        EXPECT_FALSE(harness->app.triggered) << "too soon after the previous trigger";
        cover();
        ASSERT_TRUE(harness->app.detecting);
    }
    EXPECT_TRUE(harness->app.triggered) << "set on the first block 300 ms after the previous trigger";
    EXPECT_EQ(harness->app.lastTriggerTime - firstTrigger, 300ms);
}

} // namespace
} // namespace tessun::apptest
