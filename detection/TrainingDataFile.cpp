/*
 * Converts the training header and spectrum to and from a fixed little-endian byte layout by
 * shifting bytes out of and into integers, so the result does not depend on the host's byte order.
 * Floats travel as their IEEE bit patterns through memcpy. Each encoder writes the same offsets
 * its decoder reads, so a header round-trips unchanged. decodeTrainingHeader checks nothing and
 * returns whatever magic, version and sizes the bytes hold.
 */
#include "detection/TrainingDataFile.h"

#include <cstring>

namespace tessun::detection {

namespace {

// Least significant byte first: 0x11223344 is written as 44 33 22 11.
void putU32(unsigned char* out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<unsigned char>((value >> (8 * i)) & 0xFFu);
    }
}

std::uint32_t getU32(const unsigned char* in) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        value |= static_cast<std::uint32_t>(in[i]) << (8 * i);
    }
    return value;
}

void putU64(unsigned char* out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<unsigned char>((value >> (8 * i)) & 0xFFu);
    }
}

std::uint64_t getU64(const unsigned char* in) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
        value |= static_cast<std::uint64_t>(in[i]) << (8 * i);
    }
    return value;
}

// Copying the bit pattern with memcpy keeps negative zero and NaN payloads exact and avoids
// reinterpreting the float through a pointer cast.
void putF32(unsigned char* out, float value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    putU32(out, bits);
}

float getF32(const unsigned char* in) {
    const std::uint32_t bits = getU32(in);
    float value = 0.0f;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

} // namespace

TrainingHeaderBytes encodeTrainingHeader(const TrainingDataHeader& header) {
    // The empty braces zero every byte, which is what leaves the reserved tail zero.
    TrainingHeaderBytes bytes{};
    // The magic is four raw chars with no terminator.
    std::memcpy(bytes.data(), header.magic.data(), header.magic.size());
    putU32(bytes.data() + 4, header.version);
    putU32(bytes.data() + 8, header.sampleRate);
    putU32(bytes.data() + 12, header.fftSize);
    putU32(bytes.data() + 16, header.profileSize);
    putF32(bytes.data() + 20, header.energyThreshold);
    putF32(bytes.data() + 24, header.correlationThreshold);
    putF32(bytes.data() + 28, header.flatnessThreshold);
    // Going through the unsigned type keeps the two's-complement bits, so a negative timestamp
    // from before 1970 decodes back to the same value.
    putU64(bytes.data() + 32, static_cast<std::uint64_t>(header.timestamp));
    // bytes 40..55 stay zero (reserved)
    return bytes;
}

TrainingDataHeader decodeTrainingHeader(const TrainingHeaderBytes& bytes) {
    TrainingDataHeader header;
    std::memcpy(header.magic.data(), bytes.data(), header.magic.size());
    header.version = getU32(bytes.data() + 4);
    header.sampleRate = getU32(bytes.data() + 8);
    header.fftSize = getU32(bytes.data() + 12);
    header.profileSize = getU32(bytes.data() + 16);
    header.energyThreshold = getF32(bytes.data() + 20);
    header.correlationThreshold = getF32(bytes.data() + 24);
    header.flatnessThreshold = getF32(bytes.data() + 28);
    header.timestamp = static_cast<std::int64_t>(getU64(bytes.data() + 32));
    return header;
}

std::vector<unsigned char> encodeSpectrum(const std::vector<float>& spectrum) {
    // Four bytes per bin; an empty spectrum gives an empty vector.
    std::vector<unsigned char> bytes(spectrum.size() * 4);
    for (std::size_t i = 0; i < spectrum.size(); ++i) {
        putF32(bytes.data() + 4 * i, spectrum[i]);
    }
    return bytes;
}

// bytes must hold 4 * count bytes; the output vector is resized to exactly count, dropping what it
// held before.
void decodeSpectrum(const unsigned char* bytes, std::size_t count, std::vector<float>& spectrum) {
    spectrum.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        spectrum[i] = getF32(bytes + 4 * i);
    }
}

std::int64_t toUnixSeconds(std::chrono::system_clock::time_point time) {
    // duration_cast truncates toward zero, so -1.5 s becomes -1 and 1.9 s becomes 1.
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

std::chrono::system_clock::time_point fromUnixSeconds(std::int64_t seconds) {
    using Duration = std::chrono::system_clock::duration;
    // The system clock counts in a fine unit (nanoseconds here), so only about
    // +-292 years of seconds fit before the conversion would overflow.
    constexpr std::int64_t limit = std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count();
    // A stored timestamp outside this range decodes to the epoch, which cannot be told apart from
    // a stored 0.
    if (seconds > limit || seconds < -limit) {
        return std::chrono::system_clock::time_point{};
    }
    return std::chrono::system_clock::time_point{
        std::chrono::duration_cast<Duration>(std::chrono::seconds{seconds})};
}

} // namespace tessun::detection
