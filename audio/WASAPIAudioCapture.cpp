#include "audio/WASAPIAudioCapture.h"

// The property key's definition lives in no import library: define it here.
#include <initguid.h>
#include <functiondiscoverykeys_devpkey.h>

#include <cstdint>
#include <exception>
#include <system_error>
#include <utility>

#include "audio/WaveFormat.h"
#include "common/Log.h"

namespace tessun::audio {

using common::logError;
using common::logInfo;
using common::logWarn;

namespace {

// The stream's buffer: one second, in 100-nanosecond units.
constexpr REFERENCE_TIME kStreamBufferDuration = 10'000'000;
// How long the capture thread waits for the engine's signal at a time.
constexpr DWORD kWaitTimeoutMs = 100;

// HRESULTs are logged as signed decimal numbers.
std::int32_t code(HRESULT result) {
    return static_cast<std::int32_t>(result);
}

} // namespace

std::string deviceNameNarrow(const std::wstring& name) {
    std::string narrow;
    narrow.reserve(name.size());
    for (const wchar_t unit : name) {
        narrow.push_back(static_cast<char>(static_cast<std::uint16_t>(unit) & 0x7F));
    }
    return narrow;
}

std::unique_ptr<IAudioCapture> createAudioCapture() {
    return std::make_unique<WASAPIAudioCapture>();
}

WASAPIAudioCapture::WASAPIAudioCapture() {
    const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    comInitialized_ = SUCCEEDED(init);
    if (!comInitialized_) {
        return;
    }
    const HRESULT created = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                             __uuidof(IMMDeviceEnumerator), enumerator_.putVoid());
    if (FAILED(created)) {
        enumerator_.reset();
        logError("Failed to create device enumerator: ", code(created));
        return;
    }
    try {
        notificationClient_ = ComRef<DeviceNotificationClient>(
            new DeviceNotificationClient([this](const std::wstring& id) { onDeviceLost(id); }));
    } catch (const std::exception&) {
        return; // without notifications a loss still shows through the stream
    }
    // A failed registration leaves loss detection to the stream.
    enumerator_->RegisterEndpointNotificationCallback(notificationClient_.get());
}

WASAPIAudioCapture::~WASAPIAudioCapture() {
    stop();
    if (enumerator_ && notificationClient_) {
        enumerator_->UnregisterEndpointNotificationCallback(notificationClient_.get());
        notificationClient_.reset();
    }
    enumerator_.reset();
    device_.reset();
    if (comInitialized_) {
        CoUninitialize();
    }
}

AudioDeviceInfo WASAPIAudioCapture::getDeviceInfo(IMMDevice* endpoint) {
    AudioDeviceInfo info;
    if (!endpoint) {
        return info;
    }
    CoTaskMem<WCHAR> id;
    if (SUCCEEDED(endpoint->GetId(id.put())) && id) {
        info.id = id.get();
    }
    ComRef<IPropertyStore> properties;
    if (SUCCEEDED(endpoint->OpenPropertyStore(STGM_READ, properties.put())) && properties) {
        PropVariant name;
        if (SUCCEEDED(properties->GetValue(PKEY_Device_FriendlyName, name.get())) &&
            (*name).vt == VT_LPWSTR && (*name).pwszVal) {
            info.name = (*name).pwszVal;
        }
    }
    ComRef<IAudioClient> client;
    if (SUCCEEDED(endpoint->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client.putVoid())) &&
        client) {
        CoTaskMem<WAVEFORMATEX> format;
        if (SUCCEEDED(client->GetMixFormat(format.put())) && format) {
            info.sampleRate = format->nSamplesPerSec;
            info.channels = format->nChannels;
            info.bitsPerSample = format->wBitsPerSample;
        }
    }
    return info;
}

std::vector<AudioDeviceInfo> WASAPIAudioCapture::enumerateDevices() {
    std::vector<AudioDeviceInfo> devices;
    if (!enumerator_) {
        return devices;
    }
    ComRef<IMMDeviceCollection> collection;
    if (FAILED(enumerator_->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, collection.put())) ||
        !collection) {
        return devices;
    }
    UINT count = 0;
    if (FAILED(collection->GetCount(&count))) {
        count = 0;
    }
    std::wstring defaultId;
    ComRef<IMMDevice> defaultEndpoint;
    if (SUCCEEDED(enumerator_->GetDefaultAudioEndpoint(eCapture, eConsole, defaultEndpoint.put())) &&
        defaultEndpoint) {
        CoTaskMem<WCHAR> id;
        if (SUCCEEDED(defaultEndpoint->GetId(id.put())) && id) {
            defaultId = id.get();
        }
    }
    for (UINT i = 0; i < count; ++i) {
        ComRef<IMMDevice> item;
        if (FAILED(collection->Item(i, item.put())) || !item) {
            continue;
        }
        AudioDeviceInfo info = getDeviceInfo(item.get());
        info.isDefault = !defaultId.empty() && info.id == defaultId;
        devices.push_back(std::move(info));
    }
    return devices;
}

