/*
 * Tests how the noise detector learns a profile from training blocks, and how that profile is
 * saved to and loaded from the binary training-data file. The fixture supplies detectors, a
 * controllable clock and sample blocks. The helpers here build file images from a header and
 * spectrum and decode little-endian fields from saved bytes. In-process tests check the derived
 * profile and thresholds, the energy floor and sample minimum, and that failed training keeps the
 * old profile. File tests check the exact byte layout and round trip, each rejection with its
 * logged error, size and timestamp limits, a different FFT size, Windows sharing and save
 * failures.
 */
#include "detection/FFTNoiseDetector.h"
#include "detection/KissFFTAnalyzer.h"
#include "detection/SpectralComparison.h"
#include "detection/TrainingDataFile.h"

#include "tests/detection/DetectorFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace tessun::detection {
namespace {

using common::LogLevel;
using test::LogCapture;
using test::readBytes;
using test::TempDir;
using test::writeBytes;

// Adds file-building helpers and a scratch directory, fresh for each test, to the shared detector
// fixture.
class TrainingData : public test::DetectorFixture {
protected:
    // A header that passes every check; cases copy it and change one field, so each rejection has
    // a single cause.
    static TrainingDataHeader validHeader(std::uint32_t profileSize) {
        TrainingDataHeader h;
        h.magic = kTrainingMagic;
        h.version = 1;
        h.sampleRate = 44100;
        h.fftSize = 2048;
        h.profileSize = profileSize;
        h.energyThreshold = 0.02f;
        h.correlationThreshold = 0.49f;
        h.flatnessThreshold = 0.25f;
        h.timestamp = 1700000000;
        return h;
    }

    // A file image: the encoded header followed by the encoded spectrum, as one byte string.
    static std::string fileBytes(const TrainingDataHeader& h, const std::vector<float>& spectrum) {
        const auto header = encodeTrainingHeader(h);
        std::string bytes(header.begin(), header.end());
        const auto body = encodeSpectrum(spectrum);
        bytes.append(body.begin(), body.end());
        return bytes;
    }

    // Values 0.001 to 0.097, repeating every 97 bins. All are finite and positive, so a large
    // profile passes the value checks.
    static std::vector<float> ramp(std::size_t n) {
        std::vector<float> v(n);
        for (std::size_t i = 0; i < n; ++i) {
            v[i] = 0.001f * static_cast<float>(i % 97 + 1);
        }
        return v;
    }

    TempDir dir;
};

// Reads a little-endian 32-bit value; each byte passes through unsigned char so bytes of 0x80 and
// up do not sign-extend into the high bits.
std::uint32_t u32At(const std::string& b, std::size_t offset) {
    const auto byte = [&b](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(b[i]));
    };
    return byte(offset) | byte(offset + 1) << 8 | byte(offset + 2) << 16 | byte(offset + 3) << 24;
}

