// Reopening a lost endpoint, over a scripted endpoint and stream: the cases
// that Wine cannot produce (an endpoint that reports itself gone and back, a
// loss while a stream is being opened, a return at another rate).
#include <windows.h>

#include <audioclient.h>
#include <mmdeviceapi.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/WASAPIAudioCapture.h"
#include "tests/audio/AudioTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Wait.h"
#include "tests/audio/ScriptedStream.h"

namespace tessun::audio {
namespace {

using common::LogLevel;
using namespace std::chrono_literals;
using test::int16Packet;
using test::LogCapture;
using test::ScriptedAudioClient;
using test::ScriptedCaptureClient;
using test::ScriptedDevice;
using test::waitUntil;

constexpr const wchar_t* kId = L"{0.0.1.00000000}.{scripted-endpoint}";
// Written once the stream runs again (just after isCapturing turns true).
constexpr const char* kResumed = "Audio device reconnected; capture resumed";

// Bounds a wait for something the capture thread does on its next pass
// (it waits 100 ms at most, or is woken at once).
constexpr auto kPassBound = 2s;

// A capture on a scripted endpoint, with the stream objects it opens, and
// what its callback was given.
struct ScriptedCapture {
    ScriptedCapture() : client(&packets), endpoint(&client) {
        capture.setSampleCallback([this](const float*, std::size_t count) { delivered += count; });
        CaptureProbe::select(capture, &endpoint, kId);
    }
    ~ScriptedCapture() { capture.stop(); }

    IMMNotificationClient& notifications() { return *capture.endpointNotifications(); }

