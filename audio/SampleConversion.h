// Conversion of interleaved capture packets to mono float samples.
//
// Pure functions over raw packet bytes: no platform types, so that every
// encoding can be checked without an audio engine.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessun::audio {

enum class SampleFormat : std::int32_t {
    Unknown = 0,
    Float32 = 1, // IEEE 754 single precision, 4 bytes
    Int16 = 2,   // signed little-endian, 2 bytes
    Int24 = 3,   // signed little-endian packed in 3 bytes
    Int32 = 4,   // signed little-endian, 4 bytes
};

// Size in bytes of one sample of `format` (0 for Unknown).
std::size_t bytesPerSample(SampleFormat format);

// Full scale maps to [-1, 1): the most negative value gives exactly -1.0.
inline float int16ToFloat(std::int16_t sample) {
    return static_cast<float>(sample) / 32768.0f;
}

// Three bytes, least significant first.
inline float int24ToFloat(const std::uint8_t* bytes) {
    std::int32_t value = static_cast<std::int32_t>(bytes[0]) | (static_cast<std::int32_t>(bytes[1]) << 8) |
                         (static_cast<std::int32_t>(bytes[2]) << 16);
    if (value & 0x800000) {
        value -= 0x1000000;
    }
    return static_cast<float>(value) / 8388608.0f;
}

inline float int32ToFloat(std::int32_t sample) {
    return static_cast<float>(sample) / 2147483648.0f;
}

// Each writes `frameCount` mono samples to `out`: the plain mean of the
// frame's `channels` samples (channels must be at least 1). `data` holds
// frameCount * channels interleaved samples; it need not be aligned.
void downmixFloat32(const std::uint8_t* data, std::size_t frameCount, std::uint16_t channels, float* out);
void downmixInt16(const std::uint8_t* data, std::size_t frameCount, std::uint16_t channels, float* out);
void downmixInt24(const std::uint8_t* data, std::size_t frameCount, std::uint16_t channels, float* out);
void downmixInt32(const std::uint8_t* data, std::size_t frameCount, std::uint16_t channels, float* out);

// Dispatches to the routine of `format`; Unknown (or no channels) fills `out`
// with zeros.
void convertToMono(SampleFormat format, const std::uint8_t* data, std::size_t frameCount,
                   std::uint16_t channels, float* out);

} // namespace tessun::audio