// Reinterprets the four bytes as a float through memcpy, so the stored bit pattern is compared as
// is.
float f32At(const std::string& b, std::size_t offset) {
    const std::uint32_t bits = u32At(b, offset);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// --------------------------------------------------------------------------
// In-process training

TEST_F(TrainingData, IdenticalSamplesGiveUnitLengthProfile) {
    LogCapture log;
    auto detector = makeDetector();
    train(*detector, quietBlock()); // an older profile that must be replaced
    // Drops the first training's messages so only the second session is checked below.
    log.clear();

    // The expected profile is this block's magnitudes divided by their Euclidean norm, so its
    // squared length sums to 1. before and after bracket the training, and trainedAt must fall
    // between them.
    const auto block = loudBlock();
    KissFFTAnalyzer analyzer(kRate, kFft);
    const SpectralResult s = analyzer.analyze(block.data(), block.size());
    const auto before = std::chrono::system_clock::now();
    train(*detector, block);
    const auto after = std::chrono::system_clock::now();

    const NoiseProfile& p = detector->profile();
    ASSERT_EQ(p.spectrum.size(), s.magnitudes.size());
    double norm = 0.0;
    for (float m : s.magnitudes) {
        norm += static_cast<double>(m) * m;
    }
    norm = std::sqrt(norm);
    double length = 0.0;
    for (std::size_t k = 0; k < p.spectrum.size(); ++k) {
        ASSERT_NEAR(p.spectrum[k], s.magnitudes[k] / norm, 1e-6);
        length += static_cast<double>(p.spectrum[k]) * p.spectrum[k];
    }
    EXPECT_NEAR(length, 1.0, 1e-5);

    // With all samples alike there is no energy spread. The CV threshold is therefore 0, the
    // energy threshold is that one energy, and the minimum is 0.3 times it. The correlation
    // threshold is 0.4 + (1 − 0.7) × 0.3 = 0.49, with 0.7 the sensitivity in effect when
    // setSensitivity is not called.
    EXPECT_EQ(p.energyThreshold, s.energy);
    EXPECT_EQ(p.correlationThreshold, 0.4f + (1.0f - 0.7f) * 0.3f);
    EXPECT_FLOAT_EQ(p.correlationThreshold, 0.49f);
    EXPECT_EQ(p.sampleRate, kRate);
    EXPECT_GE(p.trainedAt, before);
    EXPECT_LE(p.trainedAt, after);
    EXPECT_EQ(detector->flatnessThreshold(), s.flatness);
    EXPECT_EQ(detector->energyMinThreshold(), 0.3f * s.energy);
    EXPECT_EQ(detector->energyCvThreshold(), 0.0f);
    EXPECT_TRUE(detector->isTrained());
    EXPECT_FALSE(detector->isTraining());

    const auto info = log.messages(LogLevel::Info);
    const std::vector<std::string> prefixes{"Started noise detection training",
                                            "  Energy min threshold: ",
                                            "  Energy CV threshold: 0",
                                            "Training complete: 5 samples",
                                            "  Energy threshold: ",
                                            "  Correlation threshold: 0.49",
                                            "  Flatness threshold: "};
    ASSERT_EQ(info.size(), prefixes.size());
    for (std::size_t i = 0; i < info.size(); ++i) {
        // rfind at position 0 tests that each message starts with its prefix. The energy min and
        // CV lines precede the completion line.
        EXPECT_EQ(info[i].rfind(prefixes[i], 0), 0u) << info[i];
    }
}

// The energy threshold is the mean of the six energies, and the minimum is 0.3 times the smallest.
// The CV threshold is the population standard deviation (divided by n) over the mean. Sensitivity
// 0.2 gives a correlation threshold of 0.4 + 0.8 × 0.3 = 0.64.
TEST_F(TrainingData, ThresholdsFollowTheTrainingEnergies) {
    auto detector = makeDetector();
    detector->setSensitivity(0.2f);
    detector->startTraining();
    std::vector<float> energies;
    KissFFTAnalyzer analyzer(kRate, kFft);
    for (float gain : {0.5f, 0.8f, 1.0f, 1.2f, 1.6f, 0.9f}) {
        const auto block = scaled(gain);
        energies.push_back(analyzer.analyze(block.data(), block.size()).energy);
        detector->addTrainingSample(block.data(), block.size());
    }
    ASSERT_TRUE(detector->finishTraining());

    // Sums run in float in sample order because the checks below use exact equality.
    float sum = 0.0f, smallest = energies.front();
    for (float e : energies) {
        sum += e;
        smallest = std::min(smallest, e);
    }
    const float mean = sum / static_cast<float>(energies.size());
    float squares = 0.0f;
    for (float e : energies) {
        squares += (e - mean) * (e - mean);
    }
    const float sd = std::sqrt(squares / static_cast<float>(energies.size()));
    EXPECT_EQ(detector->profile().energyThreshold, mean);
    EXPECT_EQ(detector->energyMinThreshold(), 0.3f * smallest);
    EXPECT_EQ(detector->energyCvThreshold(), sd / mean);
    EXPECT_EQ(detector->profile().correlationThreshold, 0.4f + (1.0f - 0.2f) * 0.3f);
}

TEST_F(TrainingData, SamplesAtOrBelowTheEnergyFloorAreRejected) {
    // Find the constant level whose mean square is exactly the float 1e-5.
    KissFFTAnalyzer analyzer(kRate, kFft);
    // Steps down to a level whose energy is not above the floor, then up until the energy reaches
    // it. The assert fails if no float level gives exactly 1e-5f. above is the first level whose
    // energy exceeds the floor.
    float level = std::sqrt(1e-5f);
    auto energyOf = [&](float v) {
        const auto block = test::constant(v, kBlock);
        return analyzer.analyze(block.data(), block.size()).energy;
    };
    while (energyOf(level) > 1e-5f)
        level = std::nextafter(level, 0.0f);
    while (energyOf(level) < 1e-5f)
        level = std::nextafter(level, 1.0f);
    ASSERT_EQ(energyOf(level), 1e-5f);
    float above = level;
    while (energyOf(above) <= 1e-5f)
        above = std::nextafter(above, 1.0f);

    LogCapture log;
    auto detector = makeDetector();
    detector->startTraining();
    const auto atFloor = test::constant(level, kBlock);
    const auto justAbove = test::constant(above, kBlock);
    // The four samples exactly at the floor are rejected, so the floor itself counts as no signal;
    // the four just above it are accepted.
    for (int i = 0; i < 4; ++i) {
        detector->addTrainingSample(atFloor.data(), atFloor.size());
        detector->addTrainingSample(justAbove.data(), justAbove.size());
    }
    EXPECT_EQ(log.countStartingWith("Rejected training sample (no signal): energy="), 4u);
    EXPECT_EQ(log.countStartingWith("Added training sample: energy="), 4u);

    // Four accepted samples are not enough; a second call finds training over.
    EXPECT_FALSE(detector->finishTraining());
    // The message shows that five accepted samples is the minimum.
    EXPECT_EQ(log.messages(LogLevel::Error), std::vector<std::string>{"Not enough training samples: 4 < 5"});
    EXPECT_FALSE(detector->isTraining());
    EXPECT_FALSE(detector->finishTraining());
    EXPECT_EQ(log.messages(LogLevel::Error).size(), 1u);
    EXPECT_FALSE(detector->isTrained());
}

// Outside a session, adding and finishing do nothing and log no error. Inside one, a null pointer,
// a zero count and a silent block all yield no accepted sample. That produces a different error
// from the too-few-samples case.
TEST_F(TrainingData, TrainingWithoutSamplesOrOutsideASessionFails) {
    LogCapture log;
    auto detector = makeDetector();
    const auto block = loudBlock();
    detector->addTrainingSample(block.data(), block.size()); // not training: ignored
    EXPECT_FALSE(detector->finishTraining());
    EXPECT_TRUE(log.messages(LogLevel::Error).empty());

    detector->startTraining();
    EXPECT_TRUE(detector->isTraining());
    detector->addTrainingSample(nullptr, kBlock);
    detector->addTrainingSample(block.data(), 0);
    detector->addTrainingSample(silentBlock().data(), kBlock);
    EXPECT_FALSE(detector->finishTraining());
    EXPECT_EQ(log.messages(LogLevel::Error), std::vector<std::string>{"No valid training samples collected"});
    EXPECT_FALSE(detector->isTrained());
}

TEST_F(TrainingData, DetectionGoesOnWithOldProfileDuringTraining) {
    auto detector = makeDetector();
    train(*detector, loudBlock());
    const NoiseProfile before = detector->profile();
    detector->startTraining();
    // Starting a session keeps the previous profile active: isTrained stays true and a loud block
    // still scores above 0.6.
    EXPECT_TRUE(detector->isTrained());
    EXPECT_GT(step(*detector, loudBlock()).confidence, 0.6f);
    // A failed training keeps the old profile.
    EXPECT_FALSE(detector->finishTraining());
    EXPECT_TRUE(detector->isTrained());
    EXPECT_EQ(detector->profile().spectrum, before.spectrum);
}

// --------------------------------------------------------------------------
// The training-data file

TEST_F(TrainingData, SaveWritesTheSharedLayoutAndLoadRestoresItExactly) {
    auto trained = makeDetector();
    train(*trained, loudBlock());
    const auto path = dir / "training_data.bin";
    LogCapture log;
    ASSERT_TRUE(trained->saveTrainingData(path));
    EXPECT_TRUE(log.contains(LogLevel::Info, "Saved training data to: " + path.string()));

    const NoiseProfile& p = trained->profile();
    const auto bytes = readBytes(path);
    // A 56-byte header, then 4 bytes per bin: a 2048-point FFT gives 2048/2 + 1 = 1025 bins, so 56
    // + 4100 bytes.
    ASSERT_EQ(bytes.size(), 56u + 4u * 1025u);
    // Offsets: 0 magic, 4 version, 8 sample rate, 12 FFT size, 16 bin count, then 20, 24 and 28
    // the energy, correlation and flatness thresholds. At 32 is a 64-bit seconds count in two
    // little-endian halves, and bytes 40 to 55 are zero padding.
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "TESN");
    EXPECT_EQ(u32At(bytes, 4), 1u);
    EXPECT_EQ(u32At(bytes, 8), 48000u);
    EXPECT_EQ(u32At(bytes, 12), 2048u);
    EXPECT_EQ(u32At(bytes, 16), 1025u);
    EXPECT_EQ(f32At(bytes, 20), p.energyThreshold);
    EXPECT_EQ(f32At(bytes, 24), p.correlationThreshold);
    EXPECT_EQ(f32At(bytes, 28), trained->flatnessThreshold());
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(p.trainedAt.time_since_epoch()).count();
    // The timestamp is stored as whole seconds, so loading yields trainedAt truncated to those
    // seconds.
    EXPECT_EQ(static_cast<std::int64_t>(u32At(bytes, 32)) | static_cast<std::int64_t>(u32At(bytes, 36)) << 32,
              seconds);
    for (std::size_t i = 40; i < 56; ++i) {
        EXPECT_EQ(bytes[i], '\0') << i;
    }
    for (std::size_t k = 0; k < 1025; ++k) {
        ASSERT_EQ(f32At(bytes, 56 + 4 * k), p.spectrum[k]) << k;
    }

    auto loaded = makeDetector();
    log.clear();
    ASSERT_TRUE(loaded->loadTrainingData(path));
    EXPECT_TRUE(loaded->isTrained());
    const NoiseProfile& q = loaded->profile();
    // Every bit of every bin survives the round trip, not only its value.
    // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison)
    EXPECT_EQ(std::memcmp(q.spectrum.data(), p.spectrum.data(), 4 * 1025), 0);
    EXPECT_EQ(q.energyThreshold, p.energyThreshold);
    EXPECT_EQ(q.correlationThreshold, p.correlationThreshold);
    EXPECT_EQ(loaded->flatnessThreshold(), trained->flatnessThreshold());
    EXPECT_EQ(q.sampleRate, 48000u);
    EXPECT_EQ(q.trainedAt, std::chrono::system_clock::time_point(std::chrono::seconds(seconds)));
    EXPECT_EQ(log.messages(LogLevel::Info).front(), "Loaded training data from: " + path.string());

    // Both detectors now judge blocks identically.
    for (int i = 0; i < 40; ++i) {
        // Per ten blocks, seven loud and three silent, with the clock advanced 10 ms before each.
        // Both detectors see the same input at the same time.
        const auto block = i % 10 < 7 ? loudBlock() : silentBlock();
        clock.advance(std::chrono::milliseconds(10));
        const DetectionResult a = trained->analyze(block.data(), block.size());
        const DetectionResult b = loaded->analyze(block.data(), block.size());
        ASSERT_EQ(a.confidence, b.confidence);
        ASSERT_EQ(a.spectralMatch, b.spectralMatch);
        ASSERT_EQ(a.detected, b.detected);
    }
}

