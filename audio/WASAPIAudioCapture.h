// Microphone capture through the Windows multimedia device interfaces and a
// shared-mode, event-driven WASAPI stream at the endpoint's mix format.
#pragma once

#include <windows.h>

#include <audioclient.h>
#include <mmdeviceapi.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/AudioCapture.h"
#include "audio/DeviceNotificationClient.h"
#include "audio/MonoRing.h"
#include "audio/SampleConversion.h"
#include "common/LogInterfaces.h"
#include "common/win/ComRef.h"
#include "common/win/UniqueHandle.h"

namespace tessun::audio {

// A device name for the log: each UTF-16 code unit becomes one byte holding
// its low seven bits (no UTF-8 conversion).
std::string deviceNameNarrow(const std::wstring& name);

// Construct, use and destroy on one thread (construction joins it to the
// multithreaded COM apartment, or goes on in the apartment the thread is
// already in; destruction leaves only an apartment it joined). The sample
// callback runs on the capture thread; endpoint notifications on a system
// thread.
//
// The selected endpoint is kept whatever happens to it. When its stream cannot
// be opened at start, or it goes away during capture (a notification, the
// stream reporting itself invalidated, or a stream call that keeps failing for
// a second), the capture thread opens it again once it can: at once when the
// system reports it available, and otherwise by attempts 1 s apart, doubling
// to 30 s. A loss is first tried again at once (an engine restart leaves the
// endpoint active); a failure that comes back within a few seconds of a reopen
// waits for the back-off. Samples then go to the same callback. Meanwhile
// isCapturing is false. Each cause is logged once per episode, which ends when
// samples flow again for good (or at a new selection); an episode that took
// reopens ends with one line that counts them.
class WASAPIAudioCapture final : public IAudioCapture {
public:
    WASAPIAudioCapture();
    ~WASAPIAudioCapture() override;
    WASAPIAudioCapture(const WASAPIAudioCapture&) = delete;
    WASAPIAudioCapture& operator=(const WASAPIAudioCapture&) = delete;
    WASAPIAudioCapture(WASAPIAudioCapture&&) = delete;
    WASAPIAudioCapture& operator=(WASAPIAudioCapture&&) = delete;

    std::vector<AudioDeviceInfo> enumerateDevices() override;
    bool selectDeviceByPattern(const std::wstring& pattern) override;
    bool selectDevice(const std::wstring& deviceId) override;

    bool start() override;
    bool resume() override;
    void stop() override;
    bool isCapturing() const override;
    bool isRunning() const override;
    bool takeBufferedSamples(std::vector<float>& samples) override;

    AudioDeviceInfo currentDevice() const override;
    void setSampleCallback(SampleCallback callback) override;
    std::uint32_t sampleRate() const override;
    std::uint16_t channelCount() const override;
    std::uint32_t streamRate() const override;
    std::uint64_t endpointArrivals() const override;

    // The object registered for endpoint notifications (null when COM set-up
    // failed); what the system calls when an endpoint goes away.
    IMMNotificationClient* endpointNotifications() const { return notificationClient_.get(); }

    // How long the capture thread waits after its first failed attempt to open
    // a waiting endpoint (1 s); each further wait is twice as long, up to 30 s
    // (or this interval, when longer). A notification that the endpoint is
    // available cuts the wait short. Takes effect at the next wait; tests set it.
    void setReopenInterval(std::chrono::milliseconds interval) { reopenInterval_ = interval; }

    // The steady clock of the capture thread's periods (the attempts' back-off,
    // how long a stream has been failing, how long a reopened stream must run
    // to count as recovered); empty means the system's steady clock. Set before
    // start; tests set it.
    void setClock(std::function<std::chrono::steady_clock::time_point()> clock) { clock_ = std::move(clock); }

private:
    // Drives the capture against scripted stream objects in the tests.
    friend class CaptureProbe;

    // The step at which opening a stream failed, and its result.
    struct OpenFailure {
        enum class Step {
            NotActive, // the endpoint is unplugged, disabled or not present
            Activate,
            MixFormat,
            UnsupportedFormat,
            RateChanged, // on reopening: the endpoint came back at another rate
            Initialize,
            CreateEvent,
            SetEventHandle,
            GetService,
            Start,
        };
        Step step;
        HRESULT result = S_OK;
        std::uint32_t rate = 0; // the mix format's rate, for RateChanged
    };
    // How a stream is opened: by start (takes the mix format's rate and logs
    // the format), by the capture thread for a selection that has not opened
    // yet (takes the rate), or again after a loss (insists on the rate the
    // callback's blocks already come at).
    enum class OpenKind { Start, First, Reopen };

    static AudioDeviceInfo getDeviceInfo(IMMDevice* endpoint);
    void onDeviceLost(const std::wstring& deviceId);
    void onDeviceAvailable(const std::wstring& deviceId);

