// The capture thread's packet drain over scripted stream objects: the packet
// flags and stream failures that the virtual microphone never produces (silent
// packets, integer formats, failing stream calls).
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
    const char* warning;   // the one line logged
};

constexpr const char* kInvalidated = "Audio device invalidated during capture";
// E_FAIL, written as the signed decimal number.
constexpr const char* kFailed = "Audio stream failed during capture: -2147467259";

// Another failure than an invalidated endpoint counts as a loss only once it
// has lasted (the capture recovery tests show that).
TEST(CaptureDrain, AFailingStreamCallIsLoggedAndAnInvalidatedEndpointIsLost) {
    const FailureCase cases[] = {
        {"GetNextPacketSize invalidated", FailingCall::NextPacketSize, AUDCLNT_E_DEVICE_INVALIDATED, true, 0,
         kInvalidated},
        {"GetNextPacketSize other failure", FailingCall::NextPacketSize, E_FAIL, false, 0, kFailed},
        {"GetBuffer invalidated", FailingCall::GetBuffer, AUDCLNT_E_DEVICE_INVALIDATED, true, 0,
         kInvalidated},
        {"GetBuffer other failure", FailingCall::GetBuffer, E_FAIL, false, 0, kFailed},
        {"ReleaseBuffer invalidated", FailingCall::ReleaseBuffer, AUDCLNT_E_DEVICE_INVALIDATED, true, 1,
         kInvalidated},
        {"ReleaseBuffer other failure", FailingCall::ReleaseBuffer, E_FAIL, false, 1, kFailed},
        {"GetCurrentPadding invalidated", FailingCall::CurrentPadding, AUDCLNT_E_DEVICE_INVALIDATED, true, 2,
         kInvalidated},
        {"GetCurrentPadding other failure", FailingCall::CurrentPadding, E_FAIL, false, 2, kFailed},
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
        EXPECT_EQ(logs.messages(LogLevel::Warn), std::vector<std::string>{c.warning});
        EXPECT_EQ(logs.records().size(), 1u);
    }
}

} // namespace
} // namespace tessun::audio
