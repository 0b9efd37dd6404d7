// Scripted stand-ins for an endpoint and its stream objects, for the cases the
// virtual microphone never produces (silent packets, integer formats, failing
// stream calls, an endpoint that returns at another rate or cannot be opened
// for a while), and the probe that puts them into a capture. They may be
// called from the capture thread while the test changes their script, so
// every scripted value is guarded.
#pragma once

#include <windows.h>

#include <audioclient.h>
#include <mmdeviceapi.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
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
        return S_OK;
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
    std::atomic<HRESULT> paddingResult{S_OK};
    std::atomic<int> paddingCalls{0}; // asked when a drain finds no packet waiting
    std::atomic<DWORD> rate{48000};
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};

private:
    std::mutex mutex_;
    std::function<void(int)> onStart_; // runs inside Start, with the number of the call
};

// An endpoint in a scripted state whose activation gives the scripted stream.
class ScriptedDevice final : public StackComObject<IMMDevice> {
public:
    explicit ScriptedDevice(ScriptedAudioClient* client) : client(client) {}

    HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD, PROPVARIANT*, void** object) override {
        if (!IsEqualIID(iid, __uuidof(IAudioClient))) {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        ++activations;
        if (FAILED(activateResult)) {
            *object = nullptr;
            return activateResult;
        }
        return client->QueryInterface(iid, object);
    }
    HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD, IPropertyStore**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetId(LPWSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetState(DWORD* current) override {
        *current = state;
        return S_OK;
    }

    ScriptedAudioClient* client;
    std::atomic<DWORD> state{DEVICE_STATE_ACTIVE};
    std::atomic<HRESULT> activateResult{S_OK};
    std::atomic<int> activations{0}; // every attempt to open a stream activates
};

} // namespace tessun::test
