// The capture against a real virtual microphone: Wine's Core Audio over the
// test rig's private PulseAudio server. Audio played into the rig's null sink
// is heard on its mono remapped source ("Tessun Test Mic") and, in stereo, on
// the sink's monitor.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/WASAPIAudioCapture.h"
#include "tests/audio/AudioTestSupport.h"
#include "tests/audio/RigTest.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Wait.h"
#include "tests/support/TempDir.h"

namespace tessun::audio {
namespace {

using common::LogLevel;
using namespace std::chrono_literals;
using test::LogCapture;
using test::waitUntil;

constexpr std::uint32_t kRate = 48000;

// Everything the sample callback was given, and from where.
struct Collector {
    std::mutex mutex;
    std::vector<float> samples;
    std::vector<std::size_t> counts;
    std::vector<std::thread::id> threads;
    std::atomic<std::size_t> calls{0};
    std::atomic<bool> stopped{false};
    std::atomic<std::size_t> callsAfterStop{0};
    std::chrono::milliseconds delay{0};

    SampleCallback callback() {
        return [this](const float* data, std::size_t count) {
            if (stopped) {
                ++callsAfterStop;
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (data) {
                    samples.insert(samples.end(), data, data + count);
                }
                counts.push_back(data ? count : 0);
                threads.push_back(std::this_thread::get_id());
            }
            ++calls;
            if (delay.count() > 0) {
                std::this_thread::sleep_for(delay);
            }
        };
    }
    std::vector<float> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return samples;
    }
    bool waitForCalls(std::size_t n, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (calls < n) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
};

// RMS of the steady middle of the loud part of `samples` (the part above a
// quarter of full scale, less 100 ms at each end); nullopt when it is shorter
// than `minimum` samples.
std::optional<double> steadyRms(const std::vector<float>& samples, std::size_t minimum) {
    const auto loud = [](float x) { return std::fabs(x) > 0.25f; };
    const auto first = std::find_if(samples.begin(), samples.end(), loud);
    const auto last = std::find_if(samples.rbegin(), samples.rend(), loud);
    if (first == samples.end()) {
        return std::nullopt;
    }
    const std::ptrdiff_t begin = (first - samples.begin()) + kRate / 10;
    const std::ptrdiff_t end = (samples.rend() - last) - kRate / 10;
    if (end - begin < static_cast<std::ptrdiff_t>(minimum)) {
        return std::nullopt;
    }
    double sum = 0.0;
    for (std::ptrdiff_t i = begin; i < end; ++i) {
        sum +=
            static_cast<double>(samples[static_cast<std::size_t>(i)]) * samples[static_cast<std::size_t>(i)];
    }
    return std::sqrt(sum / static_cast<double>(end - begin));
}

class CaptureRig : public test::RigTest {
protected:
    static std::optional<AudioDeviceInfo> find(const std::vector<AudioDeviceInfo>& devices,
                                               const std::wstring& name) {
        for (const AudioDeviceInfo& device : devices) {
            if (device.name == name) {
                return device;
            }
        }
        return std::nullopt;
    }

    std::wstring monitorName() const { return L"Monitor of Tessun Test Sink"; }

    // Plays `seconds` of a 440 Hz sine at half of full scale (-6 dBFS) in
    // both channels into the rig's sink and waits until it has played out.
    void playSine(double seconds) {
        std::vector<float> samples(static_cast<std::size_t>(seconds * kRate));
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const double phase = 2.0 * 3.14159265358979323846 * 440.0 * static_cast<double>(i) / kRate;
            samples[i] = static_cast<float>(0.5 * std::sin(phase));
        }
        playMono(samples, kRate, folder.path() / L"sine.wav");
        std::this_thread::sleep_for(150ms); // the last packets on their way
    }

