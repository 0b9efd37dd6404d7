/*
 * Checks the comparison measures that make up the detector's confidence. The energy score is
 * checked at its ratio breakpoints and energy stability on short, flat and silent histories.
 * Pearson correlation is checked clamped at 0, and log spectral similarity for ignoring scale. The
 * prepared SpectrumReference path must give results bit-identical to plain loop versions of the
 * two spectral measures.
 */
#include "detection/SpectralComparison.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace tessun::detection {
namespace {

TEST(EnergyScore, FollowsItsBreakpoints) {
    struct Case {
        float ratio;
        float score;
    };
    // Each energy is the ratio times the threshold. The score is 0 up to a ratio of 0.3, rises to
    // about 0.9986 just below 1 and is 0.84 at exactly 1. It is 1.0 at 5 and 0 above 5.
    const float threshold = 0.01f;
    for (const Case c :
         {Case{0.0f, 0.0f}, Case{0.29f, 0.0f}, Case{0.3f, 0.0f}, Case{0.65f, 0.5f}, Case{0.999f, 0.9986f},
          Case{1.0f, 0.84f}, Case{2.5f, 0.9f}, Case{5.0f, 1.0f}, Case{5.01f, 0.0f}, Case{100.0f, 0.0f}}) {
        SCOPED_TRACE(c.ratio);
        EXPECT_NEAR(computeEnergyScore(c.ratio * threshold, threshold), c.score, 1e-4f);
    }
}

// A threshold of 1e-10 or less, a non-positive threshold or a NaN energy all give 0 rather than a
// ratio.
TEST(EnergyScore, IsZeroWithoutAUsableReference) {
    EXPECT_EQ(computeEnergyScore(0.5f, 1e-10f), 0.0f);
    EXPECT_EQ(computeEnergyScore(0.5f, 0.0f), 0.0f);
    EXPECT_EQ(computeEnergyScore(0.5f, -1.0f), 0.0f);
    EXPECT_EQ(computeEnergyScore(std::nanf(""), 1.0f), 0.0f);
}

TEST(EnergyStability, CoversShortFlatAndSilentHistories) {
    // Short histories (none and two values here) get a neutral 0.5, equal energies give 1 and
    // near-zero energies give 0.
    EXPECT_EQ(computeEnergyStability({}), 0.5f);
    EXPECT_EQ(computeEnergyStability({1.0f, 5.0f}), 0.5f);
    EXPECT_EQ(computeEnergyStability(std::vector<float>(10, 0.25f)), 1.0f);
    EXPECT_EQ(computeEnergyStability(std::vector<float>(10, 1e-11f)), 0.0f);
    // mean 2, population sd 1 -> 0.5
    EXPECT_FLOAT_EQ(computeEnergyStability({1.0f, 3.0f, 1.0f, 3.0f}), 0.5f);
    // sd larger than the mean clamps to 0
    EXPECT_EQ(computeEnergyStability({0.0f, 0.0f, 0.0f, 10.0f}), 0.0f);
}

TEST(Correlation, IsPearsonClampedAtZero) {
    const std::vector<float> rising{1.0f, 2.0f, 3.0f, 4.0f, 5.0f};
    const std::vector<float> falling{5.0f, 4.0f, 3.0f, 2.0f, 1.0f};
    EXPECT_FLOAT_EQ(computeCorrelation(rising, rising), 1.0f);
    EXPECT_FLOAT_EQ(computeCorrelation(rising, {2.0f, 4.0f, 6.0f, 8.0f, 10.0f}), 1.0f);
    // Negative correlation is clamped to 0, and an empty input on either side gives 0.
    EXPECT_EQ(computeCorrelation(rising, falling), 0.0f);
    EXPECT_EQ(computeCorrelation({}, rising), 0.0f);
    EXPECT_EQ(computeCorrelation(rising, {}), 0.0f);
    // a flat vector has no variance
    EXPECT_EQ(computeCorrelation(rising, {3.0f, 3.0f, 3.0f, 3.0f, 3.0f}), 0.0f);
    // only the shorter length is compared
    EXPECT_FLOAT_EQ(computeCorrelation({1.0f, 2.0f, 3.0f, 0.0f, 0.0f}, {1.0f, 2.0f, 3.0f}), 1.0f);
}

TEST(LogSpectralSimilarity, IgnoresScaleAndPenalisesShape) {
    const std::vector<float> profile{0.1f, 0.4f, 0.2f, 0.6f, 0.05f};
    std::vector<float> louder(profile);
    for (float& v : louder) {
        v *= 1000.0f;
    }
    EXPECT_NEAR(computeLogSpectralSimilarity(profile, profile), 1.0f, 1e-6f);
    // Centring the logarithms removes any common scale, so a 1000-times louder copy still scores
    // about 1. Empty inputs give 1.
    EXPECT_NEAR(computeLogSpectralSimilarity(louder, profile), 1.0f, 1e-4f);
    EXPECT_LT(computeLogSpectralSimilarity({0.6f, 0.05f, 0.4f, 0.1f, 0.2f}, profile), 0.5f);
    EXPECT_EQ(computeLogSpectralSimilarity({}, profile), 1.0f);
    EXPECT_EQ(computeLogSpectralSimilarity(profile, {}), 1.0f);
}

// Straightforward forms of the two spectral measures, written out as plain
// loops, against which the prepared profile reference must agree exactly.
float plainCorrelation(const std::vector<float>& a, const std::vector<float>& b) {
    // Each sum runs in its own index-order loop so the float rounding is fixed. A denominator
    // below 1e-10, a flat vector for instance, gives 0.
    const std::size_t n = std::min(a.size(), b.size());
    float sa = 0.0f, sb = 0.0f;
    for (std::size_t i = 0; i < n; ++i)
        sa += a[i];
    for (std::size_t i = 0; i < n; ++i)
        sb += b[i];
    const float ma = sa / static_cast<float>(n), mb = sb / static_cast<float>(n);
    float cross = 0.0f, aa = 0.0f, bb = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        cross += (a[i] - ma) * (b[i] - mb);
        aa += (a[i] - ma) * (a[i] - ma);
        bb += (b[i] - mb) * (b[i] - mb);
    }
    const float d = std::sqrt(aa * bb);
    return d < 1e-10f ? 0.0f : std::max(0.0f, cross / d);
}