// A hand-built 3-bin file loads as written. The sample rate of 44100 and the flatness of 0.25 come
// from the header, not from the detector's own rate.
TEST_F(TrainingData, LoadLogsWhatItRead) {
    const auto path = dir / "p.bin";
    writeBytes(path, fileBytes(validHeader(3), {0.1f, 0.2f, 0.3f}));
    LogCapture log;
    auto detector = makeDetector();
    ASSERT_TRUE(detector->loadTrainingData(path));
    EXPECT_EQ(log.messages(LogLevel::Info),
              (std::vector<std::string>{"Loaded training data from: " + path.string(),
                                        "  Sample rate: 44100 Hz", "  Profile size: 3 bins",
                                        "  Energy threshold: 0.02", "  Correlation threshold: 0.49"}));
    EXPECT_EQ(detector->profile().sampleRate, 44100u);
    EXPECT_EQ(detector->flatnessThreshold(), 0.25f);
    EXPECT_EQ(detector->profile().spectrum, (std::vector<float>{0.1f, 0.2f, 0.3f}));
}

// Each case is written to the same path and loaded by an untrained and a trained detector. Each
// load must fail with the case's error, logged once per detector, and leave both detectors exactly
// as before.
TEST_F(TrainingData, InvalidFilesAreRejectedAndLeaveTheProfileAlone) {
    const auto valid = fileBytes(validHeader(4), {0.1f, 0.2f, 0.3f, 0.4f});
    // Builds a file from the valid header after change edits it; the optional spectrum lets value
    // cases swap in one bad bin.
    auto withHeader = [&](auto change, std::vector<float> spectrum = {0.1f, 0.2f, 0.3f, 0.4f}) {
        TrainingDataHeader h = validHeader(4);
        change(h);
        return fileBytes(h, spectrum);
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::string path = (dir / "bad.bin").string();

    struct Case {
        const char* name;
        std::string bytes;
        std::string error;
    };
    std::vector<Case> cases{
        {"three bytes", {'T', 'E', 'S'}, "Invalid training data file format (bad magic)"},
        {"empty file", {}, "Invalid training data file format (bad magic)"},
        {"foreign magic", withHeader([](auto& h) {
             // A magic differing only in its last byte is rejected too.
             h.magic = {'T', 'E', 'S', 'X'};
         }),
         "Invalid training data file format (bad magic)"},
        {"version 2", withHeader([](auto& h) { h.version = 2; }), "Unsupported training data version: 2"},
        {"version 0", withHeader([](auto& h) { h.version = 0; }), "Unsupported training data version: 0"},
        {"no bins", withHeader([](auto& h) { h.profileSize = 0; }), "Invalid profile size: 0"},
        {"too many bins", withHeader([](auto& h) { h.profileSize = 100001; }),
         "Invalid profile size: 100001"},
        {"header only", valid.substr(0, 56), "Failed to read training data from: " + path},
        {"short spectrum", valid.substr(0, valid.size() - 1), "Failed to read training data from: " + path},
        {"short header", valid.substr(0, 30), "Failed to read training data from: " + path},
        {"NaN bin", withHeader([](auto&) {}, {0.1f, nan, 0.3f, 0.4f}),
         "Invalid training data values in: " + path},
        {"infinite bin", withHeader([](auto&) {}, {0.1f, 0.2f, inf, 0.4f}),
         "Invalid training data values in: " + path},
        {"negative bin", withHeader([](auto&) {}, {0.1f, 0.2f, 0.3f, -0.4f}),
         "Invalid training data values in: " + path},
        {"infinite energy threshold", withHeader([&](auto& h) { h.energyThreshold = inf; }),
         "Invalid training data values in: " + path},
        {"NaN correlation threshold", withHeader([&](auto& h) { h.correlationThreshold = nan; }),
         "Invalid training data values in: " + path},
        {"NaN flatness threshold", withHeader([&](auto& h) { h.flatnessThreshold = -nan; }),
         "Invalid training data values in: " + path},
    };

    // Files too short to hold the magic, 0 or 3 bytes, report bad magic rather than a read
    // failure, while the 30-byte file with an intact magic reports the read failure. Only version
    // 1 and 1 to 100000 bins pass. -nan is still a NaN, with its sign bit set.
    auto untrained = makeDetector();
    auto trained = makeDetector();
    train(*trained, loudBlock());
    const NoiseProfile before = trained->profile();
    const float flatnessBefore = trained->flatnessThreshold();

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeBytes(path, c.bytes);
        // A fresh capture per case, so the two expected errors are the only ones seen.
        LogCapture log;
        EXPECT_FALSE(untrained->loadTrainingData(path));
        EXPECT_FALSE(trained->loadTrainingData(path));
        EXPECT_EQ(log.messages(LogLevel::Error), (std::vector<std::string>{c.error, c.error}));

        EXPECT_FALSE(untrained->isTrained());
        EXPECT_TRUE(untrained->profile().spectrum.empty());
        EXPECT_TRUE(trained->isTrained());
        EXPECT_EQ(trained->profile().spectrum, before.spectrum);
        EXPECT_EQ(trained->profile().energyThreshold, before.energyThreshold);
        EXPECT_EQ(trained->profile().correlationThreshold, before.correlationThreshold);
        EXPECT_EQ(trained->profile().sampleRate, before.sampleRate);
        EXPECT_EQ(trained->profile().trainedAt, before.trainedAt);
        EXPECT_EQ(trained->flatnessThreshold(), flatnessBefore);
    }

    LogCapture log;
    // A missing file fails at open, with its own message.
    const auto missing = dir / "missing.bin";
    EXPECT_FALSE(untrained->loadTrainingData(missing));
    EXPECT_EQ(log.messages(LogLevel::Error),
              std::vector<std::string>{"Failed to open file for reading: " + missing.string()});
}