    // A source of the test's own, which the test takes away as a user
    // unplugs a headset. Added before this process first lists the
    // endpoints, so that it is listed.
    struct OwnSource {
        std::string name;
        std::string description;
        int module = -1;
    };
    OwnSource addOwnSource(const std::string& name, const std::string& description) {
        const std::string pid = std::to_string(GetCurrentProcessId());
        OwnSource source{name + "_" + pid, description + " " + pid};
        source.module = addSource(source.description, source.name);
        return source;
    }

    // Starts `capture` on the endpoint whose name holds `pattern`, its samples
    // going to `collector`, and returns once packets arrive.
    void startHearing(WASAPIAudioCapture& capture, Collector& collector, const std::wstring& pattern) {
        capture.setSampleCallback(collector.callback());
        ASSERT_TRUE(capture.selectDeviceByPattern(pattern));
        ASSERT_TRUE(capture.start());
        ASSERT_TRUE(collector.waitForCalls(5, 3s)) << "no packets from the microphone";
    }

    // Takes the source away and waits until `capture` has noticed the loss.
    void unplug(OwnSource& source, const WASAPIAudioCapture& capture) {
        ASSERT_TRUE(removeSource(source.module));
        source.module = -1;
        ASSERT_TRUE(waitUntil([&] { return !capture.isCapturing(); }, 3s)) << "the loss was not noticed";
    }