float plainSimilarity(const std::vector<float>& a, const std::vector<float>& b) {
    const std::size_t n = std::min(a.size(), b.size());
    std::vector<float> la(n), lb(n);
    float sa = 0.0f, sb = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        // The 1e-10 offset keeps a zero bin from producing log(0).
        la[i] = std::log(a[i] + 1e-10f);
        sa += la[i];
    }
    for (std::size_t i = 0; i < n; ++i) {
        lb[i] = std::log(b[i] + 1e-10f);
        sb += lb[i];
    }
    const float ma = sa / static_cast<float>(n), mb = sb / static_cast<float>(n);
    float sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const float d = (la[i] - ma) - (lb[i] - mb);
        sum += d * d;
    }
    // exp of minus half the mean squared difference of the centred logs, so equal shapes give
    // exactly 1.
    return std::exp(-(sum / static_cast<float>(n)) / 2.0f);
}

TEST(SpectrumReference, PreparedFormMatchesPlainFormulaBitForBit) {
    // The vectors have different lengths, so only the first 1025 bins of b take part.
    std::vector<float> a(1025), b(2049);
    for (std::size_t i = 0; i < a.size(); ++i) {
        a[i] = std::fabs(std::sin(0.37f * static_cast<float>(i))) * 0.01f;
    }
    for (std::size_t i = 0; i < b.size(); ++i) {
        b[i] = std::fabs(std::cos(0.11f * static_cast<float>(i))) * 0.02f;
    }
    // The reference is built from the first a.size() values of b, matching the plain forms' use of
    // the shorter length. scratch holds a.size() floats as working space for the logarithms.
    const SpectrumReference ref = makeSpectrumReference(b.data(), a.size());
    std::vector<float> scratch(a.size());
    // EXPECT_EQ holds only if the prepared path runs the same float operations in the same order
    // as the plain loops.
    EXPECT_EQ(correlationWith(a.data(), ref), plainCorrelation(a, b));
    EXPECT_EQ(logSimilarityWith(a.data(), ref, scratch.data()), plainSimilarity(a, b));
    const SpectrumScores scores = scoresWith(a.data(), ref, scratch.data());
    EXPECT_EQ(scores.correlation, plainCorrelation(a, b));
    EXPECT_EQ(scores.similarity, plainSimilarity(a, b));
    EXPECT_EQ(computeCorrelation(a, b), plainCorrelation(a, b));
    EXPECT_EQ(computeLogSpectralSimilarity(a, b), plainSimilarity(a, b));
}

} // namespace
} // namespace tessun::detection
