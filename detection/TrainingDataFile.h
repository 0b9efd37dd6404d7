#pragma once

// Layout of the training-data file shared with the SteamVR driver:
// a 56-byte little-endian header followed by profileSize float32 bins.
//
//   offset size field
//    0      4   magic "TESN"
//    4      4   version (uint32, 1)
//    8      4   sampleRate (uint32)
//   12      4   fftSize (uint32)
//   16      4   profileSize (uint32, 1..100000)
//   20      4   energyThreshold (float32)
//   24      4   correlationThreshold (float32)
//   28      4   flatnessThreshold (float32)
//   32      8   timestamp (int64, seconds since 1970-01-01 UTC)
//   40     16   reserved (zero)
//   56  4 x n   spectrum (float32 each)

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessun::detection {

inline constexpr std::size_t kTrainingHeaderSize = 56;
inline constexpr std::array<char, 4> kTrainingMagic{'T', 'E', 'S', 'N'};
inline constexpr std::uint32_t kTrainingVersion = 1;
inline constexpr std::uint32_t kMaxProfileSize = 100000;

struct TrainingDataHeader {
    std::array<char, 4> magic{};
    std::uint32_t version = 0;
    std::uint32_t sampleRate = 0;
    std::uint32_t fftSize = 0;
    std::uint32_t profileSize = 0;
    float energyThreshold = 0.0f;
    float correlationThreshold = 0.0f;
    float flatnessThreshold = 0.0f;
    std::int64_t timestamp = 0;
};

using TrainingHeaderBytes = std::array<unsigned char, kTrainingHeaderSize>;

// Byte-exact little-endian encoding; the reserved bytes are written as zero.
TrainingHeaderBytes encodeTrainingHeader(const TrainingDataHeader& header);
TrainingDataHeader decodeTrainingHeader(const TrainingHeaderBytes& bytes);

// Spectrum bins as consecutive little-endian float32 values.
std::vector<unsigned char> encodeSpectrum(const std::vector<float>& spectrum);
void decodeSpectrum(const unsigned char* bytes, std::size_t count, std::vector<float>& spectrum);

// Whole seconds since the epoch, truncated toward zero.
std::int64_t toUnixSeconds(std::chrono::system_clock::time_point time);

// The time point that many seconds after the epoch; the epoch itself when the
// value does not fit the system clock's range.
std::chrono::system_clock::time_point fromUnixSeconds(std::int64_t seconds);

} // namespace tessun::detection
