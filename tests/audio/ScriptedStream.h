// Scripted stand-ins for endpoints, their stream objects and the system's
// endpoint list, for the cases the virtual microphone never produces (silent
// packets, integer formats, failing stream calls, an endpoint that returns at
// another rate or cannot be opened for a while, a stream refused by the
// privacy settings or another program's exclusive hold, an endpoint that
// becomes active and says so), and the probe that puts them into a capture.
// They may be called from the capture thread while the test changes their
// script, so every scripted value is guarded.
#pragma once

#include <windows.h>

#include <audioclient.h>
#include <mmdeviceapi.h>
#include <propsys.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "audio/WASAPIAudioCapture.h"

namespace tessun::audio {

// Reaches into a capture the way the capture thread and a selection would.
class CaptureProbe {
public:
    // Puts the stream objects into the capture and runs one drain, as the
    // capture thread does after a signal, then takes them out again.
    static void drain(WASAPIAudioCapture& capture, IAudioClient* client, IAudioCaptureClient* packets,
                      SampleFormat format, std::uint16_t channels, std::uint32_t rate) {
        client->AddRef();
        packets->AddRef();
        capture.audioClient_ = common::ComRef<IAudioClient>(client);
        capture.captureClient_ = common::ComRef<IAudioCaptureClient>(packets);
        capture.sampleFormat_ = format;
        capture.deviceChannels_ = channels;
        capture.mixSampleRate_ = rate;
        {
            std::lock_guard<std::mutex> lock(capture.bufferMutex_);
            capture.sampleBuffer_.setCapacity(rate);
        }
        capture.processAvailablePackets();
        capture.captureClient_.reset();
        capture.audioClient_.reset();
    }

    // Selects a scripted endpoint, as a successful selectDevice does.
    static void select(WASAPIAudioCapture& capture, IMMDevice* endpoint, const std::wstring& id) {
        endpoint->AddRef();
        std::lock_guard<std::mutex> lock(capture.selectionMutex_);
        capture.device_ = common::ComRef<IMMDevice>(endpoint);
        capture.selectedDevice_ = AudioDeviceInfo{};
        capture.selectedDevice_.id = id;
        capture.deviceLost_ = false;
    }

    static bool lost(const WASAPIAudioCapture& capture) { return capture.deviceLost_; }

    // Lists and selects the endpoints of `enumerator` instead of the system's,
    // and registers the capture's notification object with it (through which
    // the test then sends the system's notices).
    static void useEnumerator(WASAPIAudioCapture& capture, IMMDeviceEnumerator* enumerator) {
        if (capture.enumerator_ && capture.notificationClient_) {
            capture.enumerator_->UnregisterEndpointNotificationCallback(capture.notificationClient_.get());
        }
        enumerator->AddRef();
        capture.enumerator_ = common::ComRef<IMMDeviceEnumerator>(enumerator);
        if (capture.notificationClient_) {
            enumerator->RegisterEndpointNotificationCallback(capture.notificationClient_.get());
        }
    }
};

} // namespace tessun::audio

namespace tessun::test {

// COM objects that live on the test's stack: counted, never deleted. The
// test keeps them alive for longer than the capture that holds them.
template <typename Interface>
class StackComObject : public Interface {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, __uuidof(Interface))) {
            *object = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
    ULONG STDMETHODCALLTYPE Release() override { return --references; }

    std::atomic<ULONG> references{1};
};

struct ScriptedPacket {
    std::vector<std::uint8_t> bytes;
    UINT32 frames = 0;
    DWORD flags = 0;
};

template <typename Sample>
ScriptedPacket packetOf(const std::vector<Sample>& interleaved, std::uint16_t channels, DWORD flags = 0) {
    ScriptedPacket packet;
    packet.bytes.resize(interleaved.size() * sizeof(Sample));
    std::memcpy(packet.bytes.data(), interleaved.data(), packet.bytes.size());
    packet.frames = static_cast<UINT32>(interleaved.size() / channels);
    packet.flags = flags;
    return packet;
}

