// Reopening a lost endpoint, over a scripted endpoint and stream: the cases
// that Wine cannot produce (an endpoint that reports itself gone and back, a
// loss while a stream is being opened, a return at another rate, a stream
// that keeps failing), a failed device switch while the endpoint is lost, and
// start racing a reopen.
#include <windows.h>

#include <audioclient.h>
#include <mmdeviceapi.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/WASAPIAudioCapture.h"
#include "tests/audio/AudioTestSupport.h"
#include "tests/audio/ScriptedStream.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ManualClock.h"
#include "tests/support/Wait.h"

namespace tessun::audio {
namespace {

using common::LogLevel;
using namespace std::chrono_literals;
using test::floatPacket;
using test::LogCapture;
using test::ManualClock;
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

    s.packets.push(floatPacket({1, 2, 3}));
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

// The window's device switch stops the capture, and when the chosen device is
// unknown to it, brings the capture back to how it ran: a capture that waited
// for its lost endpoint waits again, whether the endpoint returns after the
// switch or already did during it.
TEST(CaptureRecovery, AFailedSwitchWhileTheEndpointIsLostKeepsWaitingForIt) {
    for (const bool returnsDuringTheSwitch : {false, true}) {
        SCOPED_TRACE(returnsDuringTheSwitch ? "returns during the switch" : "returns after the switch");
        LogCapture logs;
        ScriptedCapture s;
        s.capture.setReopenInterval(std::chrono::hours(1)); // only the system's word reopens
        ASSERT_TRUE(s.capture.start());
        s.endpoint.state = DEVICE_STATE_UNPLUGGED;
        s.notifications().OnDeviceStateChanged(kId, DEVICE_STATE_UNPLUGGED);
        ASSERT_TRUE(waitUntil([&s] { return s.client.stops >= 1; }, kPassBound));
        EXPECT_FALSE(s.capture.isCapturing());
        EXPECT_TRUE(s.capture.isRunning()) << "a capture that waits for its endpoint runs";

        s.capture.stop();
        EXPECT_FALSE(s.capture.isRunning());
        if (returnsDuringTheSwitch) {
            s.endpoint.state = DEVICE_STATE_ACTIVE;
            s.notifications().OnDeviceStateChanged(kId, DEVICE_STATE_ACTIVE);
        }
        EXPECT_FALSE(s.capture.selectDevice(L"{0.0.1.00000000}.{unknown-endpoint}"));
        EXPECT_EQ(logs.countStartingWith(LogLevel::Error, "Failed to get device: -"), 1u);
        EXPECT_FALSE(s.capture.resume()) << "no samples flow yet";
        EXPECT_TRUE(s.capture.isRunning());

        if (!returnsDuringTheSwitch) {
            std::this_thread::sleep_for(150ms);
            EXPECT_FALSE(s.capture.isCapturing()) << "still lost";
            EXPECT_EQ(s.client.starts, 1);
            s.endpoint.state = DEVICE_STATE_ACTIVE;
            s.notifications().OnDeviceStateChanged(kId, DEVICE_STATE_ACTIVE);
        }
        ASSERT_TRUE(
            waitUntil([&logs] { return logs.countStartingWith(LogLevel::Info, kResumed) == 1; }, kPassBound));
        EXPECT_TRUE(s.capture.isCapturing());
        s.packets.push(floatPacket({1, 2, 3}));
        EXPECT_TRUE(waitUntil([&s] { return s.delivered == 3; }, kPassBound)) << "samples resume";
    }
}

// start may be called at any time: while the capture runs it opens nothing
// (the capture thread owns the stream) and only reports whether samples flow.
TEST(CaptureRecovery, StartWhileTheEndpointIsReopenedOpensNothing) {
    LogCapture logs;
    ScriptedCapture s;
    std::mutex mutex;
    std::set<std::thread::id> deliveringThreads;
    s.capture.setSampleCallback([&](const float*, std::size_t count) {
        std::lock_guard<std::mutex> lock(mutex);
        deliveringThreads.insert(std::this_thread::get_id());
        s.delivered += count;
    });
    s.capture.setReopenInterval(std::chrono::hours(1));
    // The first reopen is held inside the stream's Start until released.
    std::condition_variable changed;
    bool holding = false;
    bool release = false;
    s.client.setOnStart([&](int call) {
        if (call == 2) {
            std::unique_lock<std::mutex> lock(mutex);
            holding = true;
            changed.notify_all();
            changed.wait(lock, [&] { return release; });
        }
    });
    ASSERT_TRUE(s.capture.start());

    s.notifications().OnDeviceRemoved(kId); // the endpoint stays active: reopened at once
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return holding; }));
    }
    EXPECT_FALSE(s.capture.start()) << "no samples flow while the endpoint is being reopened";
    EXPECT_EQ(s.endpoint.activations, 2) << "start opened nothing";
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    changed.notify_all();
    ASSERT_TRUE(
        waitUntil([&logs] { return logs.countStartingWith(LogLevel::Info, kResumed) == 1; }, kPassBound));
    EXPECT_TRUE(s.capture.start());

    // Starts in a tight loop while the endpoint goes and is reopened, again
    // and again: each reopen may complete in the middle of a start.
    constexpr int kLosses = 3000;
    const LogCapture quiet(LogLevel::Fatal); // the refused starts' lines, thousands of them
    for (int i = 0; i < kLosses; ++i) {
        s.notifications().OnDeviceRemoved(kId);
        const auto deadline = std::chrono::steady_clock::now() + kPassBound;
        bool capturing = false;
        while (!capturing && std::chrono::steady_clock::now() < deadline) {
            capturing = s.capture.start();
        }
        ASSERT_TRUE(capturing) << "loss " << i << " was not reopened";
    }
    EXPECT_EQ(s.endpoint.activations, 2 + kLosses) << "every stream was opened by the capture thread";
    EXPECT_EQ(s.client.starts, 2 + kLosses);

    s.packets.push(floatPacket({1, 2, 3}));
    s.packets.push(floatPacket({4, 5}));
    ASSERT_TRUE(waitUntil([&s] { return s.delivered == 5; }, kPassBound)) << "samples flow";
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(deliveringThreads.size(), 1u) << "one capture thread";
}

