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
// When the selected endpoint goes away during capture (a notification, or the
// stream reporting itself invalidated), the capture thread releases the
// stream and reopens the same endpoint once it is active again: at once when
// the system reports it back, and otherwise by trying about once a second.
// Samples then resume to the same callback. While the endpoint is lost,
// isCapturing is false and start reports false. A stream call that keeps
// failing for a second counts as a loss too.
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

    // The object registered for endpoint notifications (null when COM set-up
    // failed); what the system calls when an endpoint goes away.
    IMMNotificationClient* endpointNotifications() const { return notificationClient_.get(); }

    // How long the capture thread waits between two attempts to reopen a lost
    // endpoint (1 s); a notification that the endpoint is back cuts the wait
    // short. Takes effect at the next wait; tests set it.
    void setReopenInterval(std::chrono::milliseconds interval) { reopenInterval_ = interval; }

    // The steady clock of the capture thread's periods (the reopen interval and
    // how long a stream has been failing); empty means the system's steady
    // clock. Set before start; tests set it.
    void setClock(std::function<std::chrono::steady_clock::time_point()> clock) { clock_ = std::move(clock); }

private:
    // Drives the capture against scripted stream objects in the tests.
    friend class CaptureProbe;

    // The step at which opening a stream failed, and its result.
    struct OpenFailure {
        enum class Step {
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

    static AudioDeviceInfo getDeviceInfo(IMMDevice* endpoint);
    void onDeviceLost(const std::wstring& deviceId);
    void onDeviceAvailable(const std::wstring& deviceId);

    // Opens and starts a stream on the endpoint at its mix format. The first
    // open of a start takes the format's rate and logs the format; a reopen
    // after a loss insists on the rate the capture already delivers. On
    // failure nothing of a stream is held.
    std::optional<OpenFailure> openStream(IMMDevice* endpoint, bool firstOpen);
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
    // One attempt of the capture thread to reopen the lost endpoint; true when
    // the stream runs again.
    bool reopenLostEndpoint(bool& reportedRefusal);
    // Waits on the wake-up event (a stop, a loss or a returned endpoint) for
    // at most `timeout`.
    void waitForWakeUp(std::chrono::milliseconds timeout);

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
    // Counts the losses, so that a reopen never clears a loss reported while
    // it was opening the stream.
    std::uint64_t lossCount_ = 0;
    // Set by a notification that the lost endpoint is back.
    std::atomic<bool> reopenRequested_{false};
    std::atomic<std::chrono::milliseconds> reopenInterval_{std::chrono::milliseconds(1000)};
    std::function<std::chrono::steady_clock::time_point()> clock_;
    // When the stream's calls began to fail without a drain going through
    // since; empty while they succeed. The capture thread's (and the owner's
    // while no thread runs).
    std::optional<std::chrono::steady_clock::time_point> failingSince_;
    MonoRing sampleBuffer_; // the most recent second of mono samples
    std::mutex bufferMutex_;
    SampleCallback sampleCallback_;
    std::mutex callbackMutex_;
    std::uint32_t mixSampleRate_ = 0;
    std::uint16_t outputChannels_ = 0;
    std::uint16_t deviceChannels_ = 0;
    SampleFormat sampleFormat_ = SampleFormat::Unknown;
    bool comInitialized_ = false;
    std::vector<float> monoBlock_; // the capture thread's block, reused for every packet
};

} // namespace tessun::audio