    tessun::test::TempDir folder{"tessun-audio"};
};

TEST_F(CaptureRig, EnumerationFindsTheVirtualMicrophone) {
    WASAPIAudioCapture capture;
    const std::vector<AudioDeviceInfo> devices = capture.enumerateDevices();
    const auto mic = find(devices, rig->mic);
    ASSERT_TRUE(mic) << "no endpoint named after the rig's microphone";
    EXPECT_FALSE(mic->id.empty());
    EXPECT_EQ(mic->sampleRate, kRate);
    EXPECT_EQ(mic->channels, 1u);
    EXPECT_EQ(mic->bitsPerSample, 32u);
    const auto monitor = find(devices, monitorName());
    ASSERT_TRUE(monitor);
    EXPECT_EQ(monitor->channels, 2u);

    std::size_t defaults = 0;
    for (const AudioDeviceInfo& device : devices) {
        EXPECT_FALSE(device.id.empty());
        defaults += device.isDefault ? 1 : 0;
        for (const AudioDeviceInfo& other : devices) {
            if (&other != &device) {
                EXPECT_NE(other.id, device.id);
            }
        }
    }
    EXPECT_EQ(defaults, 1u) << "exactly one endpoint is the console default";
}

TEST_F(CaptureRig, SelectionByPatternAndById) {
    LogCapture logs;
    WASAPIAudioCapture capture;
    EXPECT_EQ(capture.currentDevice().sampleRate, 0u);
    const std::vector<AudioDeviceInfo> devices = capture.enumerateDevices();
    const auto mic = find(devices, rig->mic);
    const auto monitor = find(devices, monitorName());
    ASSERT_TRUE(mic && monitor);

    // An empty pattern matches the first listed endpoint.
    ASSERT_TRUE(capture.selectDeviceByPattern(L""));
    EXPECT_EQ(capture.currentDevice().id, devices.front().id);
    logs.clear();

    // A part of the name selects; the selection is described in full.
    ASSERT_TRUE(capture.selectDeviceByPattern(L"Test Mic"));
    AudioDeviceInfo current = capture.currentDevice();
    EXPECT_EQ(current.id, mic->id);
    EXPECT_EQ(current.name, mic->name);
    EXPECT_EQ(current.sampleRate, kRate);
    EXPECT_EQ(current.channels, 1u);
    EXPECT_FALSE(current.isDefault);
    EXPECT_EQ(logs.countStartingWith(LogLevel::Info, "Selected audio device: Tessun Test Mic"), 1u);

    // Letter case matters.
    logs.clear();
    EXPECT_FALSE(capture.selectDeviceByPattern(L"tessun test mic"));
    EXPECT_EQ(logs.countStartingWith(LogLevel::Warn, "No device found matching pattern"), 1u);
    EXPECT_EQ(capture.currentDevice().id, mic->id);

    ASSERT_TRUE(capture.selectDevice(monitor->id));
    EXPECT_EQ(capture.currentDevice().channels, 2u);

    // An identifier the system does not know: logged with a negative HRESULT,
    // the stream stopped, the previous selection kept.
    ASSERT_TRUE(capture.start());
    ASSERT_TRUE(capture.isCapturing());
    logs.clear();
    EXPECT_FALSE(capture.selectDevice(L"{0.0.1.00000000}.{00000000-0000-0000-0000-000000000000}"));
    EXPECT_FALSE(capture.isCapturing());
    EXPECT_EQ(logs.countStartingWith(LogLevel::Error, "Failed to get device: -"), 1u);
    EXPECT_EQ(capture.currentDevice().id, monitor->id);
    EXPECT_TRUE(capture.start()) << "the previous selection still works";
}

TEST_F(CaptureRig, StartStopAndRestart) {
    LogCapture logs;
    Collector collector;
    WASAPIAudioCapture capture;
    capture.setSampleCallback(collector.callback());
    ASSERT_TRUE(capture.selectDeviceByPattern(rig->mic));
    EXPECT_EQ(capture.channelCount(), 0u);

    logs.clear();
    ASSERT_TRUE(capture.start());
    EXPECT_TRUE(capture.isCapturing());
    EXPECT_EQ(logs.countStartingWith(LogLevel::Info, "Audio format: 48000 Hz, 1 channels, 32 bits"), 1u);
    EXPECT_EQ(logs.countStartingWith(LogLevel::Info, "Audio capture started (output: mono float32)"), 1u);
    EXPECT_EQ(capture.sampleRate(), kRate);
    EXPECT_EQ(capture.channelCount(), 1u);

    logs.clear();
    EXPECT_TRUE(capture.start()) << "a second start while capturing succeeds";
    EXPECT_TRUE(logs.records().empty()) << "and logs nothing";

    ASSERT_TRUE(collector.waitForCalls(5, 3s)) << "no packets from the microphone";
    capture.stop();
    EXPECT_FALSE(capture.isCapturing());
    EXPECT_EQ(logs.countStartingWith(LogLevel::Info, "Audio capture stopped"), 1u);
    logs.clear();
    capture.stop();
    EXPECT_TRUE(logs.records().empty());
    EXPECT_EQ(capture.sampleRate(), kRate) << "the rate outlives the stream";

    const std::size_t before = collector.calls;
    ASSERT_TRUE(capture.start());
    ASSERT_TRUE(collector.waitForCalls(before + 5, 3s)) << "no packets after the restart";
    capture.stop();
}

TEST_F(CaptureRig, SineArrivesWithItsLevelAndSilenceAsSilence) {
    Collector collector;
    WASAPIAudioCapture capture;
    capture.setSampleCallback(collector.callback());
    ASSERT_TRUE(capture.selectDeviceByPattern(rig->mic));
    ASSERT_TRUE(capture.start());

    ASSERT_TRUE(collector.waitForCalls(20, 3s));
    const std::vector<float> quiet = collector.snapshot();
    ASSERT_GE(quiet.size(), 20u * 480u);
    float loudest = 0.0f;
    for (const float x : quiet) {
        loudest = std::max(loudest, std::fabs(x));
    }
    EXPECT_LT(loudest, 1e-4f) << "nothing played: the microphone is silent";

    playSine(1.0);
    capture.stop();
    const std::optional<double> rms = steadyRms(collector.snapshot(), kRate / 2);
    ASSERT_TRUE(rms) << "the sine did not arrive";
    EXPECT_NEAR(*rms, 0.5 / std::sqrt(2.0), 0.01) << "a -6 dBFS sine has an RMS of about 0.354";
}

// The sink's monitor is a stereo endpoint: blocks carry one sample per frame,
// the two channels averaged, and the ring holds the newest second.
TEST_F(CaptureRig, StereoPacketsBecomeMonoBlocksAndFillTheRing) {
    Collector collector;
    WASAPIAudioCapture capture;
    capture.setSampleCallback(collector.callback());
    ASSERT_TRUE(capture.selectDeviceByPattern(monitorName()));
    ASSERT_TRUE(capture.start());
    EXPECT_EQ(capture.channelCount(), 1u);
    ASSERT_TRUE(collector.waitForCalls(5, 3s));

    playSine(1.3);
    capture.stop();

    std::vector<float> ring;
    ASSERT_TRUE(capture.takeBufferedSamples(ring));
    std::vector<float> second = {7.0f};
    EXPECT_FALSE(capture.takeBufferedSamples(second));
    EXPECT_EQ(second, std::vector<float>{7.0f});

    std::lock_guard<std::mutex> lock(collector.mutex);
    ASSERT_GT(collector.samples.size(), kRate);
    ASSERT_EQ(ring.size(), kRate) << "the ring keeps exactly one second";
    EXPECT_TRUE(std::equal(ring.begin(), ring.end(), collector.samples.end() - kRate))
        << "the ring holds the newest samples in capture order";
    for (const std::size_t count : collector.counts) {
        ASSERT_EQ(count, 480u) << "one mono sample per frame of a 10 ms packet";
    }
    for (const std::thread::id id : collector.threads) {
        ASSERT_NE(id, std::this_thread::get_id()) << "the callback runs on the capture thread";
    }
    const std::optional<double> rms = steadyRms(collector.samples, kRate / 2);
    ASSERT_TRUE(rms);
    EXPECT_NEAR(*rms, 0.5 / std::sqrt(2.0), 0.01);
}

TEST_F(CaptureRig, PacketsFillTheRingWithoutACallback) {
    WASAPIAudioCapture capture;
    ASSERT_TRUE(capture.selectDeviceByPattern(rig->mic));
    ASSERT_TRUE(capture.start());
    std::vector<float> ring;
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (!capture.takeBufferedSamples(ring) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    capture.stop();
    EXPECT_GT(ring.size(), 0u) << "no packets reached the ring";
    EXPECT_LE(ring.size(), kRate);
}

TEST_F(CaptureRig, StopJoinsTheThreadAndNoCallbackFollows) {
    Collector collector;
    collector.delay = 3ms; // widen the window in which a stop meets a running callback
    WASAPIAudioCapture capture;
    capture.setSampleCallback(collector.callback());
    ASSERT_TRUE(capture.selectDeviceByPattern(rig->mic));
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(capture.start());
        ASSERT_TRUE(collector.waitForCalls(collector.calls + 3, 3s));
        capture.stop();
        collector.stopped = true;
        const std::size_t atStop = collector.calls;
        std::this_thread::sleep_for(250ms);
        EXPECT_EQ(collector.calls, atStop);
        EXPECT_EQ(collector.callsAfterStop, 0u) << "round " << round;
        collector.stopped = false;
    }
}

// Removing the source from the server invalidates the stream without any
// notification: the capture notices it through the stream's calls, and reopens
// the endpoint by its attempts (at once, then 1 s and 2 s later...) once the
// source is back.
TEST_F(CaptureRig, LostEndpointResumesWhenItReturns) {
    OwnSource source = addOwnSource("tessun_loss_mic", "Tessun Loss Mic");
    ASSERT_GE(source.module, 0) << "could not add a source to the rig";

    LogCapture logs;
    Collector collector;
    WASAPIAudioCapture capture;
    ASSERT_NO_FATAL_FAILURE(startHearing(capture, collector, test::widen(source.description)));
    const std::wstring id = capture.currentDevice().id;

    ASSERT_NO_FATAL_FAILURE(unplug(source, capture));
    // The flag is set before the warning is written: give the capture thread
    // its moment to log it.
    ASSERT_TRUE(waitUntil(
        [&] {
            return logs.countStartingWith(LogLevel::Warn, "Audio device invalidated during capture") == 1;
        },
        3s));
    std::this_thread::sleep_for(150ms);
    const std::size_t afterLoss = collector.calls;

    logs.clear();
    EXPECT_FALSE(capture.start()) << "start refuses while the endpoint is lost";
    EXPECT_EQ(logs.countStartingWith(LogLevel::Error, "Device has been disconnected"), 1u);
    EXPECT_FALSE(capture.isCapturing());
    std::this_thread::sleep_for(1500ms); // at least one attempt to reopen it fails meanwhile
    EXPECT_EQ(collector.calls, afterLoss) << "no samples while the endpoint is gone";
    EXPECT_FALSE(capture.isCapturing());

    // The headset comes back: the same source on the server again.
    source.module = addSource(source.description, source.name);
    ASSERT_GE(source.module, 0);
    const auto returned = std::chrono::steady_clock::now();
    const auto since = [returned] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                     returned)
            .count();
    };
    // The back-off's next attempt (3 s after the loss) reopens it.
    ASSERT_TRUE(waitUntil([&] { return capture.isCapturing(); }, 2500ms)) << "the endpoint was not reopened";
    const long long reopened = since();
    // The new stream's first packet comes about 2 s after its start under
    // Wine, as on any first start.
    ASSERT_TRUE(collector.waitForCalls(afterLoss + 1, 4s)) << "samples did not resume";
    std::printf("after the microphone returned: reopened in %lld ms, first samples after %lld ms\n", reopened,
                since());
    EXPECT_TRUE(capture.isCapturing());
    EXPECT_EQ(capture.currentDevice().id, id);
    logs.clear();
    EXPECT_TRUE(capture.start());
    EXPECT_TRUE(logs.records().empty());

    // What the microphone hears reaches the same callback again.
    const std::size_t resumedAt = collector.snapshot().size();
    playSine(1.0);
    // Once samples have flowed for a few seconds after the reopen, the
    // episode ends with one line that counts the reopens.
    EXPECT_TRUE(waitUntil(
        [&] { return logs.count("Audio device reconnected; capture resumed after 1 reopen") == 1; }, 6s));
    capture.stop();
    const std::vector<float> all = collector.snapshot();
    const std::optional<double> rms =
        steadyRms(std::vector<float>(all.begin() + resumedAt, all.end()), kRate / 2);
    ASSERT_TRUE(rms) << "the sine did not arrive after the return";
    EXPECT_NEAR(*rms, 0.5 / std::sqrt(2.0), 0.01);
    EXPECT_TRUE(logs.messages(LogLevel::Warn).empty()) << "the loss was warned of once, before";
}

