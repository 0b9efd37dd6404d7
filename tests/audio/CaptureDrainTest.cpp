// The capture thread's packet drain over scripted stream objects: the packet
// flags and stream failures that the virtual microphone never produces (silent
// packets, integer formats, a failing GetNextPacketSize or ReleaseBuffer).
#include <windows.h>

#include <audioclient.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/WASAPIAudioCapture.h"
#include "tests/audio/AudioTestSupport.h"

namespace tessun::audio {

// Puts scripted stream objects into a capture and runs one drain, as the
// capture thread does after a signal.
class CaptureDrainProbe {
public:
    static void drain(WASAPIAudioCapture& capture, IAudioClient* client, IAudioCaptureClient* packets,
                      SampleFormat format, std::uint16_t channels, std::uint32_t rate) {
        client->AddRef();
        packets->AddRef();
        capture.audioClient_ = ComRef<IAudioClient>(client);
        capture.captureClient_ = ComRef<IAudioCaptureClient>(packets);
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
    static bool lost(const WASAPIAudioCapture& capture) { return capture.deviceLost_; }
};

namespace {

using common::LogLevel;
using test::LogCapture;

// COM objects that live on the test's stack: counted, never deleted.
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

    ULONG references = 1;
};

struct ScriptedPacket {
    std::vector<std::uint8_t> bytes;
    UINT32 frames = 0;
    DWORD flags = 0;
};

// Hands out its packets in order; each call can be made to fail.
class ScriptedCaptureClient final : public StackComObject<IAudioCaptureClient> {
public:
    HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32* frames) override {
        if (FAILED(nextSizeResult)) {
            return nextSizeResult;
        }
        *frames = packets.empty() ? 0 : packets.front().frames;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64*,
                                        UINT64*) override {
        if (FAILED(bufferResult)) {
            return bufferResult;
        }
        ScriptedPacket& packet = packets.front();
        *data = packet.bytes.data();
        *frames = packet.frames;
        *flags = packet.flags;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 frames) override {
        released.push_back(frames);
        packets.pop_front();
        return releaseResult;
    }

