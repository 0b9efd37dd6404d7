// The application object on the test rig's real capture endpoints: which
// device it picks, how the configuration shapes the detector, the capture
// reaching the sample handler, and covered-microphone sound becoming a tap.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/TextEncoding.h"
#include "core/ConfigManager.h"
#include "tests/app/AppTestSupport.h"
#include "tests/audio/RigTest.h"
#include "tests/driver/DriverTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Wait.h"

#include <nlohmann/json.hpp>

namespace tessun::apptest {
namespace {

using namespace std::chrono_literals;
using common::LogLevel;

// An endpoint identifier the system does not know: the device was unplugged
// after it was listed.
const std::wstring kStaleId = L"{0.0.1.00000000}.{5e7a1e00-0000-4000-8000-000000000001}";

std::string configJson(const nlohmann::json& document) {
    return document.dump();
}

class AppRig : public test::RigTest {
protected:
    // Plays `seconds` of the harness's covered-microphone noise (rms 0.5,
    // both channels) into the rig's sink; returns once it has played out.
    void playNoise(double seconds, const std::filesystem::path& folder) {
        NoiseSource noise(99);
        playMono(noise.block(static_cast<std::size_t>(seconds * kRate), 0.5f), kRate, folder / L"noise.wav");
    }
};

struct PickCase {
    const char* name;
    bool listOrmund;       // the rig's "Ormund Headset Mic" is listed
    bool staleOrmundFirst; // an "Ormund" endpoint that fails to open comes first
    enum { None, Mic, LastListed, Stale } configured;
    enum { Ormund, ConfiguredMic, Last, First } expected;
};

TEST_F(AppRig, PicksTheDevice) {
    ASSERT_GE(addSource("Ormund Headset Mic"), 0);
    const std::wstring micId = AppHarness::deviceIdByName(rig->mic);
    ASSERT_FALSE(micId.empty());

    const PickCase cases[] = {
        {"Ormund wins over the configured device", true, false, PickCase::Mic, PickCase::Ormund},
        {"an Ormund device that fails to open is skipped", true, true, PickCase::None, PickCase::Ormund},
        {"the configured device without an Ormund device", false, false, PickCase::LastListed,
         PickCase::Last},
        {"the configured device after a failing Ormund device", false, true, PickCase::Mic,
         PickCase::ConfiguredMic},
        {"the first device when the configured one is unknown", false, false, PickCase::Stale,
         PickCase::First},
        {"the first device when none is configured", false, false, PickCase::None, PickCase::First},
    };
    for (const PickCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<audio::AudioDeviceInfo> listed;
        AppHarnessOptions options;
        options.realDevices = true;
        options.listing = [&c, &listed](std::vector<audio::AudioDeviceInfo> devices) {
            if (!c.listOrmund) {
                devices.erase(std::remove_if(devices.begin(), devices.end(),
                                             [](const audio::AudioDeviceInfo& d) {
                                                 return d.name.find(L"Ormund") != std::wstring::npos;
                                             }),
                              devices.end());
            }
            if (c.staleOrmundFirst) {
                audio::AudioDeviceInfo stale;
                stale.id = kStaleId;
                stale.name = L"Ormund Headset Mic (unplugged)";
                stale.sampleRate = kRate;
                devices.insert(devices.begin(), stale);
            }
            listed = devices;
            return devices;
        };
        // The configured identifier needs the listing first: the last listed
        // device is found with a listing of its own.
        std::wstring configured;
        switch (c.configured) {
        case PickCase::Mic:
            configured = micId;
            break;
        case PickCase::LastListed: {
            AppHarnessOptions probe = options;
            probe.driver.reset();
            AppHarness lister(probe);
            ASSERT_TRUE(lister.initialize());
            configured = listed.back().id;
            ASSERT_NE(configured, listed.front().id);
            break;
        }
        case PickCase::Stale:
            configured = kStaleId;
            break;
        case PickCase::None:
            break;
        }
        if (!configured.empty()) {
            options.configJson = configJson({{"audio", {{"deviceId", common::wideToUtf8(configured)}}}});
        }

        test::LogCapture logs;
        AppHarness h(options);
        ASSERT_TRUE(h.initialize());
        ASSERT_FALSE(listed.empty());
        const audio::AudioDeviceInfo current = h.app.audioCapture->currentDevice();
        EXPECT_EQ(h.app.audioDevices.size(), listed.size());
        switch (c.expected) {
        case PickCase::Ormund:
            EXPECT_EQ(current.name, L"Ormund Headset Mic");
            break;
        case PickCase::ConfiguredMic:
            EXPECT_EQ(current.id, micId);
            break;
        case PickCase::Last:
            EXPECT_EQ(current.id, listed.back().id);
            break;
        case PickCase::First:
            EXPECT_EQ(current.id, listed.front().id);
            break;
        }
        const bool staleTried = c.staleOrmundFirst || c.configured == PickCase::Stale;
        EXPECT_EQ(logs.countStartingWith(LogLevel::Error, "Failed to get device"), staleTried ? 1u : 0u);
        EXPECT_EQ(current.sampleRate, kRate);
        ASSERT_NE(h.app.detector, nullptr);
        EXPECT_TRUE(h.app.audioCapture->isCapturing());
    }
}

TEST_F(AppRig, TheConfigurationShapesDetectorAndStateMachine) {
    const std::wstring micId = AppHarness::deviceIdByName(rig->mic);
    ASSERT_FALSE(micId.empty());
    for (const bool withProfile : {true, false}) {
        SCOPED_TRACE(withProfile ? "with a profile file" : "without a profile file");
        AppHarnessOptions options;
        options.realDevices = true;
        options.configJson =
            configJson({{"audio", {{"deviceId", common::wideToUtf8(micId)}}},
                        {"detection", {{"minDurationMs", 250}, {"cooldownMs", 800}, {"fftSize", 1024}}}});
        AppHarness h(options);
        if (withProfile) {
            ASSERT_TRUE(writeNoiseProfile(h.profilePath(), kRate, 1024));
        }
        ASSERT_TRUE(h.initialize());

        using Made = std::vector<std::pair<std::uint32_t, std::size_t>>;
        EXPECT_EQ(h.detectorsMade(), (Made{{kRate, 1024}}));
        ASSERT_NE(h.app.detector, nullptr);
        EXPECT_EQ(h.app.detector->minDetectionDuration(), 250);
        EXPECT_EQ(h.app.detectionTimeMs, 250);
        EXPECT_EQ(h.app.detector->isTrained(), withProfile);
        EXPECT_EQ(h.app.profileTrained, withProfile);
        const core::StateMachineConfig& machine = h.app.stateMachine->config();
        EXPECT_EQ(machine.minDuration, 0ms);
        EXPECT_EQ(machine.cooldown, 800ms);
        EXPECT_EQ(machine.threshold, 0.5f);
        EXPECT_TRUE(h.app.audioCapture->isCapturing());
    }
}

// Started with no usable device, the application still hears a device that
// the window switches to later.
TEST_F(AppRig, ADeviceChosenLaterReachesTheSampleHandler) {
    const std::wstring micId = AppHarness::deviceIdByName(rig->mic);
    ASSERT_FALSE(micId.empty());
    AppHarnessOptions options;
    options.realDevices = true;
    options.manualClock = false;
    options.listing = [](std::vector<audio::AudioDeviceInfo>) {
        return std::vector<audio::AudioDeviceInfo>{};
    };
    AppHarness h(options);
    ASSERT_TRUE(writeNoiseProfile(h.profilePath()));
    ASSERT_TRUE(h.initialize());
    ASSERT_TRUE(h.app.audioDevices.empty());
    EXPECT_EQ(h.app.detector, nullptr);
    EXPECT_TRUE(h.detectorsMade().empty());
    EXPECT_FALSE(h.app.audioCapture->isCapturing());

    // What the window's device switch does once the driver accepted the device.
    apps::TessunApp& app = h.app;
    app.audioCapture->stop();
    ASSERT_TRUE(app.audioCapture->selectDevice(micId));
    const audio::AudioDeviceInfo device = app.audioCapture->currentDevice();
    ASSERT_EQ(device.sampleRate, kRate);
    {
        std::lock_guard<std::mutex> lock(app.audioMutex);
        app.detector = app.factories.noiseDetector(device.sampleRate, 2048);
        app.detector->setMinDetectionDuration(app.detectionTimeMs);
        app.detector->loadTrainingData(app.configManager->trainingDataPath());
        ASSERT_TRUE(app.audioCapture->start());
    }

    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!app.profileTrained && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(app.profileTrained) << "no block reached the handler";
    // The loudest level the handler showed while the sound played.
    std::atomic<bool> playing{true};
    std::atomic<float> loudest{0.0f};
    std::thread watcher([&] {
        while (playing) {
            loudest = std::max(loudest.load(), app.inputLevel.load());
            std::this_thread::sleep_for(2ms);
        }
    });
    playNoise(0.5, h.configDir.path());
    playing = false;
    watcher.join();
    EXPECT_GT(loudest, 0.5f) << "the sound did not reach the handler";
}

// The whole road: covered-microphone sound on the virtual microphone, heard
// by the capture, matched against the profile, and tapped by the driver that
// the start-up task connected.
TEST_F(AppRig, CoveredMicrophoneMakesTheDriverTap) {
    const std::wstring micId = AppHarness::deviceIdByName(rig->mic);
    ASSERT_FALSE(micId.empty());
    AppHarnessOptions options;
    options.realDevices = true;
    options.manualClock = false;
    options.configJson = configJson({{"audio", {{"deviceId", common::wideToUtf8(micId)}}},
                                     {"detection", {{"minDurationMs", 100}, {"cooldownMs", 1000}}}});
    AppHarness h(options);
    ASSERT_TRUE(writeNoiseProfile(h.profilePath()));
    ASSERT_TRUE(h.initialize());
    ASSERT_TRUE(h.app.profileTrained);
    h.app.startStartupTasks();
    ASSERT_EQ(h.app.connectFuture.wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(test::connectWithRetry(*h.app.driverClient)) << "connected by the start-up task, or now";

    // Silence taps nothing.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(h.driver->tapCount(), 0u);

    playNoise(1.5, h.configDir.path());
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (h.driver->tapCount() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_GE(h.driver->tapCount(), 1u);
    EXPECT_LE(h.driver->tapCount(), 2u) << "about one tap per cooldown of covering";
    EXPECT_EQ(test::countRequests(*h.driver, "POST", "/button"), h.driver->tapCount());
}

// A microphone that the system lists but will not open: its source left the
// server after this process had listed it, so Wine still lists the endpoint
// active and refuses its stream, as Windows refuses one held by another
// program. Chosen at start (the configuration names it) or later in the
// window, it is kept, and the capture's next attempt opens it once the source
// is back (Wine sends no notice); a cover then makes the driver tap.
TEST_F(AppRig, AMicrophoneThatWillNotOpenIsOpenedOnceItCanBeAndTaps) {
    const std::string pid = std::to_string(GetCurrentProcessId());
    struct Case {
        const char* name;
        bool atStart;
        std::string source;
        std::string description;
        int module = -1;
        std::wstring id;
    };
    Case cases[] = {
        {"chosen at start", true, "tessun_late_start_" + pid, "Tessun Late Start Mic " + pid},
        {"chosen in the window", false, "tessun_late_switch_" + pid, "Tessun Late Switch Mic " + pid},
    };
    // Both sources are there when this process first lists the endpoints.
    for (Case& c : cases) {
        c.module = addSource(c.description, c.source);
        ASSERT_GE(c.module, 0);
    }
    for (Case& c : cases) {
        c.id = AppHarness::deviceIdByName(test::widen(c.description));
        ASSERT_FALSE(c.id.empty()) << c.description;
        ASSERT_TRUE(removeSource(c.module));
    }
    const std::wstring micId = AppHarness::deviceIdByName(rig->mic);
    ASSERT_FALSE(micId.empty());

    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture logs(LogLevel::Info);
        AppHarnessOptions options;
        options.realDevices = true;
        options.manualClock = false;
        options.configJson =
            configJson({{"audio", {{"deviceId", common::wideToUtf8(c.atStart ? c.id : micId)}}},
                        {"detection", {{"minDurationMs", 100}, {"cooldownMs", 1000}}}});
        AppHarness h(options);
        ASSERT_TRUE(writeNoiseProfile(h.profilePath()));
        ASSERT_TRUE(h.initialize());
        h.app.startStartupTasks();
        ASSERT_EQ(h.app.connectFuture.wait_for(10s), std::future_status::ready);
        ASSERT_TRUE(test::connectWithRetry(*h.app.driverClient));
        if (!c.atStart) {
            ASSERT_TRUE(h.app.audioCapture->isCapturing());
            EXPECT_TRUE(h.app.chooseCaptureDevice(c.id));
        }
        EXPECT_EQ(h.app.audioCapture->currentDevice().id, c.id) << "the microphone is kept";
        EXPECT_FALSE(h.app.audioCapture->isCapturing());
        EXPECT_TRUE(h.app.audioCapture->isRunning());
        EXPECT_EQ(logs.countStartingWith(LogLevel::Error, "Failed to initialize audio client: "), 1u);
        ASSERT_NE(h.app.detector, nullptr) << "Wine still reads the mix format: the rate is known";

        // The source comes back: the capture's next attempt (1 s after the
        // refusal, then 2 s later) opens it.
        const int module = addSource(c.description, c.source);
        ASSERT_GE(module, 0);
        const auto back = std::chrono::steady_clock::now();
        ASSERT_TRUE(test::waitUntil([&h] { return h.app.audioCapture->isCapturing(); }, 5s))
            << "not opened once it could be";
        std::printf("%s: opened %lld ms after the source came back\n", c.name,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - back)
                                               .count()));
        h.app.watchCapture();
        EXPECT_EQ(logs.countStartingWith(LogLevel::Error, "Failed to initialize audio client: "), 1u)
            << "the refusal was logged once";

        playNoise(1.5, h.configDir.path());
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        while (h.driver->tapCount() == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_GE(h.driver->tapCount(), 1u) << "the cover did not tap";
        ASSERT_TRUE(removeSource(module));
    }
}

} // namespace
} // namespace tessun::apptest
