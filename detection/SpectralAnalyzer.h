#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tessun::detection {

// Spectrum and scalar features of one analysed block.
struct SpectralResult {
    std::vector<float> magnitudes; // single-sided amplitude spectrum, numBins entries
    float flatness = 0.0f;         // geometric / arithmetic mean of the magnitudes, 0..1
    float centroid = 0.0f;         // Hz
    float energy = 0.0f;           // mean square of the raw input samples
};

// Number of bins of the single-sided spectrum of an FFT of `fftSize` points:
// 0 to fftSize / 2, both included.
constexpr std::size_t binCount(std::size_t fftSize) {
    return fftSize / 2 + 1;
}

// Turns blocks of mono float samples into a magnitude spectrum of a fixed FFT size.
// Not thread-safe: calls to analyze on one instance must not overlap.
class ISpectralAnalyzer {
public:
    virtual ~ISpectralAnalyzer() {}

    virtual SpectralResult analyze(const float* samples, std::size_t count) = 0;
    virtual std::size_t fftSize() const = 0;
    virtual std::uint32_t sampleRate() const = 0;
    virtual float frequencyResolution() const = 0;
    virtual float binToFrequency(std::size_t bin) const = 0;
    virtual std::size_t frequencyToBin(float frequency) const = 0;
};

// Throws std::invalid_argument when fftSize is not a power of two and
// std::runtime_error when the FFT configuration cannot be allocated.
std::unique_ptr<ISpectralAnalyzer> createSpectralAnalyzer(std::uint32_t sampleRate, std::size_t fftSize);

} // namespace tessun::detection