    std::deque<ScriptedPacket> packets;
    HRESULT nextSizeResult = S_OK;
    HRESULT bufferResult = S_OK;
    HRESULT releaseResult = S_OK;
    std::vector<UINT32> released;
};

// Only the padding query is used by the drain.
class ScriptedAudioClient final : public StackComObject<IAudioClient> {
public:
    HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE, DWORD, REFERENCE_TIME, REFERENCE_TIME,
                                         const WAVEFORMATEX*, LPCGUID) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetBufferSize(UINT32*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetStreamLatency(REFERENCE_TIME*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32* frames) override {
        *frames = 0;
        return paddingResult;
    }
    HRESULT STDMETHODCALLTYPE IsFormatSupported(AUDCLNT_SHAREMODE, const WAVEFORMATEX*,
                                                WAVEFORMATEX**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetDevicePeriod(REFERENCE_TIME*, REFERENCE_TIME*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Start() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Stop() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reset() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetService(REFIID, void**) override { return E_NOTIMPL; }

    HRESULT paddingResult = S_OK;
};

ScriptedPacket int16Packet(const std::vector<std::int16_t>& interleaved, std::uint16_t channels,
                           DWORD flags = 0) {
    ScriptedPacket packet;
    packet.bytes.resize(interleaved.size() * sizeof(std::int16_t));
    std::memcpy(packet.bytes.data(), interleaved.data(), packet.bytes.size());
    packet.frames = static_cast<UINT32>(interleaved.size() / channels);
    packet.flags = flags;
    return packet;
}

struct Delivered {
    std::vector<std::size_t> counts;
    std::vector<float> samples;
};

TEST(CaptureDrain, DeliversEveryPacketAsOneMonoBlockAndSilentPacketsAsZeros) {
    WASAPIAudioCapture capture;
    Delivered delivered;
    capture.setSampleCallback([&delivered](const float* samples, std::size_t count) {
        delivered.counts.push_back(count);
        delivered.samples.insert(delivered.samples.end(), samples, samples + count);
    });
    ScriptedAudioClient client;
    ScriptedCaptureClient packets;
    packets.packets.push_back(int16Packet({-32768, 16384, 16384, 16384, 0, 0}, 2));
    packets.packets.push_back(
        int16Packet(std::vector<std::int16_t>(960, 12345), 2, AUDCLNT_BUFFERFLAGS_SILENT));
    packets.packets.push_back(int16Packet({8192, 8192, -8192, 0}, 2));

    CaptureDrainProbe::drain(capture, &client, &packets, SampleFormat::Int16, 2, 48000);

    std::vector<float> expected = {-0.25f, 0.5f, 0.0f};
    expected.insert(expected.end(), 480, 0.0f);
    expected.insert(expected.end(), {0.25f, -0.125f});
    EXPECT_EQ(delivered.counts, (std::vector<std::size_t>{3, 480, 2})) << "one sample per frame";
    EXPECT_EQ(delivered.samples, expected);
    EXPECT_EQ(packets.released, (std::vector<UINT32>{3, 480, 2})) << "each packet goes back whole";
    EXPECT_FALSE(CaptureDrainProbe::lost(capture));

    std::vector<float> ring;
    ASSERT_TRUE(capture.takeBufferedSamples(ring));
    EXPECT_EQ(ring, expected) << "the ring holds the same blocks in capture order";
}

enum class FailingCall { NextPacketSize, GetBuffer, ReleaseBuffer, CurrentPadding };

struct FailureCase {
    const char* name;
    FailingCall call;
    HRESULT result;
    bool lost;
    std::size_t delivered; // of the two scripted packets
};

TEST(CaptureDrain, AnInvalidatedEndpointFromAnyStreamCallIsLost) {
    const FailureCase cases[] = {
        {"GetNextPacketSize invalidated", FailingCall::NextPacketSize, AUDCLNT_E_DEVICE_INVALIDATED, true, 0},
        {"GetNextPacketSize other failure", FailingCall::NextPacketSize, E_FAIL, false, 0},
        {"GetBuffer invalidated", FailingCall::GetBuffer, AUDCLNT_E_DEVICE_INVALIDATED, true, 0},
        {"GetBuffer other failure", FailingCall::GetBuffer, E_FAIL, false, 0},
        {"ReleaseBuffer invalidated", FailingCall::ReleaseBuffer, AUDCLNT_E_DEVICE_INVALIDATED, true, 1},
        {"GetCurrentPadding invalidated", FailingCall::CurrentPadding, AUDCLNT_E_DEVICE_INVALIDATED, true, 2},
        {"GetCurrentPadding other failure", FailingCall::CurrentPadding, E_FAIL, false, 2},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        WASAPIAudioCapture capture;
        std::size_t calls = 0;
        capture.setSampleCallback([&calls](const float*, std::size_t) { ++calls; });
        ScriptedAudioClient client;
        ScriptedCaptureClient packets;
        packets.packets.push_back(int16Packet({100, 200}, 1));
        packets.packets.push_back(int16Packet({300, 400}, 1));
        switch (c.call) {
        case FailingCall::NextPacketSize:
            packets.nextSizeResult = c.result;
            break;
        case FailingCall::GetBuffer:
            packets.bufferResult = c.result;
            break;
        case FailingCall::ReleaseBuffer:
            packets.releaseResult = c.result;
            break;
        case FailingCall::CurrentPadding:
            client.paddingResult = c.result;
            break;
        }

        LogCapture logs;
        CaptureDrainProbe::drain(capture, &client, &packets, SampleFormat::Int16, 1, 48000);

        EXPECT_EQ(CaptureDrainProbe::lost(capture), c.lost);
        EXPECT_EQ(calls, c.delivered) << "the drain ends at the failing call";
        EXPECT_EQ(logs.count(LogLevel::Warn, "Audio device invalidated during capture"), c.lost ? 1u : 0u);
        EXPECT_EQ(logs.entries().size(), c.lost ? 1u : 0u) << "other failures are not logged";
    }
}

} // namespace
} // namespace tessun::audio