inline ScriptedPacket int16Packet(const std::vector<std::int16_t>& interleaved, std::uint16_t channels,
                                  DWORD flags = 0) {
    return packetOf(interleaved, channels, flags);
}

// A packet of the scripted stream's own format (mono float).
inline ScriptedPacket floatPacket(const std::vector<float>& samples) {
    return packetOf(samples, 1);
}

// Hands out its packets in order; each call can be made to fail.
class ScriptedCaptureClient final : public StackComObject<IAudioCaptureClient> {
public:
    HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32* frames) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (FAILED(nextSizeResult)) {
            return nextSizeResult;
        }
        *frames = packets.empty() ? 0 : packets.front().frames;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64*,
                                        UINT64*) override {
        std::lock_guard<std::mutex> lock(mutex);
        ++bufferCalls;
        if (FAILED(bufferResult)) {
            return bufferResult;
        }
        current = packets.front();
        packets.pop_front();
        *data = current.bytes.data();
        *frames = current.frames;
        *flags = current.flags;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 frames) override {
        std::lock_guard<std::mutex> lock(mutex);
        released.push_back(frames);
        return releaseResult;
    }

    void push(ScriptedPacket packet) {
        std::lock_guard<std::mutex> lock(mutex);
        packets.push_back(std::move(packet));
    }
    void failBuffers(HRESULT result) {
        std::lock_guard<std::mutex> lock(mutex);
        bufferResult = result;
    }

    std::mutex mutex;
    std::deque<ScriptedPacket> packets;
    ScriptedPacket current; // handed out by GetBuffer until the next one
    HRESULT nextSizeResult = S_OK;
    HRESULT bufferResult = S_OK;
    HRESULT releaseResult = S_OK;
    std::vector<UINT32> released;
    std::atomic<int> bufferCalls{0}; // GetBuffer calls, failed ones included
};

// A stream that opens at a scripted mix format (IEEE float) and hands out the
// scripted capture client.
class ScriptedAudioClient final : public StackComObject<IAudioClient> {
public:
    explicit ScriptedAudioClient(ScriptedCaptureClient* packets = nullptr) : packets(packets) {}

    HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE, DWORD, REFERENCE_TIME, REFERENCE_TIME,
                                         const WAVEFORMATEX*, LPCGUID) override {
        ++initializations;
        return initializeResult;
    }
    HRESULT STDMETHODCALLTYPE GetBufferSize(UINT32*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetStreamLatency(REFERENCE_TIME*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32* frames) override {
        ++paddingCalls;
        *frames = 0;
        return paddingResult;
    }
    HRESULT STDMETHODCALLTYPE IsFormatSupported(AUDCLNT_SHAREMODE, const WAVEFORMATEX*,
                                                WAVEFORMATEX**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX** format) override {
        auto* f = static_cast<WAVEFORMATEX*>(CoTaskMemAlloc(sizeof(WAVEFORMATEX)));
        if (!f) {
            return E_OUTOFMEMORY;
        }
        *f = WAVEFORMATEX{};
        f->wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
        f->nChannels = 1;
        f->nSamplesPerSec = rate;
        f->wBitsPerSample = 32;
        f->nBlockAlign = 4;
        f->nAvgBytesPerSec = rate * 4;
        *format = f;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDevicePeriod(REFERENCE_TIME*, REFERENCE_TIME*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Start() override {
        const int call = ++starts;
        std::function<void(int)> hook;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            hook = onStart_;
        }
        if (hook) {
            hook(call);
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Stop() override {
        ++stops;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reset() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetService(REFIID iid, void** object) override {
        if (!packets || !IsEqualIID(iid, __uuidof(IAudioCaptureClient))) {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        return packets->QueryInterface(iid, object);
    }

    void setOnStart(std::function<void(int call)> hook) {
        std::lock_guard<std::mutex> lock(mutex_);
        onStart_ = std::move(hook);
    }

    ScriptedCaptureClient* packets;
    std::atomic<HRESULT> initializeResult{S_OK}; // E_ACCESSDENIED, AUDCLNT_E_DEVICE_IN_USE...
    std::atomic<int> initializations{0};
    std::atomic<HRESULT> paddingResult{S_OK};
    std::atomic<int> paddingCalls{0}; // asked when a drain finds no packet waiting
    std::atomic<DWORD> rate{48000};
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};

private:
    std::mutex mutex_;
    std::function<void(int)> onStart_; // runs inside Start, with the number of the call
};

// The friendly name of a scripted endpoint (the only property the capture reads).
class ScriptedProperties final : public StackComObject<IPropertyStore> {
public:
    HRESULT STDMETHODCALLTYPE GetCount(DWORD* count) override {
        *count = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetAt(DWORD, PROPERTYKEY*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY, PROPVARIANT* value) override {
        const std::size_t bytes = (name.size() + 1) * sizeof(wchar_t);
        auto* text = static_cast<wchar_t*>(CoTaskMemAlloc(bytes));
        if (!text) {
            return E_OUTOFMEMORY;
        }
        std::memcpy(text, name.c_str(), bytes);
        PropVariantInit(value);
        value->vt = VT_LPWSTR;
        value->pwszVal = text;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetValue(REFPROPERTYKEY, REFPROPVARIANT) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Commit() override { return E_NOTIMPL; }

    std::wstring name;
};

// An endpoint in a scripted state whose activation gives the scripted stream.
// Like the system's, one that is not active cannot be activated.
class ScriptedDevice final : public StackComObject<IMMDevice> {
public:
    explicit ScriptedDevice(ScriptedAudioClient* client, std::wstring id = {}, std::wstring name = {})
        : client(client), id(std::move(id)) {
        properties.name = std::move(name);
    }

    HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD, PROPVARIANT*, void** object) override {
        if (!IsEqualIID(iid, __uuidof(IAudioClient))) {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        ++activations;
        if (state != DEVICE_STATE_ACTIVE) {
            *object = nullptr;
            return AUDCLNT_E_DEVICE_INVALIDATED;
        }
        if (FAILED(activateResult)) {
            *object = nullptr;
            return activateResult;
        }
        return client->QueryInterface(iid, object);
    }
    HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD, IPropertyStore** store) override {
        return properties.QueryInterface(__uuidof(IPropertyStore), reinterpret_cast<void**>(store));
    }
    HRESULT STDMETHODCALLTYPE GetId(LPWSTR* out) override {
        if (id.empty()) {
            return E_NOTIMPL;
        }
        const std::size_t bytes = (id.size() + 1) * sizeof(wchar_t);
        *out = static_cast<wchar_t*>(CoTaskMemAlloc(bytes));
        if (!*out) {
            return E_OUTOFMEMORY;
        }
        std::memcpy(*out, id.c_str(), bytes);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetState(DWORD* current) override {
        ++stateReads;
        *current = state;
        return S_OK;
    }

    ScriptedAudioClient* client;
    const std::wstring id;
    std::atomic<int> stateReads{0}; // every attempt to open a stream asks first
    ScriptedProperties properties;
    std::atomic<DWORD> state{DEVICE_STATE_ACTIVE};
    std::atomic<HRESULT> activateResult{S_OK};
    std::atomic<int> activations{0}; // every attempt to open a stream activates
};

// The endpoints of a collection, released with it.
class ScriptedCollection final : public IMMDeviceCollection {
public:
    explicit ScriptedCollection(std::vector<IMMDevice*> devices) : devices_(std::move(devices)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, __uuidof(IMMDeviceCollection))) {
            *object = static_cast<IMMDeviceCollection*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --references_;
        if (left == 0) {
            delete this;
        }
        return left;
    }
    HRESULT STDMETHODCALLTYPE GetCount(UINT* count) override {
        *count = static_cast<UINT>(devices_.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Item(UINT index, IMMDevice** device) override {
        if (index >= devices_.size()) {
            *device = nullptr;
            return E_INVALIDARG;
        }
        devices_[index]->AddRef();
        *device = devices_[index];
        return S_OK;
    }

private:
    ~ScriptedCollection() = default;
    std::vector<IMMDevice*> devices_;
    std::atomic<ULONG> references_{1};
};

// The system's endpoint list over scripted endpoints: lists those in the
// asked states, finds one by its id whatever its state (as the system does
// for an endpoint it has seen), has no default endpoint, and keeps the
// registered notification object so that the test can send notices through
// it.
class ScriptedEnumerator final : public StackComObject<IMMDeviceEnumerator> {
public:
    void add(ScriptedDevice* device) {
        std::lock_guard<std::mutex> lock(mutex_);
        devices_.push_back(device);
    }

    HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow, DWORD stateMask,
                                                 IMMDeviceCollection** collection) override {
        ++listings;
        std::vector<IMMDevice*> matching;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (ScriptedDevice* device : devices_) {
                if (device->state & stateMask) {
                    matching.push_back(device);
                }
            }
        }
        *collection = new ScriptedCollection(std::move(matching));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow, ERole, IMMDevice** device) override {
        *device = nullptr;
        return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    }
    HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR id, IMMDevice** device) override {
        std::lock_guard<std::mutex> lock(mutex_);
        for (ScriptedDevice* candidate : devices_) {
            if (candidate->id == id) {
                return candidate->QueryInterface(__uuidof(IMMDevice), reinterpret_cast<void**>(device));
            }
        }
        *device = nullptr;
        return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    }
    HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient* client) override {
        notifications = client;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient* client) override {
        if (notifications == client) {
            notifications = nullptr;
        }
        return S_OK;
    }

    std::atomic<IMMNotificationClient*> notifications{nullptr};
    std::atomic<int> listings{0}; // EnumAudioEndpoints calls

private:
    std::mutex mutex_;
    std::vector<ScriptedDevice*> devices_;
};

// One endpoint of a scripted machine with its stream objects: a mono float
// stream at `rate` when it opens.
struct ScriptedEndpoint {
    ScriptedEndpoint(const std::wstring& id, const std::wstring& name, DWORD rate, DWORD state)
        : endpoint(&client, id, name) {
        client.rate = rate;
        endpoint.state = state;
    }
    const std::wstring& id() const { return endpoint.id; }

    ScriptedCaptureClient packets;
    ScriptedAudioClient client{&packets};
    ScriptedDevice endpoint;
};

// A machine of scripted endpoints and the captures made on it. The machine
// outlives every capture it made.
class ScriptedMachine {
public:
    ScriptedEndpoint& add(const std::wstring& id, const std::wstring& name, DWORD rate,
                          DWORD state = DEVICE_STATE_ACTIVE) {
        endpoints_.push_back(std::make_unique<ScriptedEndpoint>(id, name, rate, state));
        enumerator.add(&endpoints_.back()->endpoint);
        return *endpoints_.back();
    }

    // A capture that lists and opens this machine's endpoints.
    std::unique_ptr<audio::WASAPIAudioCapture> capture() {
        auto made = std::make_unique<audio::WASAPIAudioCapture>();
        audio::CaptureProbe::useEnumerator(*made, &enumerator);
        return made;
    }

    // The endpoint takes `state`, and the system says so (or, with `notify`
    // false, keeps quiet, as when a program lets go of its exclusive hold).
    void setState(ScriptedEndpoint& endpoint, DWORD state, bool notify = true) {
        endpoint.endpoint.state = state;
        IMMNotificationClient* notifications = enumerator.notifications;
        if (notify && notifications) {
            notifications->OnDeviceStateChanged(endpoint.id().c_str(), state);
        }
    }

    ScriptedEnumerator enumerator;

private:
    std::vector<std::unique_ptr<ScriptedEndpoint>> endpoints_;
};

} // namespace tessun::test
