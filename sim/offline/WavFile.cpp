#include "sim/offline/WavFile.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace tessun::offline {

namespace {

std::uint32_t le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint16_t le16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

std::optional<MonoSound> fail(std::string* error, const char* text) {
    if (error) {
        *error = text;
    }
    return std::nullopt;
}

} // namespace

std::optional<MonoSound> readWav(const std::filesystem::path& path, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return fail(error, "cannot open the file");
    }
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                           std::istreambuf_iterator<char>());
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
        std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
        return fail(error, "not a RIFF WAVE file");
    }
    std::uint16_t format = 0, channels = 0, bits = 0;
    std::uint32_t rate = 0;
    const unsigned char* data = nullptr;
    std::size_t dataSize = 0;
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const unsigned char* chunk = bytes.data() + at;
        const std::size_t size = le32(chunk + 4);
        const std::size_t body = at + 8;
        const std::size_t available = bytes.size() - body;
        if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 16 && available >= 16) {
            format = le16(chunk + 8);
            channels = le16(chunk + 10);
            rate = le32(chunk + 12);
            bits = le16(chunk + 22);
            if (format == 0xFFFE && size >= 40 && available >= 40) {
                format = le16(chunk + 32); // the sub-format's first two bytes
            }
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            data = chunk + 8;
            dataSize = std::min(size, available);
        }
        at = body + size + (size & 1);
    }
    if (!data || channels == 0 || rate == 0) {
        return fail(error, "no format or no data chunk");
    }
    const bool pcm16 = format == 1 && bits == 16;
    const bool float32 = format == 3 && bits == 32;
    if (!pcm16 && !float32) {
        return fail(error, "only 16-bit integer and 32-bit float samples are read");
    }
    const std::size_t frameBytes = static_cast<std::size_t>(channels) * (bits / 8);
    const std::size_t frames = dataSize / frameBytes;
    MonoSound sound;
    sound.sampleRate = rate;
    sound.samples.resize(frames);
    for (std::size_t f = 0; f < frames; ++f) {
        float sum = 0.0f;
        for (std::uint16_t c = 0; c < channels; ++c) {
            const unsigned char* p = data + f * frameBytes + c * (bits / 8);
            if (pcm16) {
                sum += static_cast<float>(static_cast<std::int16_t>(le16(p))) / 32768.0f;
            } else {
                float value;
                std::memcpy(&value, p, sizeof value);
                sum += value;
            }
        }
        sound.samples[f] = sum / channels;
    }
    return sound;
}

} // namespace tessun::offline
