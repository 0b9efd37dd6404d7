#pragma once

#include "detection/SpectralAnalyzer.h"

#include <kiss_fftr.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tessun::detection {

// Spectral analyzer over kissfft's real-input FFT with a symmetric Hann window.
// Every buffer is allocated at construction; analyze allocates only the
// returned magnitudes.
class KissFFTAnalyzer final : public ISpectralAnalyzer {
public:
    KissFFTAnalyzer(std::uint32_t sampleRate, std::size_t fftSize);
    ~KissFFTAnalyzer() override;

    KissFFTAnalyzer(const KissFFTAnalyzer&) = delete;
    KissFFTAnalyzer& operator=(const KissFFTAnalyzer&) = delete;

    SpectralResult analyze(const float* samples, std::size_t count) override;
    std::size_t fftSize() const override { return fftSize_; }
    std::uint32_t sampleRate() const override { return sampleRate_; }
    float frequencyResolution() const override { return frequencyResolution_; }
    float binToFrequency(std::size_t bin) const override;
    std::size_t frequencyToBin(float frequency) const override;

    std::size_t numBins() const { return numBins_; }

private:
    struct FftConfigDeleter {
        void operator()(kiss_fftr_state* cfg) const;
    };

    static float computeEnergy(const float* samples, std::size_t count);
    void applyWindow(const float* samples, std::size_t count);
    // Spectral flatness (geometric over arithmetic mean) and centroid of the
    // result's magnitudes, into the result.
    void computeFeatures(SpectralResult& result) const;

    std::uint32_t sampleRate_;
    std::size_t fftSize_;
    float frequencyResolution_;
    std::size_t numBins_;
    std::vector<float> inputBuffer_;
    std::vector<kiss_fft_cpx> fftOutput_;
    std::vector<float> window_;
    std::unique_ptr<kiss_fftr_state, FftConfigDeleter> fftConfig_;
};

} // namespace tessun::detection