    // Declared first: they outlive the capture that holds them.
    ScriptedCaptureClient packets;
    ScriptedAudioClient client;
    ScriptedDevice endpoint;
    std::atomic<std::size_t> delivered{0};
    WASAPIAudioCapture capture;
};

TEST(CaptureRecovery, ALossReportedWhileStartOpensTheStreamStandsUntilTheEndpointReturns) {
    LogCapture logs;
    ScriptedCapture s;
    ASSERT_NE(s.capture.endpointNotifications(), nullptr);
    s.capture.setReopenInterval(std::chrono::hours(1)); // only the system's word reopens
    s.client.setOnStart([&s](int call) {
        if (call == 1) { // the endpoint goes while start opens the stream
            s.endpoint.state = DEVICE_STATE_UNPLUGGED;
            s.notifications().OnDeviceStateChanged(kId, DEVICE_STATE_UNPLUGGED);
        }
    });

    EXPECT_FALSE(s.capture.start()) << "a loss during start is a failed start";
    EXPECT_EQ(logs.countStartingWith(LogLevel::Warn, "Audio device disconnected"), 1u);
    EXPECT_EQ(logs.countStartingWith(LogLevel::Info, "Audio capture started"), 1u);
    EXPECT_EQ(logs.countStartingWith(LogLevel::Error, "Device has been disconnected"), 1u);
    EXPECT_TRUE(CaptureProbe::lost(s.capture)) << "the loss must not be overwritten by the start";
    EXPECT_FALSE(s.capture.isCapturing());
    ASSERT_TRUE(waitUntil([&s] { return s.client.stops >= 1; }, kPassBound)) << "the stream was not released";

    logs.clear();
    EXPECT_FALSE(s.capture.start());
    EXPECT_EQ(logs.countStartingWith(LogLevel::Error, "Device has been disconnected"), 1u);
    s.notifications().OnDeviceStateChanged(L"{0.0.1.00000000}.{another-endpoint}", DEVICE_STATE_ACTIVE);
    s.notifications().OnDeviceAdded(L"{0.0.1.00000000}.{another-endpoint}");
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(s.client.starts, 1) << "another endpoint's return reopens nothing";

    // The endpoint returns and the system says so.
    s.endpoint.state = DEVICE_STATE_ACTIVE;
    s.notifications().OnDeviceStateChanged(kId, DEVICE_STATE_ACTIVE);
    ASSERT_TRUE(
        waitUntil([&logs] { return logs.countStartingWith(LogLevel::Info, kResumed) == 1; }, kPassBound));
    EXPECT_TRUE(s.capture.isCapturing());
    EXPECT_EQ(s.client.starts, 2);

    s.packets.push(int16Packet({1, 2, 3}, 1));
    EXPECT_TRUE(waitUntil([&s] { return s.delivered == 3; }, kPassBound)) << "samples resume to the callback";
    logs.clear();
    EXPECT_TRUE(s.capture.start());
    EXPECT_TRUE(logs.records().empty());
}

TEST(CaptureRecovery, AnEndpointBackAtAnotherRateIsRefusedUntilItsRateIsBack) {
    LogCapture logs;
    ScriptedCapture s;
    s.capture.setReopenInterval(20ms);
    ASSERT_TRUE(s.capture.start());
    ASSERT_EQ(s.capture.sampleRate(), 48000u);

    s.client.rate = 44100;
    {
        std::lock_guard<std::mutex> lock(s.packets.mutex);
        s.packets.nextSizeResult = AUDCLNT_E_DEVICE_INVALIDATED;
    }
    ASSERT_TRUE(waitUntil([&s] { return !s.capture.isCapturing(); }, kPassBound));
    const int startsAtLoss = s.client.starts;
    // Several attempts, one line.
    ASSERT_TRUE(waitUntil(
        [&logs] {
            return logs.countStartingWith(LogLevel::Error,
                                          "Audio device returned at 44100 Hz instead of 48000 Hz") == 1;
        },
        kPassBound));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(logs.countStartingWith(LogLevel::Error, "Audio device returned at "), 1u);
    EXPECT_EQ(s.client.starts, startsAtLoss) << "no stream is started at another rate";
    EXPECT_FALSE(s.capture.isCapturing());

    {
        std::lock_guard<std::mutex> lock(s.packets.mutex);
        s.packets.nextSizeResult = S_OK;
    }
    s.client.rate = 48000;
    ASSERT_TRUE(
        waitUntil([&logs] { return logs.countStartingWith(LogLevel::Info, kResumed) == 1; }, kPassBound))
        << "the retry reopens the endpoint without any notification";
    EXPECT_TRUE(s.capture.isCapturing());
    EXPECT_EQ(s.capture.sampleRate(), 48000u);
}

TEST(CaptureRecovery, ALossWhileTheEndpointIsBeingReopenedIsNotOverwritten) {
    LogCapture logs;
    ScriptedCapture s;
    s.capture.setReopenInterval(std::chrono::hours(1));
    s.client.setOnStart([&s](int call) {
        if (call == 2) { // the first reopen: gone again meanwhile
            s.notifications().OnDeviceRemoved(kId);
        }
    });
    ASSERT_TRUE(s.capture.start());

    // The endpoint stays active, so the capture tries it again at once.
    s.notifications().OnDeviceRemoved(kId);
    ASSERT_TRUE(waitUntil([&s] { return s.client.starts == 2 && s.client.stops >= 2; }, kPassBound))
        << "the reopen did not run or its stream was kept";
    std::this_thread::sleep_for(150ms);
    EXPECT_FALSE(s.capture.isCapturing());
    EXPECT_TRUE(CaptureProbe::lost(s.capture));
    EXPECT_EQ(logs.countStartingWith(LogLevel::Warn, "Audio device disconnected"), 2u);
    EXPECT_EQ(logs.countStartingWith(LogLevel::Info, "Audio device reconnected"), 0u);

    s.notifications().OnDeviceAdded(kId);
    ASSERT_TRUE(
        waitUntil([&logs] { return logs.countStartingWith(LogLevel::Info, kResumed) == 1; }, kPassBound));
    EXPECT_TRUE(s.capture.isCapturing());
    EXPECT_EQ(s.client.starts, 3);
}

TEST(CaptureRecovery, StopEndsAWaitForTheEndpointAtOnceAndKeepsItLost) {
    LogCapture logs;
    ScriptedCapture s;
    s.capture.setReopenInterval(std::chrono::hours(1));
    ASSERT_TRUE(s.capture.start());
    s.endpoint.state = DEVICE_STATE_NOTPRESENT;
    s.notifications().OnDeviceRemoved(kId);
    ASSERT_TRUE(waitUntil([&s] { return s.client.stops >= 1; }, kPassBound));

    const auto before = std::chrono::steady_clock::now();
    s.capture.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, kPassBound) << "stop waited for the next attempt";
    EXPECT_EQ(logs.countStartingWith(LogLevel::Info, "Audio capture stopped"), 1u);

    // Stopped, the endpoint stays lost whatever the system says, until a new
    // selection.
    s.endpoint.state = DEVICE_STATE_ACTIVE;
    s.notifications().OnDeviceStateChanged(kId, DEVICE_STATE_ACTIVE);
    logs.clear();
    EXPECT_FALSE(s.capture.start());
    EXPECT_EQ(logs.countStartingWith(LogLevel::Error, "Device has been disconnected"), 1u);
    CaptureProbe::select(s.capture, &s.endpoint, kId);
    EXPECT_TRUE(s.capture.start());
    EXPECT_TRUE(s.capture.isCapturing());
}

} // namespace
} // namespace tessun::audio
