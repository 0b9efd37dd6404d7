#include "audio/SampleConversion.h"

#include <algorithm>
#include <cstring>

namespace tessun::audio {

namespace {

struct Float32Reader {
    static constexpr std::size_t size = 4;
    static float read(const std::uint8_t* p) {
        float value;
        std::memcpy(&value, p, sizeof value);
        return value;
    }
};

struct Int16Reader {
    static constexpr std::size_t size = 2;
    static float read(const std::uint8_t* p) {
        std::int16_t value;
        std::memcpy(&value, p, sizeof value);
        return int16ToFloat(value);
    }
};

struct Int24Reader {
    static constexpr std::size_t size = 3;
    static float read(const std::uint8_t* p) { return int24ToFloat(p); }
};

struct Int32Reader {
    static constexpr std::size_t size = 4;
    static float read(const std::uint8_t* p) {
        std::int32_t value;
        std::memcpy(&value, p, sizeof value);
        return int32ToFloat(value);
    }
};

// Mean of each frame's channels, summed in channel order in single precision.
template <typename Reader>
void downmix(const std::uint8_t* data, std::size_t frameCount, std::uint16_t channels, float* out) {
    if (channels == 0) {
        std::fill(out, out + frameCount, 0.0f);
        return;
    }
    const std::size_t frameBytes = Reader::size * channels;
    const float divisor = static_cast<float>(channels);
    for (std::size_t i = 0; i < frameCount; ++i) {
        const std::uint8_t* frame = data + i * frameBytes;
        float sum = 0.0f;
        for (std::uint16_t j = 0; j < channels; ++j) {
            sum += Reader::read(frame + j * Reader::size);
        }
        out[i] = sum / divisor;
    }
}

} // namespace

std::size_t bytesPerSample(SampleFormat format) {
    switch (format) {
    case SampleFormat::Float32:
    case SampleFormat::Int32:
        return 4;
    case SampleFormat::Int16:
        return 2;
    case SampleFormat::Int24:
        return 3;
    case SampleFormat::Unknown:
        break;
    }
    return 0;
}

void downmixFloat32(const std::uint8_t* data, std::size_t frameCount, std::uint16_t channels, float* out) {
    downmix<Float32Reader>(data, frameCount, channels, out);
}

void downmixInt16(const std::uint8_t* data, std::size_t frameCount, std::uint16_t channels, float* out) {
    downmix<Int16Reader>(data, frameCount, channels, out);
}

void downmixInt24(const std::uint8_t* data, std::size_t frameCount, std::uint16_t channels, float* out) {
    downmix<Int24Reader>(data, frameCount, channels, out);
}

void downmixInt32(const std::uint8_t* data, std::size_t frameCount, std::uint16_t channels, float* out) {
    downmix<Int32Reader>(data, frameCount, channels, out);
}

void convertToMono(SampleFormat format, const std::uint8_t* data, std::size_t frameCount,
                   std::uint16_t channels, float* out) {
    switch (format) {
    case SampleFormat::Float32:
        downmixFloat32(data, frameCount, channels, out);
        return;
    case SampleFormat::Int16:
        downmixInt16(data, frameCount, channels, out);
        return;
    case SampleFormat::Int24:
        downmixInt24(data, frameCount, channels, out);
        return;
    case SampleFormat::Int32:
        downmixInt32(data, frameCount, channels, out);
        return;
    case SampleFormat::Unknown:
        break;
    }
    std::fill(out, out + frameCount, 0.0f);
}

} // namespace tessun::audio