bool WASAPIAudioCapture::selectDeviceByPattern(const std::wstring& pattern) {
    for (const AudioDeviceInfo& info : enumerateDevices()) {
        if (info.name.find(pattern) != std::wstring::npos) {
            return selectDevice(info.id);
        }
    }
    logWarn("No device found matching pattern");
    return false;
}

bool WASAPIAudioCapture::selectDevice(const std::wstring& deviceId) {
    if (!enumerator_) {
        return false;
    }
    stop();
    ComRef<IMMDevice> endpoint;
    const HRESULT found = enumerator_->GetDevice(deviceId.c_str(), endpoint.put());
    if (FAILED(found) || !endpoint) {
        logError("Failed to get device: ", code(FAILED(found) ? found : E_POINTER));
        return false;
    }
    AudioDeviceInfo info = getDeviceInfo(endpoint.get());
    {
        std::lock_guard<std::mutex> lock(selectionMutex_);
        device_ = std::move(endpoint);
        selectedDevice_ = std::move(info);
        deviceLost_ = false;
    }
    logInfo("Selected audio device: ", deviceNameNarrow(selectedDevice_.name));
    return true;
}

AudioDeviceInfo WASAPIAudioCapture::currentDevice() const {
    std::lock_guard<std::mutex> lock(selectionMutex_);
    return selectedDevice_;
}

void WASAPIAudioCapture::onDeviceLost(const std::wstring& deviceId) {
    std::lock_guard<std::mutex> lock(selectionMutex_);
    if (deviceId != selectedDevice_.id) {
        return;
    }
    logWarn("Audio device disconnected");
    deviceLost_ = true;
}

bool WASAPIAudioCapture::start() {
    if (running_) {
        return true;
    }
    if (!device_) {
        logError("No device selected");
        return false;
    }
    if (deviceLost_) {
        logError("Device has been disconnected");
        return false;
    }

    HRESULT hr = device_->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, audioClient_.putVoid());
    if (FAILED(hr) || !audioClient_) {
        logError("Failed to activate audio client: ", code(FAILED(hr) ? hr : E_POINTER));
        abandonStream();
        return false;
    }

    {
        CoTaskMem<WAVEFORMATEX> format;
        hr = audioClient_->GetMixFormat(format.put());
        if (FAILED(hr) || !format) {
            logError("Failed to get mix format: ", code(FAILED(hr) ? hr : E_POINTER));
            abandonStream();
            return false;
        }
        mixSampleRate_ = format->nSamplesPerSec;
        deviceChannels_ = format->nChannels;
        outputChannels_ = 1;
        sampleFormat_ = detectSampleFormat(format.get());
        logInfo("Audio format: ", format->nSamplesPerSec, " Hz, ", format->nChannels, " channels, ",
                format->wBitsPerSample, " bits");
        // The packet walk reads channels * sample size bytes per frame; a
        // format whose frames are laid out otherwise cannot be read safely.
        const bool layoutMatches =
            deviceChannels_ > 0 && format->nBlockAlign == bytesPerSample(sampleFormat_) * deviceChannels_;
        if (sampleFormat_ == SampleFormat::Unknown || !layoutMatches) {
            logError("Unsupported audio format");
            abandonStream();
            return false;
        }
        hr = audioClient_->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK,
                                      kStreamBufferDuration, 0, format.get(), nullptr);
    }
    if (FAILED(hr)) {
        logError("Failed to initialize audio client: ", code(hr));
        abandonStream();
        return false;
    }

    captureEvent_.reset(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    if (!captureEvent_) {
        logError("Failed to create capture event");
        abandonStream();
        return false;
    }
    hr = audioClient_->SetEventHandle(captureEvent_.get());
    if (FAILED(hr)) {
        logError("Failed to set event handle: ", code(hr));
        abandonStream();
        return false;
    }
    hr = audioClient_->GetService(__uuidof(IAudioCaptureClient), captureClient_.putVoid());
    if (FAILED(hr) || !captureClient_) {
        logError("Failed to get capture client: ", code(FAILED(hr) ? hr : E_POINTER));
        abandonStream();
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(bufferMutex_);
        sampleBuffer_.setCapacity(mixSampleRate_);
    }
    hr = audioClient_->Start();
    if (FAILED(hr)) {
        logError("Failed to start audio client: ", code(hr));
        abandonStream();
        return false;
    }

    running_ = true;
    deviceLost_ = false;
    try {
        captureThread_ = std::thread(&WASAPIAudioCapture::captureThreadMain, this);
    } catch (const std::system_error& error) {
        running_ = false;
        logError("Failed to start capture thread: ", error.what());
        audioClient_->Stop();
        abandonStream();
        return false;
    }
    logInfo("Audio capture started (output: mono float32)");
    return true;
}