// 100000 bins is the largest size accepted; 100001 is rejected above. Loading reads only
// profileSize bins, so the five extra bytes are ignored, and the 3-bin profile replaces the
// 100000-bin one.
TEST_F(TrainingData, AcceptsLargestProfileAndIgnoresTrailingBytes) {
    const auto big = dir / "big.bin";
    writeBytes(big, fileBytes(validHeader(100000), ramp(100000)));
    auto detector = makeDetector();
    ASSERT_TRUE(detector->loadTrainingData(big));
    EXPECT_EQ(detector->profile().spectrum.size(), 100000u);

    const auto padded = dir / "padded.bin";
    auto bytes = fileBytes(validHeader(3), {0.5f, 0.25f, 0.125f});
    bytes += std::string("\xDE\xAD\xBE\xEF\x01", 5);
    writeBytes(padded, bytes);
    ASSERT_TRUE(detector->loadTrainingData(padded));
    EXPECT_EQ(detector->profile().spectrum, (std::vector<float>{0.5f, 0.25f, 0.125f}));
}

TEST_F(TrainingData, ProfileOfAnotherFftSizeIsComparedOverTheShorterLength) {
    // A 4096-point detector trained on five identical sine blocks saves fftSize 4096 and 4096/2 +
    // 1 = 2049 bins.
    auto large = std::make_unique<FFTNoiseDetector>(kRate, 4096, clock.function());
    const auto block = test::sine(700.0, 0.6f, kRate, 4096);
    large->startTraining();
    for (int i = 0; i < 5; ++i) {
        large->addTrainingSample(block.data(), block.size());
    }
    ASSERT_TRUE(large->finishTraining());
    const auto path = dir / "large.bin";
    ASSERT_TRUE(large->saveTrainingData(path));
    EXPECT_EQ(u32At(readBytes(path), 12), 4096u);

    auto detector = makeDetector();
    // The profile loads unchanged at 2049 bins into the 2048-point detector, whose blocks give
    // 1025 magnitudes.
    ASSERT_TRUE(detector->loadTrainingData(path));
    const auto& profile = detector->profile().spectrum;
    ASSERT_EQ(profile.size(), 2049u);

    const auto test = loudBlock();
    KissFFTAnalyzer analyzer(kRate, kFft);
    const auto magnitudes = analyzer.analyze(test.data(), test.size()).magnitudes;
    // spectralMatch must equal exactly the square root of the correlation times the log-spectral
    // similarity, taken between the 1025 magnitudes and the 2049-bin profile.
    const float expected = std::sqrt(computeCorrelation(magnitudes, profile) *
                                     computeLogSpectralSimilarity(magnitudes, profile));
    EXPECT_EQ(step(*detector, test).spectralMatch, expected);
}

