// The application's capture device on a machine of scripted endpoints, through
// the real capture: a device that is not ready at start or will not open, at
// start or after the window's switch, is kept and opened once it can be, with
// a detector for its rate; the watch moves the capture to the device the
// start-up order wants once that device is active, listing the endpoints only
// on the system's notice or on its back-off; the user's choice is kept.
#include <windows.h>

#include <mmdeviceapi.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/WASAPIAudioCapture.h"
#include "common/TextEncoding.h"
#include "tests/app/AppTestSupport.h"
#include "tests/audio/ScriptedStream.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Wait.h"

#include <nlohmann/json.hpp>

namespace tessun::apptest {
namespace {

using namespace std::chrono_literals;
using common::LogLevel;
using test::floatPacket;
using test::ScriptedEndpoint;
using test::ScriptedMachine;
using test::waitUntil;

constexpr wchar_t kHeadsetId[] = L"{0.0.1.00000000}.{headset}";
constexpr wchar_t kHeadsetName[] = L"Headset Microphone (Ormund VR)";
constexpr wchar_t kDeskId[] = L"{0.0.1.00000000}.{desk}";
constexpr wchar_t kDeskName[] = L"Desk Microphone (USB Audio)";
constexpr wchar_t kUsbId[] = L"{0.0.1.00000000}.{usb}";
constexpr wchar_t kUsbName[] = L"USB Microphone";

constexpr const char* kNotAvailable =
    "Audio device is not available (unplugged, disabled or not present); capture starts once it is";

// Bounds a wait for the capture thread's next pass.
constexpr auto kPassBound = 2s;

// The application on a scripted machine, its capture on the harness's clock.
// The machine outlives the application.
struct ScriptedApp {
    // Starts the application with `configuredId` in its configuration and a
    // trained profile on disk.
    bool start(const std::wstring& configuredId) {
        AppHarnessOptions options;
        options.driver.reset();
        if (!configuredId.empty()) {
            options.configJson =
                nlohmann::json{{"audio", {{"deviceId", common::wideToUtf8(configuredId)}}}}.dump();
        }
        options.capture = [this] {
            std::unique_ptr<audio::WASAPIAudioCapture> made = machine.capture();
            made->setClock(harness->clock.function());
            capture = made.get();
            return std::unique_ptr<audio::IAudioCapture>(std::move(made));
        };
        harness = std::make_unique<AppHarness>(options);
        return writeNoiseProfile(harness->profilePath(), 44100) && harness->initialize();
    }

    apps::TessunApp& app() { return harness->app; }
    std::wstring currentId() { return app().audioCapture->currentDevice().id; }
    // Passes of the main loop, as far as the capture is concerned.
    void passes(int count) {
        for (int i = 0; i < count; ++i) {
            app().watchCapture();
        }
    }
    // Plays covered-microphone noise on `endpoint` and waits until the
    // application has analysed it.
    bool hears(ScriptedEndpoint& endpoint) {
        app().inputLevel = 0.0f;
        app().energyDb = -60.0f;
        NoiseSource noise;
        for (int i = 0; i < 10; ++i) {
            endpoint.packets.push(floatPacket(noise.block(441, 0.3f)));
        }
        return waitUntil([this] { return app().inputLevel > 0.5f && app().energyDb > -60.0f; }, kPassBound);
    }

