#pragma once

// Reads the sound fixtures: RIFF WAVE files of 16-bit integer or 32-bit float
// PCM, mixed down to mono floats.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessun::offline {

struct MonoSound {
    std::uint32_t sampleRate = 0;
    std::vector<float> samples;

    double seconds() const {
        return sampleRate == 0 ? 0.0 : static_cast<double>(samples.size()) / sampleRate;
    }
};

// Empty, with `error` set, when the file cannot be read or is not a WAVE file
// of a supported format.
std::optional<MonoSound> readWav(const std::filesystem::path& path, std::string* error = nullptr);

} // namespace tessun::offline
