// The window over the application's real capture on the test rig's virtual
// microphones: a device switch moves the capture, and the levels section
// shows what the microphone hears.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/TextEncoding.h"
#include "tests/app/AppTestSupport.h"
#include "tests/audio/RigTest.h"
#include "tests/ui/UiTestSupport.h"

namespace tessun::test {
namespace {

using namespace std::chrono_literals;
using apptest::AppHarness;
using apptest::AppHarnessOptions;
using nlohmann::json;

// Name under which SetUp adds the second source and looks its endpoint ID up.
constexpr const wchar_t* kSecondMic = L"Tessun Second Mic";

// Each test gets a second virtual source and both endpoint IDs. start() builds the application on
// real devices with the real clock, and each test drives its window through ui.
class WindowOnRig : public RigTest {
protected:
    void SetUp() override {
        RigTest::SetUp();
        // Nothing more is set up when the base fixture skipped or failed fatally.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // A second microphone, added before this process first lists the
        // endpoints, so that it is listed.
        ASSERT_GE(addSource(common::wideToUtf8(kSecondMic)), 0);
        micId = AppHarness::deviceIdByName(rig->mic);
        secondId = AppHarness::deviceIdByName(kSecondMic);
        // Both IDs must resolve, or the test stops here.
        ASSERT_FALSE(micId.empty());
        ASSERT_FALSE(secondId.empty());
    }
    void TearDown() override {
        // The application harness is destroyed before the rig it captures from.
        harness.reset();
        RigTest::TearDown();
    }

    // The application on the rig's first microphone, as start-up leaves it.
    void start(AppHarnessOptions options, std::size_t fftSize) {
        options.realDevices = true;
        options.manualClock = false;
        harness = std::make_unique<AppHarness>(std::move(options));
        // The profile at the test's FFT size is written before initialize reads the configuration.
        ASSERT_TRUE(apptest::writeNoiseProfile(harness->profilePath(), apptest::kRate, fftSize));
        ASSERT_TRUE(harness->initialize());
        // Start-up must land on the rig's first microphone and be capturing before the test
        // proceeds.
        ASSERT_EQ(harness->app.audioCapture->currentDevice().id, micId);
        ASSERT_TRUE(harness->app.audioCapture->isCapturing());
        // Each frame polls the driver's health, then renders the window.
        draw = [this] {
            harness->app.pollDriverHealth();
            harness->app.renderUI();
        };
    }

    Frame passUntilShows(const std::string& text) {
        // Frames are drawn about 5 ms apart for up to 5 seconds of wall time. On timeout the test
        // fails and the last frame is returned, so the test goes on.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            const Frame f = ui.frame(draw);
            if (f.shows(text)) {
                return f;
            }
            std::this_thread::sleep_for(5ms);
        }
        ADD_FAILURE() << "never shown: " << text << "; the last frame drew:\n" << ui.last().text();
        return ui.last();
    }

    // Plays noise (rms 0.5) into the rig's sink on another thread, which both
    // microphones hear, while `whilePlaying` runs on this one.
    void playNoiseWhile(double seconds, const std::function<void()>& whilePlaying) {
        // A fixed seed plays the same noise on every run.
        apptest::NoiseSource noise(5);
        const std::vector<float> mono = noise.block(static_cast<std::size_t>(seconds * apptest::kRate), 0.5f);
        const std::wstring file = (harness->configDir.path() / L"noise.wav").wstring();
        std::string error;
        // Written by the player thread and read only after join.
        std::atomic<bool> played{false};
        std::thread player([&] {
            // The player thread opens its own control connection instead of sharing one.
            PulseCli own(rig->cliPort);
            played = test::playMono(own, rig->sink, mono, apptest::kRate, file, &error);
        });
        whilePlaying();
        // Playback runs to its end even when whilePlaying returns early.
        player.join();
        EXPECT_TRUE(played) << error;
    }

