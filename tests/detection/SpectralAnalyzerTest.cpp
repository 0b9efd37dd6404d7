/*
 * Tests the spectral analyzer at 48 kHz with a 2048-point FFT, through both createSpectralAnalyzer
 * and KissFFTAnalyzer directly. The tests cover size validation, the reported size, rate and bins,
 * and zero results for missing or silent input. They also check how blocks shorter or longer than
 * the FFT size reach the transform and the amplitude scale of the windowed spectrum. Flatness and
 * centroid are checked against formulas written out from the magnitudes. The rest covers
 * overflowing samples and the rounding and clamping of frequencyToBin.
 */
#include "detection/KissFFTAnalyzer.h"
#include "detection/SpectralAnalyzer.h"

#include "tests/detection/Signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessun::detection {
namespace {

using test::constant;
using test::noise;
using test::sine;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kFft = 2048;
// A real FFT of N points gives N/2 + 1 bins, 1025 here.
constexpr std::size_t kBins = kFft / 2 + 1;

TEST(SpectralAnalyzer, RejectsSizesThatAreNotPowersOfTwo) {
    for (std::size_t size : {std::size_t{0}, std::size_t{3}, std::size_t{1000}, std::size_t{2047}}) {
        SCOPED_TRACE(size);
        try {
            createSpectralAnalyzer(kRate, size);
            FAIL() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "FFT size must be a power of 2");
        }
    }
}

// Size 1 is a power of two, so it passes validation and fails instead when the KissFFT
// configuration is allocated.
TEST(SpectralAnalyzer, SizeOneFailsInKissFftAllocation) {
    try {
        createSpectralAnalyzer(kRate, 1);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to allocate KissFFT configuration");
    }
}

TEST(SpectralAnalyzer, ReportsSizeRateAndResolution) {
    KissFFTAnalyzer analyzer(kRate, kFft);
    EXPECT_EQ(analyzer.fftSize(), kFft);
    EXPECT_EQ(analyzer.sampleRate(), kRate);
    EXPECT_EQ(analyzer.numBins(), std::size_t{1025});
    // The resolution is 48000 / 2048 = 23.4375 Hz, so bin 4 is 93.75 Hz. An FFT of 2 still gives 2
    // bins.
    EXPECT_EQ(analyzer.frequencyResolution(), 23.4375f);
    EXPECT_EQ(analyzer.binToFrequency(4), 93.75f);

    KissFFTAnalyzer small(44100, 2);
    EXPECT_EQ(small.numBins(), std::size_t{2});
}

// A null pointer with a count and a valid pointer with count 0 both return a full-length, all-zero
// magnitude vector, not an empty one.
TEST(SpectralAnalyzer, NullOrEmptyInputGivesZeroResult) {
    auto analyzer = createSpectralAnalyzer(kRate, kFft);
    const std::vector<float> block = sine(1000.0, 0.5f, kRate, 480);
    for (const auto& [samples, count] : {std::pair<const float*, std::size_t>{nullptr, 480},
                                         std::pair<const float*, std::size_t>{block.data(), 0}}) {
        const SpectralResult r = analyzer->analyze(samples, count);
        ASSERT_EQ(r.magnitudes.size(), kBins);
        for (float m : r.magnitudes) {
            EXPECT_EQ(m, 0.0f);
        }
        EXPECT_EQ(r.flatness, 0.0f);
        EXPECT_EQ(r.centroid, 0.0f);
        EXPECT_EQ(r.energy, 0.0f);
    }
}

TEST(SpectralAnalyzer, SilenceGivesZeroFeatures) {
    auto analyzer = createSpectralAnalyzer(kRate, kFft);
    const std::vector<float> block(kFft, 0.0f);
    const SpectralResult r = analyzer->analyze(block.data(), block.size());
    ASSERT_EQ(r.magnitudes.size(), kBins);
    for (float m : r.magnitudes) {
        ASSERT_EQ(m, 0.0f);
    }
    EXPECT_EQ(r.flatness, 0.0f);
    EXPECT_EQ(r.centroid, 0.0f);
    EXPECT_EQ(r.energy, 0.0f);
}

TEST(SpectralAnalyzer, ShortBlockIsRightAlignedWithEnergyOverItsOwnLength) {
    auto analyzer = createSpectralAnalyzer(kRate, kFft);
    const std::vector<float> block = noise(0.4f, 480);
    std::vector<float> padded(kFft, 0.0f);
    // The short block is copied to the end of a zeroed FFT-sized buffer, mirroring how the
    // analyzer right-aligns it.
    std::copy(block.begin(), block.end(), padded.begin() + (kFft - block.size()));

    const SpectralResult shortResult = analyzer->analyze(block.data(), block.size());
    const SpectralResult paddedResult = analyzer->analyze(padded.data(), padded.size());

    // Same buffer reaches the FFT: identical spectra, bit for bit.
    EXPECT_EQ(shortResult.magnitudes, paddedResult.magnitudes);
    EXPECT_EQ(shortResult.flatness, paddedResult.flatness);
    EXPECT_EQ(shortResult.centroid, paddedResult.centroid);

    double sum = 0.0;
    for (float s : block) {
        sum += static_cast<double>(s) * static_cast<double>(s);
    }
    // The spectra match bit for bit, but energy is the mean square over the samples given: 480 for
    // the short block and 2048 for the padded one.
    EXPECT_EQ(shortResult.energy, static_cast<float>(sum / 480.0));
    EXPECT_EQ(paddedResult.energy, static_cast<float>(sum / 2048.0));
}

