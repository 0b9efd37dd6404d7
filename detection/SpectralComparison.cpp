/*
 * Scores a block's magnitude spectrum against a reference spectrum: Pearson correlation of the
 * linear magnitudes, a similarity of the mean-centred log magnitudes, and scores of block energy
 * and energy stability. makeSpectrumReference does the reference side once, and correlationWith,
 * logSimilarityWith and scoresWith then touch only the block. The vector forms build a throwaway
 * reference on each call. The block's logarithms go into caller-owned scratch, so the prepared
 * forms allocate nothing per block.
 */
#include "detection/SpectralComparison.h"

#include "detection/Logarithm.h"

#include <algorithm>
#include <cmath>

namespace tessun::detection {

namespace {
// Added before every logarithm so a zero magnitude gives a finite value, about -23.03, rather than
// minus infinity; also the floor below which a denominator or a threshold counts as zero.
constexpr float kTiny = 1e-10f;
} // namespace

SpectrumReference makeSpectrumReference(const float* b, std::size_t n) {
    SpectrumReference ref;
    ref.size = n;
    // An empty reference keeps empty vectors and a zero sumSquares; the comparison functions test
    // size first and return their empty-case values.
    if (n == 0) {
        return ref;
    }
    const float count = static_cast<float>(n);

    float sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        sum += b[i];
    }
    const float mean = sum / count;
    ref.centred.resize(n);
    float sumSquares = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const float d = b[i] - mean;
        ref.centred[i] = d;
        sumSquares += d * d;
    }
    ref.sumSquares = sumSquares;

    // The logarithms are stored first and centred in a second pass, because their mean is known
    // only after all n are summed.
    ref.centredLog.resize(n);
    float logSum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const float l = naturalLog(b[i] + kTiny);
        ref.centredLog[i] = l;
        logSum += l;
    }
    const float logMean = logSum / count;
    for (std::size_t i = 0; i < n; ++i) {
        ref.centredLog[i] -= logMean;
    }
    return ref;
}

// Only the block's mean is computed here; the reference's values were centred on their own mean
// when it was prepared.
float correlationWith(const float* a, const SpectrumReference& ref) {
    const std::size_t n = ref.size;
    if (n == 0) {
        return 0.0f;
    }
    float sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        sum += a[i];
    }
    const float mean = sum / static_cast<float>(n);

    float cross = 0.0f;
    float sumSquares = 0.0f;
    const float* b = ref.centred.data();
    for (std::size_t i = 0; i < n; ++i) {
        const float d = a[i] - mean;
        cross += d * b[i];
        sumSquares += d * d;
    }
    // A flat block, such as {1, 1, 1}, has every d equal to 0 and so a zero denominator; it scores
    // 0 instead of being divided by zero.
    const float denominator = std::sqrt(sumSquares * ref.sumSquares);
    if (denominator < kTiny) {
        return 0.0f;
    }
    // A negative correlation, a spectrum shaped opposite to the reference, counts as no match at
    // all.
    return std::max(0.0f, cross / denominator);
}

float logSimilarityWith(const float* a, const SpectrumReference& ref, float* scratch) {
    const std::size_t n = ref.size;
    if (n == 0) {
        return 1.0f;
    }
    float logSum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const float l = naturalLog(a[i] + kTiny);
        scratch[i] = l;
        logSum += l;
    }
    const float logMean = logSum / static_cast<float>(n);

    const float* lb = ref.centredLog.data();
    float squaredError = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        // Subtracting each side's log mean removes overall gain: a block equal to twice the
        // reference shifts every logarithm by ln 2, the shift cancels, and apart from the 1e-10
        // offset the error is 0.
        const float d = (scratch[i] - logMean) - lb[i];
        squaredError += d * d;
    }
    const float mse = squaredError / static_cast<float>(n);
    // An mse of 0 gives 1 and an mse of 2 gives e^-1, about 0.37.
    return std::exp(-mse / 2.0f);
}

SpectrumScores scoresWith(const float* a, const SpectrumReference& ref, float* scratch) {
    SpectrumScores scores;
    const std::size_t n = ref.size;
    if (n == 0) {
        return scores;
    }
    const float count = static_cast<float>(n);
    float sum = 0.0f;
    float logSum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        sum += a[i];
        const float l = naturalLog(a[i] + kTiny);
        scratch[i] = l;
        logSum += l;
    }
    const float mean = sum / count;
    const float logMean = logSum / count;

    float cross = 0.0f;
    float sumSquares = 0.0f;
    float squaredError = 0.0f;
    const float* b = ref.centred.data();
    const float* lb = ref.centredLog.data();
    for (std::size_t i = 0; i < n; ++i) {
        const float d = a[i] - mean;
        cross += d * b[i];
        sumSquares += d * d;
        const float e = (scratch[i] - logMean) - lb[i];
        squaredError += e * e;
    }
    const float denominator = std::sqrt(sumSquares * ref.sumSquares);
    scores.correlation = denominator < kTiny ? 0.0f : std::max(0.0f, cross / denominator);
    scores.similarity = std::exp(-(squaredError / count) / 2.0f);
    return scores;
}

// The reference is built from b over the shorter length, so the extra entries of the longer vector
// are ignored.
float computeCorrelation(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.empty() || b.empty()) {
        return 0.0f;
    }
    const std::size_t n = std::min(a.size(), b.size());
    return correlationWith(a.data(), makeSpectrumReference(b.data(), n));
}

float computeLogSpectralSimilarity(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.empty() || b.empty()) {
        // An empty input counts as fully similar here, while computeCorrelation gives 0 for the
        // same case.
        return 1.0f;
    }
    const std::size_t n = std::min(a.size(), b.size());
    std::vector<float> scratch(n);
    return logSimilarityWith(a.data(), makeSpectrumReference(b.data(), n), scratch.data());
}

float computeEnergyScore(float energy, float energyThreshold) {
    // Written as a negated comparison so a NaN threshold falls into the 0 case along with zero and
    // negative ones.
    if (!(energyThreshold > kTiny)) {
        return 0.0f;
    }
    // Worked values of r: 0.65 gives 0.5, 1 gives 0.84, 2.5 gives 0.9, 5 gives 1, and anything
    // below 0.3 or above 5 gives 0.
    const float r = energy / energyThreshold;
    if (r >= 0.3f && r <= 5.0f) {
        if (r < 1.0f) {
            return (r - 0.3f) / 0.7f;
        }
        return std::min(1.0f, 0.8f + 0.04f * r);
    }
    return 0.0f;
}

float computeEnergyStability(const std::vector<float>& energies) {
    const std::size_t n = energies.size();
    // Too few energies to judge spread give the neutral 0.5.
    if (n < 3) {
        return 0.5f;
    }
    const float count = static_cast<float>(n);
    float sum = 0.0f;
    for (float e : energies) {
        sum += e;
    }
    const float mean = sum / count;
    if (mean < kTiny) {
        return 0.0f;
    }
    float squares = 0.0f;
    for (float e : energies) {
        const float d = e - mean;
        squares += d * d;
    }
    const float sd = std::sqrt(squares / count);
    // Population standard deviation over the mean: {1, 2, 3} has mean 2 and sd about 0.816, giving
    // about 0.59; a spread as large as the mean gives 0.
    return std::max(0.0f, 1.0f - sd / mean);
}

} // namespace tessun::detection