    std::wstring micId;
    std::wstring secondId;
    std::unique_ptr<AppHarness> harness;
    UiHarness ui;
    UiHarness::Draw draw;
};

TEST_F(WindowOnRig, ChosenDeviceTakesTheCaptureWithARebuiltDetector) {
    AppHarnessOptions options;
    options.configJson = json({{"audio", {{"deviceId", common::wideToUtf8(micId)}}},
                               {"detection", {{"fftSize", 1024}, {"minDurationMs", 250}}}})
                             .dump();
    start(std::move(options), 1024);
    // The driver lists the machine's two microphones, and accepts them (the
    // simulated driver's own list holds others).
    const json devices = {
        {"devices",
         {{{"id", common::wideToUtf8(micId)}, {"name", common::wideToUtf8(rig->mic)}, {"isDefault", true}},
          {{"id", common::wideToUtf8(secondId)},
           {"name", common::wideToUtf8(kSecondMic)},
           {"isDefault", false}}}}};
    // Forced replies make the driver list the two real microphones and accept the settings change.
    harness->driver->forceReply({"GET", "/devices", 200, devices.dump(), 0ms, false, -1});
    harness->driver->forceReply({"PUT", "/settings", 200, std::string(R"({"status":"ok"})"), 0ms, false, -1});
    // The current microphone's name appearing means the device list has reached the window.
    passUntilShows(common::wideToUtf8(rig->mic));
    // Counting first lets the test demand exactly one more detector after the switch.
    const std::size_t madeBefore = harness->detectorsMade().size();

    // "##Dev" reports no label, so it is found through the ID it makes in the window.
    ui.choose(draw, "##Dev", common::wideToUtf8(kSecondMic));
    apps::TessunApp& app = harness->app;
    EXPECT_EQ(app.configManager->config().audio.deviceId, secondId);
    EXPECT_EQ(app.audioCapture->currentDevice().id, secondId);
    EXPECT_TRUE(app.audioCapture->isCapturing());
    const auto made = harness->detectorsMade();
    ASSERT_EQ(made.size(), madeBefore + 1);
    // Made at the capture's rate with the 1024-point FFT from the configuration.
    EXPECT_EQ(made.back(), std::make_pair(apptest::kRate, std::size_t{1024}));
    EXPECT_TRUE(app.detector->isTrained());
    // The rebuilt detector keeps the configured 250 ms minimum duration.
    EXPECT_EQ(app.detector->minDetectionDuration(), 250);
    EXPECT_TRUE(ui.frame(draw).shows(common::wideToUtf8(kSecondMic)));

    // The new microphone's blocks reach the new detector.
    std::atomic<float> loudest{0.0f};
    playNoiseWhile(0.6, [&] {
        const auto end = std::chrono::steady_clock::now() + 3s;
        // Polls the level every 2 ms for up to 3 seconds, stopping at the first reading above 0.5.
        while (loudest < 0.5f && std::chrono::steady_clock::now() < end) {
            loudest = std::max(loudest.load(), app.inputLevel.load());
            std::this_thread::sleep_for(2ms);
        }
    });
    EXPECT_GT(loudest, 0.5f);
}

TEST_F(WindowOnRig, DeviceTheCaptureDoesNotKnowKeepsThePreviousMicrophone) {
    AppHarnessOptions options;
    options.configJson = json({{"audio", {{"deviceId", common::wideToUtf8(micId)}}}}).dump();
    start(std::move(options), 2048);
    apps::TessunApp& app = harness->app;
    // A name from the simulated driver's own list, which the local capture does not have.
    passUntilShows("Headset Microphone (Ormund VR)"); // the simulated driver's own list
    const detection::INoiseDetector* before = app.detector.get();

    LogCapture logs;
    ui.choose(draw, "##Dev", "Desk Microphone (USB Audio)");
    // Exactly one warning names the unknown device.
    EXPECT_EQ(logs.countStartingWith(common::LogLevel::Warn,
                                     "Device switch (driver list): the local capture does not know device "
                                     "{0.0.1.00000000}.{9a4e2c7b-1d3f-4b8a-8e22-5f0d7c9b1a02}"),
              1u);
    // The configuration still takes the new ID, because the driver accepted it.
    EXPECT_EQ(common::wideToUtf8(app.configManager->config().audio.deviceId),
              "{0.0.1.00000000}.{9a4e2c7b-1d3f-4b8a-8e22-5f0d7c9b1a02}")
        << "the driver accepted it";
    EXPECT_EQ(app.audioCapture->currentDevice().id, micId);
    EXPECT_TRUE(app.audioCapture->isCapturing());
    // The same detector object means none was rebuilt.
    EXPECT_EQ(app.detector.get(), before);
}

TEST_F(WindowOnRig, LevelsShowTheLocalMicrophoneWhileNoDriverRuns) {
    AppHarnessOptions options;
    // No driver at all, so the levels can only come from the local capture.
    options.driver.reset();
    options.configJson = json({{"audio", {{"deviceId", common::wideToUtf8(micId)}}}}).dump();
    start(std::move(options), 2048);
    // The level must have one decimal digit and may be negative.
    static const std::regex levelLine(R"(^Input Level: (-?\d+\.\d) dB$)");
    const auto shownLevel = [](const Frame& frame) {
        std::smatch match;
        const std::string line = frame.lineStartingWith("Input Level:");
        // A line that does not match reads as 1.0 dB.
        return std::regex_match(line, match, levelLine) ? std::stof(match[1]) : 1.0f;
    };
    const float quiet = shownLevel(ui.frame(draw));
    EXPECT_LE(quiet, -40.0f) << "silence (no stale mark without a driver)";

    float loudest = -60.0f;
    playNoiseWhile(0.6, [&] {
        const auto end = std::chrono::steady_clock::now() + 3s;
        // Frames are drawn every 5 ms until the shown level rises above -10 dB, for up to 3
        // seconds.
        while (loudest < -10.0f && std::chrono::steady_clock::now() < end) {
            loudest = std::max(loudest, shownLevel(ui.frame(draw)));
            std::this_thread::sleep_for(5ms);
        }
    });
    EXPECT_GT(loudest, -10.0f) << "noise of rms 0.5 is about -6 dB";
}

} // namespace
} // namespace tessun::test