// A block twice the FFT size is transformed from its last 2048 samples only, while energy averages
// all 4096. The tripled first half therefore changes the energy but not the spectrum.
TEST(SpectralAnalyzer, LongBlockUsesTailForSpectrumAndAllSamplesForEnergy) {
    auto analyzer = createSpectralAnalyzer(kRate, kFft);
    std::vector<float> block = noise(0.8f, 2 * kFft, 7);
    // A louder first half that must not show up in the spectrum.
    for (std::size_t i = 0; i < kFft; ++i) {
        block[i] *= 3.0f;
    }
    const std::vector<float> tail(block.begin() + kFft, block.end());

    const SpectralResult longResult = analyzer->analyze(block.data(), block.size());
    const SpectralResult tailResult = analyzer->analyze(tail.data(), tail.size());
    EXPECT_EQ(longResult.magnitudes, tailResult.magnitudes);

    double sum = 0.0;
    for (float s : block) {
        sum += static_cast<double>(s) * static_cast<double>(s);
    }
    EXPECT_EQ(longResult.energy, static_cast<float>(sum / static_cast<double>(block.size())));
    EXPECT_NE(longResult.energy, tailResult.energy);
}

TEST(SpectralAnalyzer, SineAndConstantAmplitudesFollowHannCoherentGain) {
    auto analyzer = createSpectralAnalyzer(kRate, kFft);
    const float resolution = analyzer->frequencyResolution();
    struct Case {
        std::size_t bin;
        float amplitude;
    };
    for (const Case c : {Case{10, 1.0f}, Case{100, 0.5f}, Case{500, 0.25f}}) {
        SCOPED_TRACE(c.bin);
        // A frequency of bin times resolution puts the tone on a bin centre, for example bin 10 at
        // 234.375 Hz, so no energy leaks into neighbouring bins.
        const auto block = sine(c.bin * resolution, c.amplitude, kRate, kFft);
        const SpectralResult r = analyzer->analyze(block.data(), block.size());
        // The expected magnitude is half the amplitude, within 1%, for the tones and for DC alike.
        // The DC energy is the unwindowed mean square, 0.6 squared = 0.36.
        EXPECT_NEAR(r.magnitudes[c.bin], c.amplitude / 2.0f, c.amplitude * 0.01f);
        // The centroid of a pure tone sits on its bin.
        EXPECT_NEAR(r.centroid, c.bin * resolution, resolution);
        EXPECT_GE(r.flatness, 0.0f);
        EXPECT_LT(r.flatness, 0.2f);
    }

    const auto dc = constant(0.6f, kFft);
    const SpectralResult r = analyzer->analyze(dc.data(), dc.size());
    EXPECT_NEAR(r.magnitudes[0], 0.3f, 0.003f);
    EXPECT_NEAR(r.energy, 0.36f, 1e-6f);
}

// Noise spreads over all bins, so its flatness is above 0.5 and above that of a 1000 Hz tone of
// the same amplitude.
TEST(SpectralAnalyzer, NoiseIsFlatterThanATone) {
    auto analyzer = createSpectralAnalyzer(kRate, kFft);
    const auto hiss = noise(0.5f, kFft);
    const auto tone = sine(1000.0, 0.5f, kRate, kFft);
    const float noiseFlatness = analyzer->analyze(hiss.data(), hiss.size()).flatness;
    const float toneFlatness = analyzer->analyze(tone.data(), tone.size()).flatness;
    EXPECT_GT(noiseFlatness, 0.5f);
    EXPECT_LE(noiseFlatness, 1.0f);
    EXPECT_LT(toneFlatness, noiseFlatness);
}