void WASAPIAudioCapture::abandonStream() {
    captureEvent_.reset();
    captureClient_.reset();
    audioClient_.reset();
}

void WASAPIAudioCapture::stop() {
    if (!running_) {
        return;
    }
    running_ = false;
    if (captureEvent_) {
        SetEvent(captureEvent_.get());
    }
    if (captureThread_.joinable()) {
        captureThread_.join();
    }
    if (audioClient_) {
        audioClient_->Stop();
    }
    captureEvent_.reset();
    captureClient_.reset();
    audioClient_.reset();
    logInfo("Audio capture stopped");
}

bool WASAPIAudioCapture::isCapturing() const {
    return running_ && !deviceLost_;
}

bool WASAPIAudioCapture::takeBufferedSamples(std::vector<float>& samples) {
    std::lock_guard<std::mutex> lock(bufferMutex_);
    return sampleBuffer_.take(samples);
}

void WASAPIAudioCapture::setSampleCallback(SampleCallback callback) {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    sampleCallback_ = std::move(callback);
}

std::uint32_t WASAPIAudioCapture::sampleRate() const {
    return mixSampleRate_;
}

std::uint16_t WASAPIAudioCapture::channelCount() const {
    return outputChannels_;
}

void WASAPIAudioCapture::captureThreadMain() {
    const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    while (running_ && !deviceLost_) {
        const DWORD wait = WaitForSingleObject(captureEvent_.get(), kWaitTimeoutMs);
        if (!running_ || deviceLost_) {
            break;
        }
        if (wait == WAIT_FAILED) {
            Sleep(kWaitTimeoutMs); // never spin on a broken wait
            continue;
        }
        // A time-out drains too: an endpoint that has gone may stop signalling,
        // and the drain's calls are what report it.
        processAvailablePackets();
    }
    if (SUCCEEDED(com)) {
        CoUninitialize();
    }
}

void WASAPIAudioCapture::noteStreamFailure(HRESULT result) {
    if (result == AUDCLNT_E_DEVICE_INVALIDATED) {
        deviceLost_ = true;
        logWarn("Audio device invalidated during capture");
    }
}

void WASAPIAudioCapture::processAvailablePackets() {
    for (;;) {
        UINT32 packetLength = 0;
        HRESULT hr = captureClient_->GetNextPacketSize(&packetLength);
        if (FAILED(hr)) {
            noteStreamFailure(hr);
            return;
        }
        if (packetLength == 0) {
            // Some engines keep answering "no packet" on a stream whose endpoint
            // has gone; the padding query reports the invalidation.
            UINT32 padding = 0;
            hr = audioClient_->GetCurrentPadding(&padding);
            if (FAILED(hr)) {
                noteStreamFailure(hr);
            }
            return;
        }

        BYTE* data = nullptr;
        UINT32 numFrames = 0;
        DWORD flags = 0;
        hr = captureClient_->GetBuffer(&data, &numFrames, &flags, nullptr, nullptr);
        if (FAILED(hr)) {
            noteStreamFailure(hr);
            return;
        }

        monoBlock_.assign(numFrames, 0.0f);
        if (!(flags & AUDCLNT_BUFFERFLAGS_SILENT) && data) {
            convertToMono(sampleFormat_, data, numFrames, deviceChannels_, monoBlock_.data());
        }
        {
            std::lock_guard<std::mutex> lock(bufferMutex_);
            sampleBuffer_.append(monoBlock_.data(), monoBlock_.size());
        }
        if (numFrames > 0) {
            std::lock_guard<std::mutex> lock(callbackMutex_);
            if (sampleCallback_) {
                try {
                    sampleCallback_(monoBlock_.data(), monoBlock_.size());
                } catch (const std::exception& error) {
                    logError("Sample callback failed: ", error.what());
                } catch (...) {
                    logError("Sample callback failed");
                }
            }
        }

        hr = captureClient_->ReleaseBuffer(numFrames);
        if (FAILED(hr)) {
            noteStreamFailure(hr);
            return;
        }
    }
}

} // namespace tessun::audio
