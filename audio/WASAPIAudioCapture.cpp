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
    comInitialized = SUCCEEDED(init);
    if (!comInitialized) {
        return;
    }
    const HRESULT created = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                             __uuidof(IMMDeviceEnumerator), enumerator.putVoid());
    if (FAILED(created)) {
        enumerator.reset();
        logError("Failed to create device enumerator: ", code(created));
        return;
    }
    try {
        notificationClient = ComRef<DeviceNotificationClient>(
            new DeviceNotificationClient([this](const std::wstring& id) { onDeviceLost(id); }));
    } catch (const std::exception&) {
        return; // without notifications a loss still shows through the stream
    }
    // A failed registration leaves loss detection to the stream.
    enumerator->RegisterEndpointNotificationCallback(notificationClient.get());
}

WASAPIAudioCapture::~WASAPIAudioCapture() {
    stop();
    if (enumerator && notificationClient) {
        enumerator->UnregisterEndpointNotificationCallback(notificationClient.get());
        notificationClient.reset();
    }
    enumerator.reset();
    device.reset();
    if (comInitialized) {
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
    if (!enumerator) {
        return devices;
    }
    ComRef<IMMDeviceCollection> collection;
    if (FAILED(enumerator->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, collection.put())) ||
        !collection) {
        return devices;
    }
    UINT count = 0;
    if (FAILED(collection->GetCount(&count))) {
        count = 0;
    }
    std::wstring defaultId;
    ComRef<IMMDevice> defaultEndpoint;
    if (SUCCEEDED(enumerator->GetDefaultAudioEndpoint(eCapture, eConsole, defaultEndpoint.put())) &&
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
    if (!enumerator) {
        return false;
    }
    stop();
    ComRef<IMMDevice> endpoint;
    const HRESULT found = enumerator->GetDevice(deviceId.c_str(), endpoint.put());
    if (FAILED(found) || !endpoint) {
        logError("Failed to get device: ", code(FAILED(found) ? found : E_POINTER));
        return false;
    }
    AudioDeviceInfo info = getDeviceInfo(endpoint.get());
    {
        std::lock_guard<std::mutex> lock(selectionMutex);
        device = std::move(endpoint);
        selectedDevice = std::move(info);
        deviceLost = false;
    }
    logInfo("Selected audio device: ", deviceNameNarrow(selectedDevice.name));
    return true;
}

AudioDeviceInfo WASAPIAudioCapture::currentDevice() const {
    std::lock_guard<std::mutex> lock(selectionMutex);
    return selectedDevice;
}

void WASAPIAudioCapture::onDeviceLost(const std::wstring& deviceId) {
    std::lock_guard<std::mutex> lock(selectionMutex);
    if (deviceId != selectedDevice.id) {
        return;
    }
    logWarn("Audio device disconnected");
    deviceLost = true;
}

bool WASAPIAudioCapture::start() {
    if (running) {
        return true;
    }
    if (!device) {
        logError("No device selected");
        return false;
    }
    if (deviceLost) {
        logError("Device has been disconnected");
        return false;
    }

    HRESULT hr = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, audioClient.putVoid());
    if (FAILED(hr) || !audioClient) {
        logError("Failed to activate audio client: ", code(FAILED(hr) ? hr : E_POINTER));
        abandonStream();
        return false;
    }

    {
        CoTaskMem<WAVEFORMATEX> format;
        hr = audioClient->GetMixFormat(format.put());
        if (FAILED(hr) || !format) {
            logError("Failed to get mix format: ", code(FAILED(hr) ? hr : E_POINTER));
            abandonStream();
            return false;
        }
        mixSampleRate = format->nSamplesPerSec;
        deviceChannels = format->nChannels;
        outputChannels = 1;
        sampleFormat = detectSampleFormat(format.get());
        logInfo("Audio format: ", format->nSamplesPerSec, " Hz, ", format->nChannels, " channels, ",
                format->wBitsPerSample, " bits");
        // The packet walk reads channels * sample size bytes per frame; a
        // format whose frames are laid out otherwise cannot be read safely.
        const bool layoutMatches =
            deviceChannels > 0 && format->nBlockAlign == bytesPerSample(sampleFormat) * deviceChannels;
        if (sampleFormat == SampleFormat::Unknown || !layoutMatches) {
            logError("Unsupported audio format");
            abandonStream();
            return false;
        }
        hr = audioClient->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK,
                                     kStreamBufferDuration, 0, format.get(), nullptr);
    }
    if (FAILED(hr)) {
        logError("Failed to initialize audio client: ", code(hr));
        abandonStream();
        return false;
    }

    captureEvent.reset(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    if (!captureEvent) {
        logError("Failed to create capture event");
        abandonStream();
        return false;
    }
    hr = audioClient->SetEventHandle(captureEvent.get());
    if (FAILED(hr)) {
        logError("Failed to set event handle: ", code(hr));
        abandonStream();
        return false;
    }
    hr = audioClient->GetService(__uuidof(IAudioCaptureClient), captureClient.putVoid());
    if (FAILED(hr) || !captureClient) {
        logError("Failed to get capture client: ", code(FAILED(hr) ? hr : E_POINTER));
        abandonStream();
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(bufferMutex);
        sampleBuffer.setCapacity(mixSampleRate);
    }
    hr = audioClient->Start();
    if (FAILED(hr)) {
        logError("Failed to start audio client: ", code(hr));
        abandonStream();
        return false;
    }

    running = true;
    deviceLost = false;
    try {
        captureThread = std::thread(&WASAPIAudioCapture::captureThreadMain, this);
    } catch (const std::system_error& error) {
        running = false;
        logError("Failed to start capture thread: ", error.what());
        audioClient->Stop();
        abandonStream();
        return false;
    }
    logInfo("Audio capture started (output: mono float32)");
    return true;
}

