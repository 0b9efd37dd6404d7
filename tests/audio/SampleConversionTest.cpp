// Conversion of capture packets to mono float, the mix-format reading, the
// ring of the most recent samples and the device-name narrowing.
#include <windows.h>

#include <ks.h>
#include <ksmedia.h>
#include <mmreg.h>

#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "audio/MonoRing.h"
#include "audio/SampleConversion.h"
#include "audio/WASAPIAudioCapture.h"
#include "audio/WaveFormat.h"

namespace tessun::audio {
namespace {

template <typename T>
std::vector<std::uint8_t> bytesOf(const std::vector<T>& samples) {
    std::vector<std::uint8_t> bytes(samples.size() * sizeof(T));
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

std::vector<std::uint8_t> int24Bytes(const std::vector<std::int32_t>& samples) {
    std::vector<std::uint8_t> bytes;
    for (const std::int32_t s : samples) {
        const auto u = static_cast<std::uint32_t>(s);
        bytes.push_back(static_cast<std::uint8_t>(u));
        bytes.push_back(static_cast<std::uint8_t>(u >> 8));
        bytes.push_back(static_cast<std::uint8_t>(u >> 16));
    }
    return bytes;
}

TEST(SampleConverters, IntegerFullScaleAndMidpoints) {
    EXPECT_EQ(int16ToFloat(-32768), -1.0f);
    EXPECT_EQ(int16ToFloat(16384), 0.5f);
    EXPECT_EQ(int16ToFloat(0), 0.0f);
    EXPECT_EQ(int16ToFloat(32767), 32767.0f / 32768.0f);
    EXPECT_LT(int16ToFloat(32767), 1.0f);

    const std::uint8_t min24[3] = {0x00, 0x00, 0x80};
    const std::uint8_t max24[3] = {0xFF, 0xFF, 0x7F};
    const std::uint8_t minusOne24[3] = {0xFF, 0xFF, 0xFF};
    const std::uint8_t half24[3] = {0x00, 0x00, 0x40};
    EXPECT_EQ(int24ToFloat(min24), -1.0f);
    EXPECT_EQ(int24ToFloat(max24), 8388607.0f / 8388608.0f);
    EXPECT_LT(int24ToFloat(max24), 1.0f);
    EXPECT_EQ(int24ToFloat(minusOne24), -1.0f / 8388608.0f);
    EXPECT_EQ(int24ToFloat(half24), 0.5f);

    EXPECT_EQ(int32ToFloat(std::numeric_limits<std::int32_t>::min()), -1.0f);
    EXPECT_EQ(int32ToFloat(0x40000000), 0.5f);
    EXPECT_LE(int32ToFloat(std::numeric_limits<std::int32_t>::max()), 1.0f);
}

struct DownmixCase {
    const char* name;
    SampleFormat format;
    std::vector<std::uint8_t> packet;
    std::uint16_t channels;
    std::vector<float> expected;
};

TEST(Downmix, EveryEncodingAveragesTheChannelsOfEachFrame) {
    const std::vector<DownmixCase> cases = {
        {"float mono", SampleFormat::Float32, bytesOf<float>({0.25f, -0.5f, 1.0f}), 1, {0.25f, -0.5f, 1.0f}},
        {"float stereo",
         SampleFormat::Float32,
         bytesOf<float>({0.5f, -0.25f, 1.0f, 1.0f}),
         2,
         {0.125f, 1.0f}},
        {"float three channels",
         SampleFormat::Float32,
         bytesOf<float>({0.3f, 0.6f, 0.9f}),
         3,
         {(0.3f + 0.6f + 0.9f) / 3.0f}},
        {"int16 stereo",
         SampleFormat::Int16,
         bytesOf<std::int16_t>({-32768, 16384, 16384, 16384}),
         2,
         {-0.25f, 0.5f}},
        {"int24 stereo", SampleFormat::Int24, int24Bytes({-8388608, 0, 4194304, 4194304}), 2, {-0.5f, 0.5f}},
        {"int32 mono",
         SampleFormat::Int32,
         bytesOf<std::int32_t>({std::numeric_limits<std::int32_t>::min(), 0x40000000}),
         1,
         {-1.0f, 0.5f}},
        {"int32 four channels",
         SampleFormat::Int32,
         bytesOf<std::int32_t>({0x40000000, 0x40000000, 0, 0}),
         4,
         {0.25f}},
    };
    for (const DownmixCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> out(c.expected.size(), 42.0f);
        convertToMono(c.format, c.packet.data(), out.size(), c.channels, out.data());
        for (std::size_t i = 0; i < out.size(); ++i) {
            EXPECT_FLOAT_EQ(out[i], c.expected[i]) << "frame " << i;
        }
    }
}

TEST(Downmix, ReadsUnalignedPackets) {
    const std::vector<float> frames = {0.5f, -0.25f, 0.75f, 0.25f};
    std::vector<std::uint8_t> buffer(1 + frames.size() * sizeof(float));
    std::memcpy(buffer.data() + 1, frames.data(), frames.size() * sizeof(float));
    float out[2] = {};
    downmixFloat32(buffer.data() + 1, 2, 2, out);
    EXPECT_FLOAT_EQ(out[0], 0.125f);
    EXPECT_FLOAT_EQ(out[1], 0.5f);
}

TEST(Downmix, UnknownFormatOrNoChannelsGivesSilence) {
    const std::vector<std::uint8_t> packet(64, 0x7F);
    std::vector<float> out(8, 1.0f);
    convertToMono(SampleFormat::Unknown, packet.data(), out.size(), 2, out.data());
    EXPECT_EQ(out, std::vector<float>(8, 0.0f));
    out.assign(8, 1.0f);
    convertToMono(SampleFormat::Float32, packet.data(), out.size(), 0, out.data());
    EXPECT_EQ(out, std::vector<float>(8, 0.0f));
}

WAVEFORMATEXTENSIBLE extensible(const GUID& subFormat, WORD containerBits, WORD validBits, WORD channels) {
    WAVEFORMATEXTENSIBLE f{};
    f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f.Format.nChannels = channels;
    f.Format.nSamplesPerSec = 48000;
    f.Format.wBitsPerSample = containerBits;
    f.Format.nBlockAlign = static_cast<WORD>(channels * containerBits / 8);
    f.Format.nAvgBytesPerSec = f.Format.nBlockAlign * 48000;
    f.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    f.Samples.wValidBitsPerSample = validBits;
    f.SubFormat = subFormat;
    return f;
}

WAVEFORMATEX plain(WORD tag, WORD bits) {
    WAVEFORMATEX f{};
    f.wFormatTag = tag;
    f.nChannels = 2;
    f.nSamplesPerSec = 48000;
    f.wBitsPerSample = bits;
    f.nBlockAlign = static_cast<WORD>(2 * bits / 8);
    return f;
}

TEST(DetectSampleFormat, PlainFormats) {
    struct Case {
        WORD tag;
        WORD bits;
        SampleFormat expected;
    };
    const Case cases[] = {
        {WAVE_FORMAT_IEEE_FLOAT, 32, SampleFormat::Float32},
        {WAVE_FORMAT_IEEE_FLOAT, 64, SampleFormat::Unknown},
        {WAVE_FORMAT_PCM, 8, SampleFormat::Unknown},
        {WAVE_FORMAT_PCM, 16, SampleFormat::Int16},
        {WAVE_FORMAT_PCM, 24, SampleFormat::Int24},
        {WAVE_FORMAT_PCM, 32, SampleFormat::Int32},
        {WAVE_FORMAT_PCM, 20, SampleFormat::Unknown},
        {0x0055 /* MPEG layer 3 */, 16, SampleFormat::Unknown},
    };
    for (const Case& c : cases) {
        const WAVEFORMATEX format = plain(c.tag, c.bits);
        EXPECT_EQ(detectSampleFormat(&format), c.expected) << "tag " << c.tag << ", " << c.bits << " bits";
    }
    EXPECT_EQ(detectSampleFormat(nullptr), SampleFormat::Unknown);
}

TEST(DetectSampleFormat, ExtensibleFormatsGoByContainerSize) {
    WAVEFORMATEXTENSIBLE f = extensible(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 32, 32, 2);
    EXPECT_EQ(detectSampleFormat(&f.Format), SampleFormat::Float32);
    f = extensible(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 64, 64, 2);
    EXPECT_EQ(detectSampleFormat(&f.Format), SampleFormat::Unknown);
    f = extensible(KSDATAFORMAT_SUBTYPE_PCM, 16, 16, 2);
    EXPECT_EQ(detectSampleFormat(&f.Format), SampleFormat::Int16);
    f = extensible(KSDATAFORMAT_SUBTYPE_PCM, 24, 24, 2);
    EXPECT_EQ(detectSampleFormat(&f.Format), SampleFormat::Int24);
    f = extensible(KSDATAFORMAT_SUBTYPE_PCM, 8, 8, 2);
    EXPECT_EQ(detectSampleFormat(&f.Format), SampleFormat::Unknown);
    const GUID aLaw = {0x00000006, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
    f = extensible(aLaw, 16, 16, 2);
    EXPECT_EQ(detectSampleFormat(&f.Format), SampleFormat::Unknown);

    // 24 valid bits in 32-bit containers are read as 32-bit integers.
    f = extensible(KSDATAFORMAT_SUBTYPE_PCM, 32, 24, 1);
    ASSERT_EQ(detectSampleFormat(&f.Format), SampleFormat::Int32);
    const std::int32_t container = 0x40000000;
    float out = 0.0f;
    convertToMono(detectSampleFormat(&f.Format), reinterpret_cast<const std::uint8_t*>(&container), 1, 1,
                  &out);
    EXPECT_EQ(out, 0.5f);

    // An extensible tag without room for its subformat is not read past its end.
    f = extensible(KSDATAFORMAT_SUBTYPE_PCM, 16, 16, 2);
    f.Format.cbSize = 0;
    EXPECT_EQ(detectSampleFormat(&f.Format), SampleFormat::Unknown);
}

std::vector<float> ramp(float from, std::size_t n) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), from);
    return v;
}

TEST(MonoRing, KeepsTheNewestSamplesInOrderUpToItsCapacity) {
    MonoRing ring;
    ring.reset(10);
    std::vector<float> out = {-1.0f};
    EXPECT_FALSE(ring.take(out));
    EXPECT_EQ(out, std::vector<float>{-1.0f}) << "an empty ring leaves the argument untouched";

    ring.append(ramp(0, 4).data(), 4);
    ring.append(ramp(4, 4).data(), 4);
    ASSERT_TRUE(ring.take(out));
    EXPECT_EQ(out, ramp(0, 8));
    EXPECT_EQ(ring.size(), 0u);

    // Wraps around: 7 + 7 samples keep the newest 10, oldest first.
    ring.append(ramp(0, 7).data(), 7);
    ring.append(ramp(7, 7).data(), 7);
    EXPECT_EQ(ring.size(), 10u);
    ASSERT_TRUE(ring.take(out));
    EXPECT_EQ(out, ramp(4, 10));

    // A block larger than the ring leaves only its tail.
    ring.append(ramp(0, 3).data(), 3);
    ring.append(ramp(100, 25).data(), 25);
    ASSERT_TRUE(ring.take(out));
    EXPECT_EQ(out, ramp(115, 10));
    EXPECT_FALSE(ring.take(out));
}

TEST(MonoRing, ManySmallPacketsAfterWrapping) {
    MonoRing ring;
    ring.reset(48000);
    std::vector<float> all;
    for (int packet = 0; packet < 150; ++packet) {
        const std::vector<float> block = ramp(static_cast<float>(packet * 480), 480);
        ring.append(block.data(), block.size());
        all.insert(all.end(), block.begin(), block.end());
    }
    std::vector<float> out;
    ASSERT_TRUE(ring.take(out));
    ASSERT_EQ(out.size(), 48000u);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), all.end() - 48000));
}

TEST(MonoRing, ChangingTheCapacityKeepsTheNewest) {
    MonoRing ring;
    ring.reset(8);
    ring.append(ramp(0, 8).data(), 8);
    ring.setCapacity(5);
    std::vector<float> out;
    ASSERT_TRUE(ring.take(out));
    EXPECT_EQ(out, ramp(3, 5));
    ring.setCapacity(0);
    ring.append(ramp(0, 3).data(), 3);
    EXPECT_FALSE(ring.take(out));
}

TEST(DeviceNameNarrow, KeepsTheLowSevenBitsOfEachCodeUnit) {
    EXPECT_EQ(deviceNameNarrow(L"Headset Mic (2)"), "Headset Mic (2)");
    EXPECT_EQ(deviceNameNarrow(L"Micr\u00F3fono"), "Micrsfono");
    EXPECT_EQ(deviceNameNarrow(L"caf\u00E9"), "cafi");
    EXPECT_EQ(deviceNameNarrow(L""), "");
}

} // namespace
} // namespace tessun::audio