// The flatness and centroid of a block against the formulas written out
// plainly from its magnitudes: the geometric mean of the bins above 1e-10
// (bin 0 left out) from a per-bin sum of logarithms, over their arithmetic
// mean; the magnitude-weighted mean frequency of every bin. The analyzer
// takes the logarithms as one product, which may move the flatness by at most
// a rounding step; the centroid is the same sum in the same order.
TEST(SpectralAnalyzer, FlatnessAndCentroidFollowThePlainFormulas) {
    KissFFTAnalyzer analyzer(kRate, kFft);
    struct Case {
        const char* name;
        std::vector<float> block;
        // True when some bin other than bin 0 is at or below 1e-10 and so drops out of the
        // flatness.
        bool someBinsBelowFloor;
    };
    std::vector<float> chord = sine(440.0, 0.3f, kRate, 480);
    const std::vector<float> fifth = sine(660.0, 0.2f, kRate, 480);
    for (std::size_t i = 0; i < chord.size(); ++i) {
        chord[i] += fifth[i];
    }
    const Case cases[] = {
        {"noise", noise(0.3f, kFft, 5), false}, {"tone", sine(1000.0, 0.5f, kRate, kFft), true},
        {"short chord", chord, false},          {"near-silence", noise(3e-8f, kFft, 9), true},
        {"DC", constant(0.25f, kFft), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SpectralResult r = analyzer.analyze(c.block.data(), c.block.size());
        const std::vector<float>& m = r.magnitudes;

        double logSum = 0.0, sum = 0.0;
        std::size_t counted = 0;
        float weighted = 0.0f, total = 0.0f;
        for (std::size_t k = 0; k < m.size(); ++k) {
            weighted += analyzer.binToFrequency(k) * m[k];
            total += m[k];
            // Bin 0 and bins at or below 1e-10 are left out of the flatness only. The centroid
            // sums every bin, bin 0 included.
            if (k > 0 && m[k] > 1e-10f) {
                logSum += std::log(static_cast<double>(m[k]));
                sum += m[k];
                ++counted;
            }
        }
        ASSERT_GT(counted, 0u);
        // Fewer than m.size() - 1 counted bins means at least one of bins 1 to N/2 fell below the
        // floor.
        EXPECT_EQ(counted < m.size() - 1, c.someBinsBelowFloor) << counted << " bins counted";
        const double n = static_cast<double>(counted);
        const float flatness = std::clamp(static_cast<float>(std::exp(logSum / n) / (sum / n)), 0.0f, 1.0f);
        // nextafter toward 0 and toward 1 allows exactly one float step on either side of the
        // plain result.
        EXPECT_GE(r.flatness, std::nextafter(flatness, 0.0f));
        EXPECT_LE(r.flatness, std::nextafter(flatness, 1.0f));
        // Exact equality holds because the same float accumulation runs in the same bin order.
        EXPECT_EQ(r.centroid, weighted / total);
    }
}

// Samples far outside the -1..1 range overflow the single-precision spectrum;
// the flatness stays a number from 0 to 1 (0 when it cannot be computed).
TEST(SpectralAnalyzer, OverflowingSamplesGiveAFlatnessFromZeroToOne) {
    auto analyzer = createSpectralAnalyzer(kRate, kFft);
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        float sample;
        bool overflows; // the spectrum holds infinite (or, for an infinite sample, NaN) magnitudes
    };
    for (const Case c :
         {Case{"1e19", 1e19f, false}, Case{"2e19", 2e19f, true}, Case{"-3e25", -3e25f, true},
          Case{"largest float", std::numeric_limits<float>::max(), true}, Case{"infinity", inf, true}}) {
        SCOPED_TRACE(c.name);
        std::vector<float> block = noise(0.3f, kFft, 11);
        block[kFft / 2] = c.sample; // where the window is 1
        const SpectralResult r = analyzer->analyze(block.data(), block.size());
        EXPECT_GE(r.flatness, 0.0f);
        EXPECT_LE(r.flatness, 1.0f);
        if (c.overflows) {
            EXPECT_EQ(r.flatness, 0.0f);
        } else {
            EXPECT_GT(r.flatness, 0.5f) << "one loud impulse has a flat spectrum";
        }
    }
}

// frequencyToBin rounds to the nearest bin. 11.71875 Hz, exactly half a bin, goes up to bin 1,
// while 11 Hz stays at 0. Anything above the 24000 Hz Nyquist, including +inf, clamps to 1024, and
// negative values, -inf and NaN give 0.
TEST(SpectralAnalyzer, FrequencyToBinRoundsAndClamps) {
    auto analyzer = createSpectralAnalyzer(kRate, kFft);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float frequency;
        std::size_t bin;
    };
    for (const Case c : {Case{-1.0f, 0}, Case{0.0f, 0}, Case{11.0f, 0}, Case{11.71875f, 1}, Case{12.0f, 1},
                         Case{24000.0f, 1024}, Case{30000.0f, 1024}, Case{1e30f, 1024}, Case{inf, 1024},
                         Case{-inf, 0}, Case{nan, 0}}) {
        SCOPED_TRACE(c.frequency);
        EXPECT_EQ(analyzer->frequencyToBin(c.frequency), c.bin);
    }
    // Every bin's own centre frequency maps back to that bin.
    for (std::size_t k = 0; k < kBins; ++k) {
        ASSERT_EQ(analyzer->frequencyToBin(analyzer->binToFrequency(k)), k);
    }
}

} // namespace
} // namespace tessun::detection
