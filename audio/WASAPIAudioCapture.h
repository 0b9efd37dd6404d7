// Microphone capture through the Windows multimedia device interfaces and a
// shared-mode, event-driven WASAPI stream at the endpoint's mix format.
#pragma once

#include <windows.h>

#include <audioclient.h>
#include <mmdeviceapi.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/AudioCapture.h"
#include "audio/ComRef.h"
#include "audio/DeviceNotificationClient.h"
#include "audio/MonoRing.h"
#include "audio/SampleConversion.h"

namespace tessun::audio {

// A device name for the log: each UTF-16 code unit becomes one byte holding
// its low seven bits (no UTF-8 conversion).
std::string deviceNameNarrow(const std::wstring& name);

// Construct, use and destroy on one thread (construction joins it to the
// multithreaded COM apartment, destruction leaves it). The sample callback
// runs on the capture thread; endpoint notifications on a system thread.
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
    void stop() override;
    bool isCapturing() const override;
    bool takeBufferedSamples(std::vector<float>& samples) override;

    AudioDeviceInfo currentDevice() const override;
    void setSampleCallback(SampleCallback callback) override;
    std::uint32_t sampleRate() const override;
    std::uint16_t channelCount() const override;

    // The object registered for endpoint notifications (null when COM set-up
    // failed); what the system calls when an endpoint goes away.
    IMMNotificationClient* endpointNotifications() const { return notificationClient_.get(); }

private:
    // Drives the packet drain against scripted stream objects in the tests.
    friend class CaptureDrainProbe;

    static AudioDeviceInfo getDeviceInfo(IMMDevice* endpoint);
    void onDeviceLost(const std::wstring& deviceId);

    // Releases everything a failed start had opened.
    void abandonStream();
    void captureThreadMain();
    void processAvailablePackets();
    // A failing stream call: an invalidated endpoint counts as lost.
    void noteStreamFailure(HRESULT result);

    ComRef<IMMDeviceEnumerator> enumerator_;
    ComRef<IMMDevice> device_;
    ComRef<IAudioClient> audioClient_;
    ComRef<IAudioCaptureClient> captureClient_;
    ComRef<DeviceNotificationClient> notificationClient_;
    AudioDeviceInfo selectedDevice_;
    // Guards selectedDevice_ between its replacement on the owner's thread and
    // the comparison on the notification thread.
    mutable std::mutex selectionMutex_;
    UniqueHandle captureEvent_;
    std::thread captureThread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> deviceLost_{false};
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