// Stopped while its endpoint is lost, the capture stays lost: a new selection
// is needed before it starts again.
TEST_F(CaptureRig, StoppedWhileLostStaysRefusedUntilANewSelection) {
    OwnSource source = addOwnSource("tessun_gone_mic", "Tessun Gone Mic");
    ASSERT_GE(source.module, 0) << "could not add a source to the rig";

    LogCapture logs;
    Collector collector;
    WASAPIAudioCapture capture;
    ASSERT_NO_FATAL_FAILURE(startHearing(capture, collector, test::widen(source.description)));
    const std::wstring lostId = capture.currentDevice().id;
    ASSERT_NO_FATAL_FAILURE(unplug(source, capture));

    logs.clear();
    const auto before = std::chrono::steady_clock::now();
    capture.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s) << "stop does not wait for the next attempt";
    EXPECT_EQ(logs.countStartingWith(LogLevel::Info, "Audio capture stopped"), 1u);
    logs.clear();
    EXPECT_FALSE(capture.start());
    EXPECT_EQ(logs.countStartingWith(LogLevel::Error, "Device has been disconnected"), 1u);
    EXPECT_FALSE(capture.start()) << "refused until a new selection";

    ASSERT_TRUE(capture.selectDeviceByPattern(rig->mic));
    EXPECT_NE(capture.currentDevice().id, lostId);
    const std::size_t before2 = collector.calls;
    ASSERT_TRUE(capture.start());
    EXPECT_TRUE(collector.waitForCalls(before2 + 5, 3s)) << "capture resumes on the new selection";
    capture.stop();
}

