// Reading the engine's mix format.
#pragma once

#include <windows.h>

#include <mmreg.h>

#include "audio/SampleConversion.h"

namespace tessun::audio {

// The encoding of a mix format: float (32-bit only) and integer PCM of 16, 24
// or 32 bits, plain or extensible (where the container size, not the count of
// valid bits, decides). Anything else, and a null format, is Unknown.
SampleFormat detectSampleFormat(const WAVEFORMATEX* format);

} // namespace tessun::audio