// Seconds counts that fit the clock, including negative ones and zero, load as that time. The
// int64 extremes and 2e13 seconds overflow a 64-bit tick count at 100 ns or finer. Those load as
// the epoch with one warning, and the load still succeeds.
TEST_F(TrainingData, TimestampOutsideTheClockRangeLoadsAsUnknown) {
    using std::chrono::system_clock;
    struct Case {
        std::int64_t stamp;
        system_clock::time_point expected;
        bool warned;
    };
    const system_clock::time_point epoch{};
    for (const Case c : {Case{1700000000, epoch + std::chrono::seconds(1700000000), false},
                         Case{-86400, epoch - std::chrono::seconds(86400), false}, Case{0, epoch, false},
                         Case{std::numeric_limits<std::int64_t>::max(), epoch, true},
                         Case{std::numeric_limits<std::int64_t>::min(), epoch, true},
                         Case{20000000000LL * 1000, epoch, true}}) {
        SCOPED_TRACE(c.stamp);
        TrainingDataHeader h = validHeader(2);
        h.timestamp = c.stamp;
        const auto path = dir / "stamp.bin";
        writeBytes(path, fileBytes(h, {0.5f, 0.5f}));
        LogCapture log;
        auto detector = makeDetector();
        ASSERT_TRUE(detector->loadTrainingData(path));
        EXPECT_EQ(detector->profile().trainedAt, c.expected);
        EXPECT_EQ(log.messages(LogLevel::Warn).size(), c.warned ? 1u : 0u);
    }
}