// AUDCLNT_E_SERVICE_NOT_RUNNING, written as the signed decimal number.
constexpr HRESULT kServiceDown = AUDCLNT_E_SERVICE_NOT_RUNNING;
constexpr const char* kServiceDownWarning = "Audio stream failed during capture: -2004287472";

// A capture on a clock that the test moves, whose stream can be made to fail.
struct FailingStream : ScriptedCapture {
    FailingStream() {
        capture.setClock(clock.function());
        capture.setReopenInterval(50ms);
    }
    ~FailingStream() { capture.stop(); } // while the clock is there

    // Taking a packet fails (or succeeds again).
    void failBuffers(HRESULT result) { packets.failBuffers(result); }
    // A packet of three samples waits and taking it fails; true once that has
    // been warned of for the `warnings`th time.
    bool failTakingAPacket(const LogCapture& logs, std::size_t warnings) {
        failBuffers(kServiceDown);
        packets.push(floatPacket({1, 2, 3}));
        return waitUntil([&logs, warnings] { return logs.count(kServiceDownWarning) == warnings; },
                         kPassBound);
    }
    // The clock moves on by `elapsed`; true once the capture thread has failed
    // to take the packet twice more.
    bool keepFailingFor(std::chrono::milliseconds elapsed) {
        clock.advance(elapsed);
        const int target = packets.bufferCalls + 2;
        return waitUntil([this, target] { return packets.bufferCalls >= target; }, kPassBound);
    }

    ManualClock clock;
};

TEST(CaptureRecovery, AStreamThatKeepsFailingIsLostAfterASecondAndReopened) {
    LogCapture logs;
    FailingStream s;
    ASSERT_TRUE(s.capture.start());
    ASSERT_TRUE(s.failTakingAPacket(logs, 1));
    ASSERT_TRUE(s.keepFailingFor(999ms));
    EXPECT_TRUE(s.capture.isCapturing()) << "not lost before a second of failure";

    // A second after the first failure; the endpoint cannot be opened yet.
    s.endpoint.activateResult = kServiceDown;
    s.clock.advance(1ms);
    ASSERT_TRUE(waitUntil([&s] { return !s.capture.isCapturing(); }, kPassBound));
    ASSERT_TRUE(waitUntil([&s] { return s.endpoint.activations == 2; }, kPassBound))
        << "the stream was not released and the endpoint tried at once";
    EXPECT_TRUE(s.capture.isRunning());

    // Back: the next attempt, a reopen interval later, resumes the capture.
    s.endpoint.activateResult = S_OK;
    s.failBuffers(S_OK);
    s.clock.advance(50ms);
    ASSERT_TRUE(
        waitUntil([&logs] { return logs.countStartingWith(LogLevel::Info, kResumed) == 1; }, kPassBound));
    EXPECT_TRUE(s.capture.isCapturing());
    EXPECT_TRUE(waitUntil([&s] { return s.delivered == 3; }, kPassBound)) << "the waiting packet arrives";
    EXPECT_EQ(logs.messages(LogLevel::Warn), std::vector<std::string>{kServiceDownWarning})
        << "one WARN for the whole failure";
}

TEST(CaptureRecovery, AFailureThatPassesWithinASecondIsNoLoss) {
    LogCapture logs;
    FailingStream s;
    ASSERT_TRUE(s.capture.start());
    ASSERT_TRUE(s.failTakingAPacket(logs, 1));
    s.clock.advance(900ms);
    const int paddingCalls = s.client.paddingCalls;
    s.failBuffers(S_OK);
    ASSERT_TRUE(waitUntil(
        [&s, paddingCalls] { return s.delivered == 3 && s.client.paddingCalls > paddingCalls; }, kPassBound))
        << "no drain went through";

    // The next failure is measured from its own start.
    ASSERT_TRUE(s.failTakingAPacket(logs, 2));
    ASSERT_TRUE(s.keepFailingFor(900ms));
    EXPECT_TRUE(s.capture.isCapturing());
    s.endpoint.activateResult = kServiceDown; // keeps it lost
    s.clock.advance(100ms);
    EXPECT_TRUE(waitUntil([&s] { return !s.capture.isCapturing(); }, kPassBound));
    EXPECT_EQ(logs.countStartingWith(LogLevel::Warn, "Audio stream failed"), 2u) << "one WARN per failure";
}

} // namespace
} // namespace tessun::audio