void WASAPIAudioCapture::abandonStream() {
    captureEvent.reset();
    captureClient.reset();
    audioClient.reset();
}

void WASAPIAudioCapture::stop() {
    if (!running) {
        return;
    }
    running = false;
    if (captureEvent) {
        SetEvent(captureEvent.get());
    }
    if (captureThread.joinable()) {
        captureThread.join();
    }
    if (audioClient) {
        audioClient->Stop();
    }
    captureEvent.reset();
    captureClient.reset();
    audioClient.reset();
    logInfo("Audio capture stopped");
}

bool WASAPIAudioCapture::isCapturing() const {
    return running && !deviceLost;
}

bool WASAPIAudioCapture::takeBufferedSamples(std::vector<float>& samples) {
    std::lock_guard<std::mutex> lock(bufferMutex);
    return sampleBuffer.take(samples);
}

void WASAPIAudioCapture::setSampleCallback(SampleCallback callback) {
    std::lock_guard<std::mutex> lock(callbackMutex);
    sampleCallback = std::move(callback);
}

std::uint32_t WASAPIAudioCapture::sampleRate() const {
    return mixSampleRate;
}

std::uint16_t WASAPIAudioCapture::channelCount() const {
    return outputChannels;
}

void WASAPIAudioCapture::captureThreadMain() {
    const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    while (running && !deviceLost) {
        const DWORD wait = WaitForSingleObject(captureEvent.get(), kWaitTimeoutMs);
        if (!running || deviceLost) {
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
        deviceLost = true;
        logWarn("Audio device invalidated during capture");
    }
}

void WASAPIAudioCapture::processAvailablePackets() {
    for (;;) {
        UINT32 packetLength = 0;
        HRESULT hr = captureClient->GetNextPacketSize(&packetLength);
        if (FAILED(hr)) {
            noteStreamFailure(hr);
            return;
        }
        if (packetLength == 0) {
            // Some engines keep answering "no packet" on a stream whose endpoint
            // has gone; the padding query reports the invalidation.
            UINT32 padding = 0;
            hr = audioClient->GetCurrentPadding(&padding);
            if (FAILED(hr)) {
                noteStreamFailure(hr);
            }
            return;
        }

        BYTE* data = nullptr;
        UINT32 numFrames = 0;
        DWORD flags = 0;
        hr = captureClient->GetBuffer(&data, &numFrames, &flags, nullptr, nullptr);
        if (FAILED(hr)) {
            noteStreamFailure(hr);
            return;
        }

        monoBlock.assign(numFrames, 0.0f);
        if (!(flags & AUDCLNT_BUFFERFLAGS_SILENT) && data) {
            convertToMono(sampleFormat, data, numFrames, deviceChannels, monoBlock.data());
        }
        {
            std::lock_guard<std::mutex> lock(bufferMutex);
            sampleBuffer.append(monoBlock.data(), monoBlock.size());
        }
        if (numFrames > 0) {
            std::lock_guard<std::mutex> lock(callbackMutex);
            if (sampleCallback) {
                try {
                    sampleCallback(monoBlock.data(), monoBlock.size());
                } catch (const std::exception& error) {
                    logError("Sample callback failed: ", error.what());
                } catch (...) {
                    logError("Sample callback failed");
                }
            }
        }

        hr = captureClient->ReleaseBuffer(numFrames);
        if (FAILED(hr)) {
            noteStreamFailure(hr);
            return;
        }
    }
}

} // namespace tessun::audio
