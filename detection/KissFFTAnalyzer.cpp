#include "detection/KissFFTAnalyzer.h"

#include "common/Log.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace tessun::detection {

namespace {
constexpr float kTwoPi = 6.2831855f;
constexpr float kMagnitudeFloor = 1e-10f;
} // namespace

void KissFFTAnalyzer::FftConfigDeleter::operator()(kiss_fftr_state* cfg) const {
    std::free(cfg);
}

KissFFTAnalyzer::KissFFTAnalyzer(std::uint32_t sampleRate, std::size_t fftSize)
    : sampleRate_(sampleRate), fftSize_(fftSize),
      frequencyResolution_(static_cast<float>(sampleRate) / static_cast<float>(fftSize)),
      numBins_(fftSize / 2 + 1) {
    if (fftSize_ == 0 || (fftSize_ & (fftSize_ - 1)) != 0) {
        throw std::invalid_argument("FFT size must be a power of 2");
    }

    inputBuffer_.resize(fftSize_);
    fftOutput_.resize(numBins_);
    window_.resize(fftSize_);

    // Symmetric Hann window: first and last coefficient are 0.
    const float denominator = static_cast<float>(fftSize_ - 1);
    for (std::size_t i = 0; i < fftSize_; ++i) {
        window_[i] = 0.5f * (1.0f - std::cos(kTwoPi * static_cast<float>(i) / denominator));
    }

    fftConfig_.reset(kiss_fftr_alloc(static_cast<int>(fftSize_), 0, nullptr, nullptr));
    if (!fftConfig_) {
        throw std::runtime_error("Failed to allocate KissFFT configuration");
    }

    common::logDebug("Created KissFFT spectral analyzer: ", fftSize_, " point FFT at ", sampleRate_, " Hz");
    common::logDebug("Frequency resolution: ", frequencyResolution_, " Hz/bin, ", numBins_, " bins");
}

KissFFTAnalyzer::~KissFFTAnalyzer() = default;

float KissFFTAnalyzer::binToFrequency(std::size_t bin) const {
    return static_cast<float>(bin) * frequencyResolution_;
}

std::size_t KissFFTAnalyzer::frequencyToBin(float frequency) const {
    // Clamp while still in float: converting a huge or NaN value to an
    // integer type is undefined.
    if (!(frequency >= 0.0f)) {
        return 0;
    }
    const float position = frequency / frequencyResolution_ + 0.5f;
    const std::size_t lastBin = numBins_ - 1;
    if (!(position < static_cast<float>(lastBin))) {
        return lastBin;
    }
    return static_cast<std::size_t>(position);
}

SpectralResult KissFFTAnalyzer::analyze(const float* samples, std::size_t count) {
    SpectralResult result;
    result.magnitudes.assign(numBins_, 0.0f);
    if (samples == nullptr || count == 0) {
        return result;
    }

    result.energy = computeEnergy(samples, count);
    applyWindow(samples, count);
    kiss_fftr(fftConfig_.get(), inputBuffer_.data(), fftOutput_.data());

    const float scale = 2.0f / static_cast<float>(fftSize_);
    float* magnitudes = result.magnitudes.data();
    for (std::size_t k = 0; k < numBins_; ++k) {
        const float re = fftOutput_[k].r;
        const float im = fftOutput_[k].i;
        magnitudes[k] = std::sqrt(re * re + im * im) * scale;
    }
    // DC and Nyquist have no mirror image in the single-sided spectrum.
    magnitudes[0] *= 0.5f;
    if (numBins_ > 1) {
        magnitudes[numBins_ - 1] *= 0.5f;
    }

    result.flatness = computeFlatness(result.magnitudes);
    result.centroid = computeCentroid(result.magnitudes);
    return result;
}

float KissFFTAnalyzer::computeEnergy(const float* samples, std::size_t count) {
    double sum = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double s = static_cast<double>(samples[i]);
        sum += s * s;
    }
    return static_cast<float>(sum / static_cast<double>(count));
}

void KissFFTAnalyzer::applyWindow(const float* samples, std::size_t count) {
    std::fill(inputBuffer_.begin(), inputBuffer_.end(), 0.0f);
    if (count >= fftSize_) {
        // Only the newest fftSize samples reach the FFT.
        const float* tail = samples + (count - fftSize_);
        for (std::size_t i = 0; i < fftSize_; ++i) {
            inputBuffer_[i] = tail[i] * window_[i];
        }
    } else {
        // Right-aligned and zero-padded in front; the window index follows the
        // buffer position, so a short block gets the falling end of the window.
        const std::size_t offset = fftSize_ - count;
        for (std::size_t j = 0; j < count; ++j) {
            inputBuffer_[offset + j] = samples[j] * window_[offset + j];
        }
    }
}

float KissFFTAnalyzer::computeFlatness(const std::vector<float>& magnitudes) {
    if (magnitudes.empty()) {
        return 0.0f;
    }
    double logSum = 0.0;
    double sum = 0.0;
    std::size_t counted = 0;
    for (std::size_t k = 1; k < magnitudes.size(); ++k) {
        const float v = magnitudes[k];
        if (v > kMagnitudeFloor) {
            const double value = static_cast<double>(v);
            logSum += std::log(value);
            sum += value;
            ++counted;
        }
    }
    if (counted == 0 || sum < static_cast<double>(kMagnitudeFloor)) {
        return 0.0f;
    }
    const double n = static_cast<double>(counted);
    const double flatness = std::exp(logSum / n) / (sum / n);
    // Magnitudes that overflowed to infinity give infinity over infinity.
    if (std::isnan(flatness)) {
        return 0.0f;
    }
    return std::clamp(static_cast<float>(flatness), 0.0f, 1.0f);
}

float KissFFTAnalyzer::computeCentroid(const std::vector<float>& magnitudes) const {
    if (magnitudes.empty()) {
        return 0.0f;
    }
    float weighted = 0.0f;
    float total = 0.0f;
    for (std::size_t k = 0; k < magnitudes.size(); ++k) {
        weighted += binToFrequency(k) * magnitudes[k];
        total += magnitudes[k];
    }
    if (total < kMagnitudeFloor) {
        return 0.0f;
    }
    return weighted / total;
}

std::unique_ptr<ISpectralAnalyzer> createSpectralAnalyzer(std::uint32_t sampleRate, std::size_t fftSize) {
    return std::make_unique<KissFFTAnalyzer>(sampleRate, fftSize);
}

} // namespace tessun::detection
