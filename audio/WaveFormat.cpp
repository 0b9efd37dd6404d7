#include "audio/WaveFormat.h"

#include <ks.h>
#include <ksmedia.h>

namespace tessun::audio {

namespace {

SampleFormat floatFormat(WORD bits) {
    return bits == 32 ? SampleFormat::Float32 : SampleFormat::Unknown;
}

SampleFormat pcmFormat(WORD bits) {
    switch (bits) {
    case 16:
        return SampleFormat::Int16;
    case 24:
        return SampleFormat::Int24;
    case 32:
        return SampleFormat::Int32;
    default:
        return SampleFormat::Unknown;
    }
}

} // namespace

SampleFormat detectSampleFormat(const WAVEFORMATEX* format) {
    if (!format) {
        return SampleFormat::Unknown;
    }
    switch (format->wFormatTag) {
    case WAVE_FORMAT_IEEE_FLOAT:
        return floatFormat(format->wBitsPerSample);
    case WAVE_FORMAT_PCM:
        return pcmFormat(format->wBitsPerSample);
    case WAVE_FORMAT_EXTENSIBLE: {
        if (format->cbSize < sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX)) {
            return SampleFormat::Unknown; // too short to carry a subformat
        }
        const auto* extensible = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(format);
        if (IsEqualGUID(extensible->SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT)) {
            return floatFormat(format->wBitsPerSample);
        }
        if (IsEqualGUID(extensible->SubFormat, KSDATAFORMAT_SUBTYPE_PCM)) {
            return pcmFormat(format->wBitsPerSample);
        }
        return SampleFormat::Unknown;
    }
    default:
        return SampleFormat::Unknown;
    }
}

} // namespace tessun::audio
