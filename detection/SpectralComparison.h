#pragma once

// Scoring helpers of the noise detector. The profile side of each comparison
// depends only on the profile, so it is prepared once (SpectrumReference) and
// reused for every block; the arithmetic is the same as a direct computation,
// so prepared and direct forms give bit-identical results.

#include <cstddef>
#include <vector>

namespace tessun::detection {

struct SpectrumReference {
    std::size_t size = 0;          // number of leading entries compared
    float sumSquares = 0.0f;       // sum of (b - mean b)^2
    std::vector<float> centred;    // b - mean b
    std::vector<float> centredLog; // ln(b + 1e-10) - mean of those logs
};

// Prepares the first n entries of b for comparisons.
SpectrumReference makeSpectrumReference(const float* b, std::size_t n);

// Pearson correlation of the first ref.size entries of a against the
// reference, clamped below at 0. a must hold at least ref.size entries.
float correlationWith(const float* a, const SpectrumReference& ref);

// exp(-mse / 2) of the mean-centred log spectra. scratch must hold ref.size
// floats. An empty reference gives 1.
float logSimilarityWith(const float* a, const SpectrumReference& ref, float* scratch);

// Both scores of a block against the reference in two passes over the block,
// the first taking the block's sum and logarithms, the second the centred
// products; every sum runs in the same order as in correlationWith and
// logSimilarityWith, so the results are the same bits. scratch must hold
// ref.size floats.
struct SpectrumScores {
    float correlation = 0.0f;
    float similarity = 1.0f;
};
SpectrumScores scoresWith(const float* a, const SpectrumReference& ref, float* scratch);

// Direct forms over the shorter of the two vectors.
float computeCorrelation(const std::vector<float>& a, const std::vector<float>& b);
float computeLogSpectralSimilarity(const std::vector<float>& a, const std::vector<float>& b);

// Score of a block energy against the profile's reference energy.
float computeEnergyScore(float energy, float energyThreshold);

// 1 - coefficient of variation of the energies, at least 0; 0.5 with fewer
// than three entries, 0 for a mean below 1e-10.
float computeEnergyStability(const std::vector<float>& energies);

} // namespace tessun::detection
