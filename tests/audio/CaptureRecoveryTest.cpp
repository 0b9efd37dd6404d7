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
// Written once samples have flowed for a while after the last reopen of an
// episode, with the number of reopens.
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
    ASSERT_TRUE(waitUntil([&s] { return s.capture.isCapturing(); }, kPassBound));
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
    ASSERT_TRUE(waitUntil([&s] { return s.capture.isCapturing(); }, kPassBound))
        << "the retry reopens the endpoint without any notification";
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
    EXPECT_EQ(logs.countStartingWith(LogLevel::Warn, "Audio device disconnected"), 1u)
        << "both losses belong to one episode";

    s.notifications().OnDeviceAdded(kId);
    ASSERT_TRUE(waitUntil([&s] { return s.capture.isCapturing(); }, kPassBound));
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
        ASSERT_TRUE(waitUntil([&s] { return s.capture.isCapturing(); }, kPassBound));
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
    ASSERT_TRUE(waitUntil([&s] { return s.capture.isCapturing(); }, kPassBound));
    EXPECT_TRUE(s.capture.start());

    // Starts in a tight loop while the endpoint goes and is reopened, again
    // and again: each reopen may complete in the middle of a start. Without a
    // back-off every loss is reopened at once.
    s.capture.setReopenInterval(0ms);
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
        capture.setClock([this] {
            ++clockReads;
            return clock.now();
        });
        capture.setReopenInterval(50ms);
    }
    ~FailingStream() { capture.stop(); } // while the clock is there

    // True once the capture thread has read the clock again: whatever it was
    // scheduling from the time it read before is scheduled, so that moving
    // the clock now moves it past that.
    bool clockReadAgain() {
        const int reads = clockReads;
        return waitUntil([this, reads] { return clockReads > reads; }, kPassBound);
    }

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
    std::atomic<int> clockReads{0};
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
    ASSERT_TRUE(waitUntil([&s] { return s.capture.isCapturing(); }, kPassBound));
    EXPECT_TRUE(waitUntil([&s] { return s.delivered == 3; }, kPassBound)) << "the waiting packet arrives";
    // Samples flow for good: the episode ends with one line.
    s.clock.advance(5s);
    s.packets.push(floatPacket({4}));
    ASSERT_TRUE(waitUntil([&logs] { return logs.count(std::string(kResumed) + " after 1 reopen") == 1; },
                          kPassBound));
    EXPECT_EQ(logs.messages(LogLevel::Warn), std::vector<std::string>{kServiceDownWarning})
        << "one WARN for the whole failure";
    EXPECT_EQ(logs.countStartingWith(LogLevel::Error, "Failed to activate audio client: -2004287472"), 1u)
        << "the refused reopen, once";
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

// The reads keep failing while the endpoint stays active: the stream is lost
// after a second, reopens cleanly and fails again. The first reopen comes at
// once; each further one waits 1 s, doubling to 30 s, and the whole episode
// logs one WARN, then one INFO with the reopens once samples flow for good.
TEST(CaptureRecovery, AStreamThatFailsAgainAfterEachReopenBacksOffAndLogsOneEpisode) {
    LogCapture logs;
    FailingStream s;
    s.capture.setReopenInterval(1s);
    ASSERT_TRUE(s.capture.start());
    ASSERT_TRUE(s.failTakingAPacket(logs, 1));

    // Lost once the failure has lasted a second (the clock moves only when
    // the stream has failed at the current time), and released.
    const auto loseTheStream = [&s] {
        const int calls = s.packets.bufferCalls;
        if (!waitUntil([&s, calls] { return s.packets.bufferCalls > calls; }, kPassBound)) {
            return false;
        }
        const int stops = s.client.stops;
        s.clock.advance(1s);
        return waitUntil([&s, stops] { return s.client.stops > stops; }, kPassBound);
    };

    ASSERT_TRUE(loseTheStream());
    ASSERT_TRUE(waitUntil([&s] { return s.client.starts == 2; }, kPassBound))
        << "the first reopen is at once";
    EXPECT_TRUE(waitUntil([&s] { return s.capture.isCapturing(); }, kPassBound));

    const std::chrono::seconds backOff[] = {1s, 2s, 4s, 8s, 16s, 30s, 30s};
    int starts = 2;
    for (const std::chrono::seconds wait : backOff) {
        SCOPED_TRACE(wait.count());
        ASSERT_TRUE(loseTheStream()) << "the failure did not come back";
        ASSERT_TRUE(s.clockReadAgain()) << "the next attempt was not scheduled";
        s.clock.advance(wait - 1ms);
        std::this_thread::sleep_for(250ms); // a few of the thread's passes
        EXPECT_EQ(s.client.starts, starts) << "reopened before the back-off had passed";
        s.clock.advance(1ms);
        ASSERT_TRUE(waitUntil([&s, starts] { return s.client.starts == starts + 1; }, kPassBound));
        ++starts;
    }
    EXPECT_EQ(logs.messages(LogLevel::Warn), std::vector<std::string>{kServiceDownWarning})
        << "one WARN for the episode";
    EXPECT_EQ(logs.countStartingWith(LogLevel::Info, kResumed), 0u);

    // The reads succeed again: once samples have flowed for a while, one line
    // counts the reopens.
    s.failBuffers(S_OK);
    ASSERT_TRUE(waitUntil([&s] { return s.delivered > 0; }, kPassBound));
    s.clock.advance(5s);
    s.packets.push(floatPacket({1, 2}));
    const std::string resumed = std::string(kResumed) + " after " + std::to_string(starts - 1) + " reopens";
    ASSERT_TRUE(waitUntil([&logs, &resumed] { return logs.count(resumed) == 1; }, kPassBound))
        << "expected \"" << resumed << "\"";
    EXPECT_EQ(logs.countStartingWith(LogLevel::Info, kResumed), 1u);

    // A later failure is a new episode: warned of again, and first reopened at once.
    ASSERT_TRUE(s.failTakingAPacket(logs, 2));
    ASSERT_TRUE(loseTheStream());
    EXPECT_TRUE(waitUntil([&s, starts] { return s.client.starts == starts + 1; }, kPassBound));
}