    ScriptedMachine machine;
    audio::WASAPIAudioCapture* capture = nullptr;
    std::unique_ptr<AppHarness> harness;
};

// The configured device is not ready at start (or the system will not open
// it): it is selected and kept, not replaced by another microphone; it is
// opened once the system reports it available or the back-off finds it so,
// and gets a detector for the rate it opened at.
TEST(CaptureDevice, TheConfiguredDeviceNotReadyAtStartIsOpenedOnceItCanBe) {
    struct Case {
        const char* name;
        DWORD state;
        HRESULT initialize;
        bool notice;
        const char* logged;
    };
    const Case cases[] = {
        {"not present, then reported active", DEVICE_STATE_NOTPRESENT, S_OK, true, kNotAvailable},
        {"unplugged, back without a notice", DEVICE_STATE_UNPLUGGED, S_OK, false, kNotAvailable},
        {"held by another program, let go without a notice", DEVICE_STATE_ACTIVE, AUDCLNT_E_DEVICE_IN_USE,
         false,
         "Failed to initialize audio client: -2004287478: another program is using the microphone in "
         "exclusive mode; capture starts once it lets go of it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture logs(LogLevel::Info);
        ScriptedApp s;
        s.machine.add(kDeskId, kDeskName, 48000);
        ScriptedEndpoint& usb = s.machine.add(kUsbId, kUsbName, 44100, c.state);
        usb.client.initializeResult = c.initialize;
        ASSERT_TRUE(s.start(kUsbId));
        apps::TessunApp& app = s.app();

        EXPECT_EQ(s.currentId(), kUsbId) << "the configured device is kept, not another microphone";
        EXPECT_FALSE(app.audioCapture->isCapturing());
        EXPECT_TRUE(app.audioCapture->isRunning());
        const bool rateKnown = c.state == DEVICE_STATE_ACTIVE;
        EXPECT_EQ(app.detector != nullptr, rateKnown) << "a detector only for a known rate";
        std::size_t cause = 0;
        for (const std::string& line : logs.messages()) {
            cause += line == c.logged ? 1 : 0;
        }
        EXPECT_EQ(cause, 1u);

        s.passes(10);
        s.harness->clock.advance(1s);
        s.passes(10);
        std::this_thread::sleep_for(250ms);
        EXPECT_EQ(s.currentId(), kUsbId);
        EXPECT_FALSE(app.audioCapture->isCapturing());
        EXPECT_EQ(logs.count(c.logged), 1u) << "the cause is logged once";

        // The device becomes ready.
        usb.client.initializeResult = S_OK;
        if (c.notice) {
            s.machine.setState(usb, DEVICE_STATE_ACTIVE);
        } else {
            usb.endpoint.state = DEVICE_STATE_ACTIVE;
            s.harness->clock.advance(2s); // the back-off's next attempt
        }
        ASSERT_TRUE(waitUntil([&app] { return app.audioCapture->isCapturing(); }, kPassBound));
        s.passes(1);
        ASSERT_NE(app.detector, nullptr);
        using Made = std::vector<std::pair<std::uint32_t, std::size_t>>;
        EXPECT_EQ(s.harness->detectorsMade(), (Made{{44100, 2048}}))
            << "one detector, for the rate it opened at";
        EXPECT_TRUE(app.profileTrained);
        EXPECT_EQ(app.audioCapture->currentDevice().sampleRate, 44100u)
            << "the window sees the device's rate";
        EXPECT_TRUE(s.hears(usb)) << "its blocks are analysed";
    }
}

// The device the start-up order prefers (its name holds "Ormund") is not
// active at start: the capture takes the configured device meanwhile, and
// moves to the preferred one once it is active, whether the system reports it
// or the watch's back-off finds it. The endpoints are listed only then.
TEST(CaptureDevice, TheWatchMovesToThePreferredDeviceOnceItIsActive) {
    for (const bool notice : {true, false}) {
        SCOPED_TRACE(notice ? "reported by the system" : "found by the back-off");
        test::LogCapture logs(LogLevel::Info);
        ScriptedApp s;
        ScriptedEndpoint& desk = s.machine.add(kDeskId, kDeskName, 48000);
        ScriptedEndpoint& headset = s.machine.add(kHeadsetId, kHeadsetName, 44100, DEVICE_STATE_NOTPRESENT);
        ASSERT_TRUE(s.start(kDeskId));
        apps::TessunApp& app = s.app();
        EXPECT_EQ(s.currentId(), kDeskId);
        EXPECT_TRUE(app.audioCapture->isCapturing());
        EXPECT_TRUE(s.hears(desk));

        // Passes list nothing until the back-off's first wait has passed.
        const int listed = s.machine.enumerator.listings;
        s.passes(100);
        EXPECT_EQ(s.machine.enumerator.listings, listed);
        s.harness->clock.advance(1s);
        s.passes(100);
        EXPECT_EQ(s.machine.enumerator.listings, listed + 1);
        EXPECT_EQ(s.currentId(), kDeskId) << "the preferred device is not there yet";

        if (notice) {
            s.machine.setState(headset, DEVICE_STATE_ACTIVE);
            s.passes(1);
        } else {
            headset.endpoint.state = DEVICE_STATE_ACTIVE;
            s.harness->clock.advance(1s);
            s.passes(100);
            EXPECT_EQ(s.currentId(), kDeskId) << "looked before the back-off had passed";
            s.harness->clock.advance(1s);
            s.passes(1);
        }
        EXPECT_EQ(s.currentId(), kHeadsetId);
        EXPECT_TRUE(logs.contains(
            LogLevel::Info,
            "Audio device Headset Microphone (Ormund VR) is available; moving the capture to it"));
        ASSERT_TRUE(waitUntil([&app] { return app.audioCapture->isCapturing(); }, kPassBound));
        EXPECT_EQ(app.audioCapture->currentDevice().sampleRate, 44100u);
        ASSERT_NE(app.detector, nullptr);
        EXPECT_EQ(s.harness->detectorsMade().back(), (std::pair<std::uint32_t, std::size_t>{44100, 2048}));
        EXPECT_TRUE(app.profileTrained);
        EXPECT_TRUE(s.hears(headset));

        // Nothing is better than the preferred device: no more listing.
        const int atMove = s.machine.enumerator.listings;
        s.machine.setState(desk, DEVICE_STATE_ACTIVE);
        s.harness->clock.advance(1min);
        s.passes(100);
        EXPECT_EQ(s.machine.enumerator.listings, atMove);
        EXPECT_EQ(s.currentId(), kHeadsetId);
    }
}

// The user's choice in the window is kept: the capture does not go back to the
// preferred device, and a chosen device that is not ready yet is opened once
// it is, with a detector for its rate.
TEST(CaptureDevice, TheUsersChoiceIsKeptAndOpenedOnceReady) {
    test::LogCapture logs(LogLevel::Info);
    ScriptedApp s;
    ScriptedEndpoint& headset = s.machine.add(kHeadsetId, kHeadsetName, 48000);
    ScriptedEndpoint& desk = s.machine.add(kDeskId, kDeskName, 44100, DEVICE_STATE_UNPLUGGED);
    ASSERT_TRUE(s.start(L""));
    apps::TessunApp& app = s.app();
    ASSERT_EQ(s.currentId(), kHeadsetId);
    const detection::INoiseDetector* before = app.detector.get();

    EXPECT_TRUE(app.chooseCaptureDevice(kDeskId));
    EXPECT_EQ(s.currentId(), kDeskId);
    EXPECT_FALSE(app.audioCapture->isCapturing());
    EXPECT_TRUE(app.audioCapture->isRunning()) << "kept, and waited for";
    EXPECT_EQ(app.detector.get(), before) << "no rate yet: the detector stays until the stream opens";
    EXPECT_EQ(logs.count(kNotAvailable), 1u);

    s.machine.setState(headset, DEVICE_STATE_ACTIVE);
    s.harness->clock.advance(1min);
    s.passes(100);
    EXPECT_EQ(s.currentId(), kDeskId) << "the preferred device does not take the user's choice back";

    s.machine.setState(desk, DEVICE_STATE_ACTIVE);
    ASSERT_TRUE(waitUntil([&app] { return app.audioCapture->isCapturing(); }, kPassBound));
    s.passes(1);
    EXPECT_EQ(s.harness->detectorsMade().back(), (std::pair<std::uint32_t, std::size_t>{44100, 2048}));
    EXPECT_TRUE(s.hears(desk));
}

} // namespace
} // namespace tessun::apptest
