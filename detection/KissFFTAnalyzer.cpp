#include "detection/KissFFTAnalyzer.h"

#include "common/Log.h"
#include "detection/Logarithm.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
      numBins_(binCount(fftSize)) {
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
    std::size_t k = 0;
#if defined(__SSE2__)
    // Four bins at a time: the same multiplications, additions and correctly
    // rounded square roots as the loop below, so the same results.
    const float* spectrum = &fftOutput_[0].r;
    const __m128 scales = _mm_set1_ps(scale);
    for (; k + 4 <= numBins_; k += 4) {
        const __m128 low = _mm_loadu_ps(spectrum + 2 * k);      // re0 im0 re1 im1
        const __m128 high = _mm_loadu_ps(spectrum + 2 * k + 4); // re2 im2 re3 im3
        const __m128 re = _mm_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 im = _mm_shuffle_ps(low, high, _MM_SHUFFLE(3, 1, 3, 1));
        const __m128 power = _mm_add_ps(_mm_mul_ps(re, re), _mm_mul_ps(im, im));
        _mm_storeu_ps(magnitudes + k, _mm_mul_ps(_mm_sqrt_ps(power), scales));
    }
#endif
    for (; k < numBins_; ++k) {
        const float re = fftOutput_[k].r;
        const float im = fftOutput_[k].i;
        magnitudes[k] = std::sqrt(re * re + im * im) * scale;
    }
    // DC and Nyquist have no mirror image in the single-sided spectrum.
    magnitudes[0] *= 0.5f;
    if (numBins_ > 1) {
        magnitudes[numBins_ - 1] *= 0.5f;
    }

    computeFeatures(result);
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

void KissFFTAnalyzer::computeFeatures(SpectralResult& result) const {
    const std::vector<float>& magnitudes = result.magnitudes;
    if (magnitudes.empty()) {
        return;
    }
    // Centroid: every bin, in float. Flatness: bins 1 and up above the floor;
    // their logarithms are summed as one product, one logarithm per block
    // instead of one per bin. Zero, subnormal and NaN bins are not counted; an
    // infinite bin makes the sum of logarithms infinite. One pass serves both;
    // each sum still runs over the bins in order.
    float weighted = 0.0f;
    float total = 0.0f;
    weighted += binToFrequency(0) * magnitudes[0];
    total += magnitudes[0];
    LogProduct logs;
    bool infinite = false;
    double sum = 0.0;
    std::size_t counted = 0;
    for (std::size_t k = 1; k < magnitudes.size(); ++k) {
        const float v = magnitudes[k];
        weighted += binToFrequency(k) * v;
        total += v;
        if (v > kMagnitudeFloor) {
            if (v == std::numeric_limits<float>::infinity()) {
                infinite = true;
            } else {
                logs.add(v);
            }
            sum += static_cast<double>(v);
            ++counted;
        }
    }
    result.centroid = total < kMagnitudeFloor ? 0.0f : weighted / total;

    if (counted == 0 || sum < static_cast<double>(kMagnitudeFloor)) {
        result.flatness = 0.0f;
        return;
    }
    const double logSum = infinite ? std::numeric_limits<double>::infinity() : logs.logSum();
    const double n = static_cast<double>(counted);
    const double flatness = std::exp(logSum / n) / (sum / n);
    // Magnitudes that overflowed to infinity give infinity over infinity.
    if (std::isnan(flatness)) {
        result.flatness = 0.0f;
        return;
    }
    result.flatness = std::clamp(static_cast<float>(flatness), 0.0f, 1.0f);
}

std::unique_ptr<ISpectralAnalyzer> createSpectralAnalyzer(std::uint32_t sampleRate, std::size_t fftSize) {
    return std::make_unique<KissFFTAnalyzer>(sampleRate, fftSize);
}

} // namespace tessun::detection
