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
    IMMNotificationClient* endpointNotifications() const { return notificationClient.get(); }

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

    ComRef<IMMDeviceEnumerator> enumerator;
    ComRef<IMMDevice> device;
    ComRef<IAudioClient> audioClient;
    ComRef<IAudioCaptureClient> captureClient;
    ComRef<DeviceNotificationClient> notificationClient;
    AudioDeviceInfo selectedDevice;
    // Guards selectedDevice between its replacement on the owner's thread and
    // the comparison on the notification thread.
    mutable std::mutex selectionMutex;
    UniqueHandle captureEvent;
    std::thread captureThread;
    std::atomic<bool> running{false};
    std::atomic<bool> deviceLost{false};
    MonoRing sampleBuffer; // the most recent second of mono samples
    std::mutex bufferMutex;
    SampleCallback sampleCallback;
    std::mutex callbackMutex;
    std::uint32_t mixSampleRate = 0;
    std::uint16_t outputChannels = 0;
    std::uint16_t deviceChannels = 0;
    SampleFormat sampleFormat = SampleFormat::Unknown;
    bool comInitialized = false;
    std::vector<float> monoBlock; // the capture thread's block, reused for every packet
};

} // namespace tessun::audio