TEST_F(TrainingData, FileHeldOpenByAnotherWriterStaysUsable) {
    auto trained = makeDetector();
    train(*trained, loudBlock());
    const auto path = dir / "shared.bin";
    ASSERT_TRUE(trained->saveTrainingData(path));

    // Another process (the driver) may keep the file open for writing while
    // sharing it; both load and save must still work.
    struct HandleCloser {
        // Closes the handle when other goes out of scope at the end of the test.
        void operator()(HANDLE h) const { CloseHandle(h); }
    };
    // This handle holds read and write access and shares both. Under Windows sharing rules, the
    // detector's later opens succeed only if they also share reading and writing.
    std::unique_ptr<void, HandleCloser> other(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_NE(other.get(), INVALID_HANDLE_VALUE);
    auto loaded = makeDetector();
    EXPECT_TRUE(loaded->loadTrainingData(path));
    EXPECT_TRUE(trained->saveTrainingData(path));
    EXPECT_EQ(loaded->profile().spectrum, trained->profile().spectrum);
}

// Saving with no profile fails before any file is created. A path inside a missing folder fails at
// open, so save does not create parent directories.
TEST_F(TrainingData, SaveFailuresAreReported) {
    LogCapture log;
    auto detector = makeDetector();
    const auto path = dir / "never.bin";
    EXPECT_FALSE(detector->saveTrainingData(path));
    EXPECT_EQ(log.messages(LogLevel::Error), std::vector<std::string>{"No training data to save"});
    EXPECT_FALSE(std::filesystem::exists(path));

    train(*detector, loudBlock());
    log.clear();
    const auto unreachable = dir / "no-such-folder" / "training_data.bin";
    EXPECT_FALSE(detector->saveTrainingData(unreachable));
    EXPECT_EQ(log.messages(LogLevel::Error),
              std::vector<std::string>{"Failed to open file for writing: " + unreachable.string()});
}

} // namespace
} // namespace tessun::detection