// A selected endpoint that cannot be opened at start is kept: start reports
// false and logs the cause once, in words the user can act on; the capture
// thread tries again at once on the system's notice, otherwise after 1 s,
// then 2 s later and so on; once it opens, samples flow at its rate.
TEST(CaptureRecovery, AnEndpointThatCannotBeOpenedAtStartIsKeptAndOpenedWhenItCan) {
    struct Case {
        const char* name;
        DWORD state;
        HRESULT initialize;
        bool notice; // the system reports the endpoint active; otherwise the back-off finds it
        LogLevel level;
        const char* logged;
    };
    const Case cases[] = {
        {"not present until the system reports it active", DEVICE_STATE_NOTPRESENT, S_OK, true,
         LogLevel::Warn,
         "Audio device is not available (unplugged, disabled or not present); capture starts once it is"},
        {"unplugged, back without a notice", DEVICE_STATE_UNPLUGGED, S_OK, false, LogLevel::Warn,
         "Audio device is not available (unplugged, disabled or not present); capture starts once it is"},
        {"blocked by the privacy settings", DEVICE_STATE_ACTIVE, E_ACCESSDENIED, false, LogLevel::Error,
         "Failed to initialize audio client: -2147024891: microphone access is blocked in Windows' privacy "
         "settings; allow desktop apps to use the microphone (Settings > Privacy & security > Microphone)"},
        {"held by another program in exclusive mode", DEVICE_STATE_ACTIVE, AUDCLNT_E_DEVICE_IN_USE, false,
         LogLevel::Error,
         "Failed to initialize audio client: -2004287478: another program is using the microphone in "
         "exclusive mode; capture starts once it lets go of it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        FailingStream s;
        s.capture.setReopenInterval(1s);
        s.client.rate = 44100;
        s.endpoint.state = c.state;
        s.client.initializeResult = c.initialize;

        EXPECT_FALSE(s.capture.start());
        EXPECT_FALSE(s.capture.isCapturing());
        EXPECT_TRUE(s.capture.isRunning()) << "kept, and waited for";
        EXPECT_EQ(s.capture.streamRate(), 0u);
        EXPECT_EQ(logs.messages(c.level), std::vector<std::string>{c.logged});
        EXPECT_FALSE(s.capture.start()) << "still not open";

        // Attempts 1 s and then 2 s later fail the same way, quietly.
        const int before = s.endpoint.stateReads;
        ASSERT_TRUE(s.clockReadAgain());
        for (const std::chrono::seconds wait : {1s, 2s}) {
            const int attempts = s.endpoint.stateReads;
            s.clock.advance(wait - 1ms);
            std::this_thread::sleep_for(250ms);
            EXPECT_EQ(s.endpoint.stateReads, attempts) << "tried before the back-off had passed";
            s.clock.advance(1ms);
            ASSERT_TRUE(waitUntil([&s, attempts] { return s.endpoint.stateReads > attempts; }, kPassBound));
            ASSERT_TRUE(s.clockReadAgain());
        }
        EXPECT_EQ(s.endpoint.stateReads, before + 2) << "one attempt per back-off step";
        EXPECT_FALSE(s.capture.isCapturing());
        EXPECT_EQ(logs.messages(LogLevel::Warn).size() + logs.messages(LogLevel::Error).size(), 1u)
            << "the cause is logged once";

        // The cause goes away.
        s.client.initializeResult = S_OK;
        s.endpoint.state = DEVICE_STATE_ACTIVE;
        if (c.notice) {
            s.notifications().OnDeviceStateChanged(kId, DEVICE_STATE_ACTIVE);
        } else {
            std::this_thread::sleep_for(250ms);
            EXPECT_FALSE(s.capture.isCapturing()) << "opened before the back-off had passed";
            s.clock.advance(4s);
        }
        ASSERT_TRUE(waitUntil([&s] { return s.capture.isCapturing(); }, kPassBound));
        EXPECT_TRUE(s.capture.start());
        EXPECT_EQ(s.capture.streamRate(), 44100u);
        EXPECT_EQ(s.capture.currentDevice().sampleRate, 44100u)
            << "the selection shows the rate it opened at";
        EXPECT_EQ(logs.count("Audio capture started (output: mono float32)"), 1u);
        s.packets.push(floatPacket({1, 2, 3}));
        EXPECT_TRUE(waitUntil([&s] { return s.delivered == 3; }, kPassBound)) << "samples flow";
    }
}

} // namespace
} // namespace tessun::audio