// The system reports removals through the registered notification object; only
// the selected endpoint counts, and a state of not present (a removed USB
// device) is a loss like unplugged. This endpoint is in fact still there, so
// the capture reopens it at once.
TEST_F(CaptureRig, NotificationOfTheSelectedEndpointMarksItLostUntilItIsReopened) {
    LogCapture logs;
    Collector collector;
    WASAPIAudioCapture capture;
    capture.setSampleCallback(collector.callback());
    ASSERT_TRUE(capture.selectDeviceByPattern(rig->mic));
    const std::wstring selected = capture.currentDevice().id;
    IMMNotificationClient* notifications = capture.endpointNotifications();
    ASSERT_NE(notifications, nullptr);
    ASSERT_TRUE(capture.start());
    ASSERT_TRUE(collector.waitForCalls(3, 3s));

    logs.clear();
    notifications->OnDeviceRemoved(L"{0.0.1.00000000}.{another-endpoint}");
    notifications->OnDeviceStateChanged(L"{0.0.1.00000000}.{another-endpoint}", DEVICE_STATE_UNPLUGGED);
    notifications->OnDeviceStateChanged(L"{0.0.1.00000000}.{another-endpoint}", DEVICE_STATE_NOTPRESENT);
    EXPECT_TRUE(capture.isCapturing());
    EXPECT_TRUE(logs.records().empty());

    notifications->OnDeviceStateChanged(selected.c_str(), DEVICE_STATE_NOTPRESENT);
    EXPECT_EQ(logs.countStartingWith(LogLevel::Warn, "Audio device disconnected"), 1u);
    ASSERT_TRUE(waitUntil([&] { return capture.isCapturing(); }, 3s)) << "not reopened";
    const std::size_t afterReopen = collector.calls;
    EXPECT_TRUE(collector.waitForCalls(afterReopen + 5, 3s)) << "samples go on after the reopen";
    capture.stop();
}

