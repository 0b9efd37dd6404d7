/*
 * Recomputes the detector outputs for each recorded FFT size and compares every float bit for bit
 * with the reference file. The first differences are reported with the block index, kind and
 * length. A second test checks that the recorded set reaches detections, zero flatness, and both
 * strong and weak spectral matches at every size. The file is found through TESSUN_SOURCE_DIR, or
 * the working directory when that is unset.
 */
#include "DetectionGolden.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

namespace tessun::test::golden {
namespace {

std::filesystem::path fixturePath() {
    const char* source = std::getenv("TESSUN_SOURCE_DIR");
    return std::filesystem::path(source != nullptr ? source : ".") / "tests" / "detection" /
           "detection_golden.bin";
}

// A decode failure is recorded without ending the test and returns whatever was decoded. The
// callers' size assertion then stops the test.
std::vector<SizeRun> loadFixture() {
    std::vector<SizeRun> runs;
    std::string error;
    EXPECT_TRUE(decode(test::readBytes(fixturePath()), runs, error)) << fixturePath() << ": " << error;
    return runs;
}

std::uint32_t bitsOf(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

// Nine significant digits tell any two floats apart, and the hex bits show differences such as
// negative zero.
std::string describe(float f) {
    std::ostringstream out;
    out.precision(9);
    out << f << " (0x" << std::hex << bitsOf(f) << ")";
    return out.str();
}

TEST(DetectionGolden, EveryOutputMatchesTheRecordedBits) {
    const std::vector<SizeRun> golden = loadFixture();
    ASSERT_EQ(golden.size(), fftSizes().size());

    for (const SizeRun& expected : golden) {
        SCOPED_TRACE("N = " + std::to_string(expected.fftSize));
        const SizeRun actual = run(expected.fftSize);
        ASSERT_EQ(actual.outputs.size(), expected.outputs.size());

        int reported = 0;
        for (std::size_t i = 0; i < actual.outputs.size(); ++i) {
            const Outputs& a = actual.outputs[i];
            const Outputs& e = expected.outputs[i];
            const Block& block = blocks()[i];
            const struct {
                const char* name;
                float actual, expected;
            } fields[] = {{"confidence", a.confidence, e.confidence},
                          {"flatness", a.flatness, e.flatness},
                          {"energy", a.energy, e.energy},
                          {"spectralMatch", a.spectralMatch, e.spectralMatch},
                          {"correlation", a.correlation, e.correlation},
                          {"similarity", a.similarity, e.similarity},
                          {"centroid", a.centroid, e.centroid}};
            for (const auto& f : fields) {
                // Because && short-circuits, reported rises once per difference, but only the
                // first 20 differences produce messages. Comparing bits also treats 0 and -0 as
                // different, and a NaN as equal to a NaN with the same bits.
                if (bitsOf(f.actual) != bitsOf(f.expected) && reported++ < 20) {
                    ADD_FAILURE() << "block " << i << " (" << kindName(block.kind) << ", "
                                  << block.samples.size() << " samples): " << f.name << " "
                                  << describe(f.actual) << ", recorded " << describe(f.expected);
                }
            }
            if (a.detected != e.detected && reported++ < 20) {
                ADD_FAILURE() << "block " << i << " (" << kindName(block.kind) << "): detected " << a.detected
                              << ", recorded " << e.detected;
            }
        }
        // reported restarts at each size, so each size's differences are counted separately.
        EXPECT_EQ(reported, 0) << "blocks differing from the recorded outputs";
    }
}

// The comparison is only worth something if the set reaches every path:
// detection runs, blocks with and without bins above the magnitude floor,
// blocks that match the profile and blocks that do not.
TEST(DetectionGolden, RecordedSetCoversDetectionAndQuietBlocks) {
    const std::vector<SizeRun> golden = loadFixture();
    ASSERT_EQ(golden.size(), fftSizes().size());
    for (std::size_t s = 0; s < golden.size(); ++s) {
        const SizeRun& r = golden[s];
        SCOPED_TRACE("N = " + std::to_string(r.fftSize));
        // The recorded sizes must follow fftSizes order.
        EXPECT_EQ(r.fftSize, fftSizes()[s]);
        ASSERT_EQ(r.outputs.size(), blocks().size());
        std::size_t detected = 0, zeroFlatness = 0, strongMatch = 0, weakMatch = 0;
        for (const Outputs& o : r.outputs) {
            // Each bool comparison adds 0 or 1 to its count.
            detected += o.detected;
            zeroFlatness += o.flatness == 0.0f;
            strongMatch += o.spectralMatch > 0.8f;
            weakMatch += o.spectralMatch < 0.3f;
        }
        EXPECT_GE(detected, 50u);
        EXPECT_GE(zeroFlatness, 10u);
        EXPECT_GE(strongMatch, 50u);
        EXPECT_GE(weakMatch, 50u);
    }
}

} // namespace
} // namespace tessun::test::golden
