// Cost of turning one 10 ms capture packet (480 frames at 48 kHz) into a mono
// block and keeping it in the one-second ring: the capture thread's work per
// packet apart from the engine's own calls.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "audio/MonoRing.h"
#include "audio/SampleConversion.h"

namespace {

using tessun::audio::MonoRing;
using tessun::audio::SampleFormat;

constexpr std::size_t kFrames = 480;
constexpr std::uint16_t kChannels = 2;
constexpr std::uint32_t kRate = 48000;
constexpr double kPacketNs = 1e9 * kFrames / kRate;

std::vector<std::uint8_t> stereoPacket(SampleFormat format) {
    std::vector<std::uint8_t> bytes(kFrames * kChannels * tessun::audio::bytesPerSample(format));
    for (std::size_t i = 0; i < kFrames * kChannels; ++i) {
        const double value = 0.5 * std::sin(0.05 * static_cast<double>(i));
        if (format == SampleFormat::Float32) {
            const float f = static_cast<float>(value);
            std::memcpy(bytes.data() + i * 4, &f, 4);
        } else {
            const auto s = static_cast<std::int16_t>(value * 32767.0);
            std::memcpy(bytes.data() + i * 2, &s, 2);
        }
    }
    return bytes;
}

void measure(const char* label, SampleFormat format) {
    const std::vector<std::uint8_t> packet = stereoPacket(format);
    std::vector<float> block;
    MonoRing ring;
    ring.reset(kRate);
    float check = 0.0f;

    const auto runOnce = [&] {
        block.assign(kFrames, 0.0f);
        tessun::audio::convertToMono(format, packet.data(), kFrames, kChannels, block.data());
        ring.append(block.data(), block.size());
        check += block[kFrames / 2];
    };
    for (int i = 0; i < 2000; ++i) {
        runOnce(); // warm up, and fill the ring so that every append wraps or trims
    }

    constexpr int kRounds = 7;
    constexpr int kPackets = 20000;
    double best = 1e300;
    for (int round = 0; round < kRounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kPackets; ++i) {
            runOnce();
        }
        const auto elapsed = std::chrono::steady_clock::now() - start;
        const double ns = std::chrono::duration<double, std::nano>(elapsed).count() / kPackets;
        if (ns < best) {
            best = ns;
        }
    }
    std::printf("%-20s %8.0f ns per packet  (%.4f%% of the packet's %.0f ms)\n", label, best,
                100.0 * best / kPacketNs, kPacketNs / 1e6);
    volatile float keep = check; // the result stays observable, so the work is not optimised away
    (void)keep;
}

} // namespace

int main() {
    std::printf("Mono conversion + ring write of one 480-frame stereo packet (best of 7 x 20000)\n");
    measure("stereo float32", SampleFormat::Float32);
    measure("stereo 16-bit PCM", SampleFormat::Int16);
    return 0;
}
