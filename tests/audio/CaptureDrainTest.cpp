// The capture thread's packet drain over scripted stream objects: the packet
// flags and stream failures that the virtual microphone never produces (silent
// packets, integer formats, a failing GetNextPacketSize or ReleaseBuffer).
#include <windows.h>

#include <audioclient.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/WASAPIAudioCapture.h"
#include "tests/audio/AudioTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/audio/ScriptedStream.h"

namespace tessun::audio {
namespace {

using common::LogLevel;
using test::int16Packet;
using test::LogCapture;
using test::ScriptedAudioClient;
using test::ScriptedCaptureClient;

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
    packets.push(int16Packet({-32768, 16384, 16384, 16384, 0, 0}, 2));
    packets.push(int16Packet(std::vector<std::int16_t>(960, 12345), 2, AUDCLNT_BUFFERFLAGS_SILENT));
    packets.push(int16Packet({8192, 8192, -8192, 0}, 2));

    CaptureProbe::drain(capture, &client, &packets, SampleFormat::Int16, 2, 48000);

    std::vector<float> expected = {-0.25f, 0.5f, 0.0f};
    expected.insert(expected.end(), 480, 0.0f);
    expected.insert(expected.end(), {0.25f, -0.125f});
    EXPECT_EQ(delivered.counts, (std::vector<std::size_t>{3, 480, 2})) << "one sample per frame";
    EXPECT_EQ(delivered.samples, expected);
    EXPECT_EQ(packets.released, (std::vector<UINT32>{3, 480, 2})) << "each packet goes back whole";
    EXPECT_FALSE(CaptureProbe::lost(capture));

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
        packets.push(int16Packet({100, 200}, 1));
        packets.push(int16Packet({300, 400}, 1));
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
        CaptureProbe::drain(capture, &client, &packets, SampleFormat::Int16, 1, 48000);

        EXPECT_EQ(CaptureProbe::lost(capture), c.lost);
        EXPECT_EQ(calls, c.delivered) << "the drain ends at the failing call";
        EXPECT_EQ(logs.countStartingWith(LogLevel::Warn, "Audio device invalidated during capture"),
                  c.lost ? 1u : 0u);
        EXPECT_EQ(logs.records().size(), c.lost ? 1u : 0u) << "other failures are not logged";
    }
}

} // namespace
} // namespace tessun::audio