    // Opens and starts a stream on the selected endpoint at its mix format,
    // once the endpoint reports itself active. On failure nothing of a stream
    // is held.
    std::optional<OpenFailure> openStream(OpenKind kind);
    // A stream has opened for the selection: its rate becomes the stream rate,
    // and the selected record takes the format it opened at.
    void noteFirstOpen();
    // Stops and releases the stream objects that are held.
    void releaseStream();
    // Runs the capture thread; false, with nothing of a stream held, when no
    // thread could be made.
    bool startCaptureThread();
    // False, with the ERROR line that start gives, while the endpoint is lost.
    bool checkNotLost() const;
    void captureThreadMain();
    void processAvailablePackets();
    // A failing stream call: an invalidated endpoint counts as lost at once,
    // any other failure once the stream has failed for a second without a
    // drain that went through.
    void noteStreamFailure(HRESULT result);
    std::chrono::steady_clock::time_point now() const;
    // Marks the endpoint lost (once per loss); true when it was not lost yet.
    bool markLost();
    // One attempt of the capture thread to open the endpoint that it waits
    // for (lost, or not opened yet); true when the stream runs.
    bool openWaitingEndpoint();
    // The next attempt after the back-off, which then doubles (to 30 s).
    void backOff();
    // Waits on the wake-up event (a stop, a loss or a returned endpoint) for
    // at most `timeout`.
    void waitForWakeUp(std::chrono::milliseconds timeout);

    // Logs `message` at `level` unless this episode has logged it already,
    // and counts the episode as begun; true when it was logged.
    // reportLocked: with selectionMutex_ held.
    bool report(common::LogLevel level, const std::string& message);
    bool reportLocked(common::LogLevel level, const std::string& message);
    // Why the stream could not be opened, in words a user can act on.
    void reportOpenFailure(const OpenFailure& failure, OpenKind kind);
    // A drain went through: ends the episode once samples have flowed long
    // enough after its last (re)open.
    void noteDrainThrough();

    common::ComRef<IMMDeviceEnumerator> enumerator_;
    common::ComRef<IMMDevice> device_;
    common::ComRef<IAudioClient> audioClient_;
    common::ComRef<IAudioCaptureClient> captureClient_;
    common::ComRef<DeviceNotificationClient> notificationClient_;
    AudioDeviceInfo selectedDevice_;
    // Guards selectedDevice_ between its replacement on the owner's thread and
    // the comparison on the notification thread, and every change of
    // deviceLost_ and lossCount_.
    mutable std::mutex selectionMutex_;
    common::UniqueHandle captureEvent_;
    // Wakes the capture thread for a stop, a loss or a returned endpoint.
    // Lives as long as the capture, so that any thread may signal it.
    common::UniqueHandle wakeEvent_;
    std::thread captureThread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> deviceLost_{false};
    // Started, but the selection's stream could not be opened yet: the capture
    // thread opens it when it can.
    std::atomic<bool> openPending_{false};
    // Counts the losses, so that an opening never clears a loss reported while
    // it was opening the stream.
    std::uint64_t lossCount_ = 0;
    // Set by a notification that the endpoint waited for is available.
    std::atomic<bool> reopenRequested_{false};
    std::atomic<std::chrono::milliseconds> reopenInterval_{std::chrono::milliseconds(1000)};
    std::function<std::chrono::steady_clock::time_point()> clock_;
    // Endpoints the system reported added or active.
    std::atomic<std::uint64_t> endpointArrivals_{0};
    // The rate of the stream this selection opened; 0 until one has.
    std::atomic<std::uint32_t> streamRate_{0};

    // The episode of trouble under way: what it logged (guarded by
    // selectionMutex_), whether one is under way, and the capture thread's
    // record of it (the owner's while no thread runs).
    std::vector<std::string> reportedCauses_;
    std::atomic<bool> troubled_{false};
    int reopens_ = 0;                                               // reopens after losses
    std::optional<std::chrono::steady_clock::time_point> openedAt_; // its latest opening
    bool deliveredSinceTrouble_ = false; // a packet reached the callback since the stream failed or opened
    // The back-off of the attempts to open a waiting endpoint.
    int retries_ = 0;
    std::chrono::steady_clock::time_point nextAttempt_{};

    // When the stream's calls began to fail without a drain going through
    // since; empty while they succeed. The capture thread's (and the owner's
    // while no thread runs).
    std::optional<std::chrono::steady_clock::time_point> failingSince_;
    MonoRing sampleBuffer_; // the most recent second of mono samples
    std::mutex bufferMutex_;
    SampleCallback sampleCallback_;
    std::mutex callbackMutex_;
    // Written by an opening (on the capture thread for a waiting endpoint),
    // read by the owner's queries.
    std::atomic<std::uint32_t> mixSampleRate_{0};
    std::atomic<std::uint16_t> outputChannels_{0};
    std::uint16_t deviceChannels_ = 0;
    SampleFormat sampleFormat_ = SampleFormat::Unknown;
    bool comInitialized_ = false;
    std::vector<float> monoBlock_; // the capture thread's block, reused for every packet
};

} // namespace tessun::audio