// Code loaded into the process (an overlay, an input method) may have put the
// thread into a single-threaded apartment before the capture is made there:
// the capture goes on in that apartment, lists the microphone and hears it.
TEST_F(CaptureRig, ACaptureMadeInASingleThreadedApartmentListsAndCaptures) {
    LogCapture logs;
    Collector collector;
    std::thread owner([&] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        {
            WASAPIAudioCapture capture;
            ASSERT_TRUE(find(capture.enumerateDevices(), rig->mic)) << "the virtual microphone is not listed";
            capture.setSampleCallback(collector.callback());
            ASSERT_TRUE(capture.selectDeviceByPattern(rig->mic));
            ASSERT_TRUE(capture.start());
            EXPECT_TRUE(collector.waitForCalls(5, 3s)) << "no packets from the microphone";
            playSine(1.0);
            capture.stop();
        }
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE)
            << "the apartment is left as it was";
        CoUninitialize();
        CoUninitialize();
    });
    owner.join();
    EXPECT_TRUE(logs.messages(LogLevel::Error).empty());
    const std::optional<double> rms = steadyRms(collector.snapshot(), kRate / 2);
    ASSERT_TRUE(rms) << "the sine did not arrive";
    EXPECT_NEAR(*rms, 0.5 / std::sqrt(2.0), 0.01);
}

} // namespace
} // namespace tessun::audio
