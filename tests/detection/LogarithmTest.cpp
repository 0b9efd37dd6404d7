#include "detection/Logarithm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>
#include <thread>
#include <vector>

namespace tessun::detection {
namespace {

std::uint32_t bitsOf(float x) {
    std::uint32_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

float floatOf(std::uint32_t u) {
    float x;
    std::memcpy(&x, &u, sizeof x);
    return x;
}

// The correctly rounded logarithm: the C runtime's in double, rounded once.
float reference(float x) {
    return static_cast<float>(std::log(static_cast<double>(x)));
}

// Compares naturalLog with the reference for the float bit patterns
// first, first + step, ... below end; returns the number of differences and
// describes the first few.
std::uint64_t differences(std::uint64_t first, std::uint64_t end, std::uint64_t step, std::string& report) {
    std::uint64_t count = 0;
    std::ostringstream out;
    for (std::uint64_t u = first; u < end; u += step) {
        const float x = floatOf(static_cast<std::uint32_t>(u));
        const float got = naturalLog(x);
        const float want = reference(x);
        if (bitsOf(got) != bitsOf(want) && count++ < 5) {
            out << std::hexfloat << "log(" << x << ") = " << got << ", correctly rounded " << want << "\n";
        }
    }
    report += out.str();
    return count;
}

// Every float from 0.5 to 2 (where the logarithm is smallest and the reduction
// meets its edge cases), a spread of 1 in 61 of the floats of every other
// binade and of the subnormals, and +infinity. With TESSUN_LOG_EVERY_FLOAT=1 in
// the environment it checks all 2^31 non-negative floats instead, on several
// threads (about half a minute under Wine).
TEST(NaturalLog, RoundsExactlyLikeTheCorrectlyRoundedLogarithm) {
    const char* every = std::getenv("TESSUN_LOG_EVERY_FLOAT");
    constexpr std::uint64_t kHalf = 0x3F000000u; // 0.5
    constexpr std::uint64_t kTwo = 0x40000000u;  // 2
    constexpr std::uint64_t kInfinity = 0x7F800000u;
    std::string report;
    std::uint64_t bad = 0;
    std::uint64_t checked = 0;
    if (every != nullptr && std::string(every) == "1") {
        const unsigned threads = std::max(2u, std::thread::hardware_concurrency() / 2);
        std::vector<std::uint64_t> counts(threads);
        std::vector<std::string> reports(threads);
        std::vector<std::thread> workers;
        for (unsigned t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] { counts[t] = differences(t, kInfinity + 1, threads, reports[t]); });
        }
        for (auto& w : workers) {
            w.join();
        }
        for (unsigned t = 0; t < threads; ++t) {
            bad += counts[t];
            report += reports[t];
        }
        checked = kInfinity + 1;
    } else {
        bad += differences(kHalf, kTwo, 1, report);
        checked += kTwo - kHalf;
        for (std::uint64_t binade = 0; binade < 255; ++binade) {
            const std::uint64_t start = binade << 23;
            if (start == kHalf || start == kHalf + (1u << 23)) {
                continue;
            }
            // A different phase in every binade reaches other low bits.
            bad += differences(start + binade % 61, start + (1u << 23), 61, report);
            checked += ((1u << 23) - binade % 61 + 60) / 61;
        }
        bad += differences(kInfinity, kInfinity + 1, 1, report);
        checked += 1;
        // The only floats whose logarithm lies so close to halfway between two
        // floats that the series' double result alone would round the wrong
        // way (found by the check of every float with the rounding test off).
        for (std::uint32_t hard : {0x6F31A8ECu, 0x3C413D3Au, 0x5EE8984Eu, 0x41178FEBu}) {
            bad += differences(hard, hard + 1, 1, report);
            checked += 1;
        }
    }
    EXPECT_EQ(bad, 0u) << "of " << checked << " floats\n" << report;
    EXPECT_GT(checked, 50'000'000u);
}

// Zero, subnormals and the values the logarithm is not defined for give what
// the C runtime's float logarithm gives.
TEST(NaturalLog, EdgeValuesGiveTheRuntimesResults) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* name;
        float x;
    } cases[] = {
        {"zero", 0.0f},
        {"negative zero", -0.0f},
        {"smallest subnormal", std::numeric_limits<float>::denorm_min()},
        {"largest subnormal", floatOf(0x007FFFFFu)},
        {"smallest normal", std::numeric_limits<float>::min()},
        {"just below 1", floatOf(0x3F7FFFFFu)},
        {"one", 1.0f},
        {"just above 1", floatOf(0x3F800001u)},
        {"1e-10", 1e-10f},
        {"largest float", std::numeric_limits<float>::max()},
        {"infinity", inf},
        {"NaN", nan},
        {"minus one", -1.0f},
        {"minus infinity", -inf},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const float got = naturalLog(c.x);
        const float want = std::log(c.x);
        if (std::isnan(want)) {
            EXPECT_TRUE(std::isnan(got)) << got;
        } else {
            EXPECT_EQ(bitsOf(got), bitsOf(want)) << std::hexfloat << got << " vs " << want;
        }
    }
    EXPECT_EQ(naturalLog(0.0f), -std::numeric_limits<float>::infinity());
    EXPECT_EQ(naturalLog(1.0f), 0.0f);
}

// The product form of a sum of logarithms against the sum of the runtime's
// logarithms, for runs of values that drive the product to both ends of the
// double range unless it is renormalised. The reference sum is kept in long
// double: summed in double, thousands of equal terms would lose more than the
// product does.
TEST(LogProduct, SumsLogarithmsLikeAPerValueSum) {
    const float largest = std::numeric_limits<float>::max();
    struct Case {
        const char* name;
        std::vector<float> values;
    };
    std::vector<float> mixed;
    std::uint32_t state = 7;
    for (int i = 0; i < 4097; ++i) {
        state = state * 1664525u + 1013904223u;
        // Exponents from 2^-33 (about 1e-10) up to 2^127, any mantissa.
        mixed.push_back(floatOf(((94u + (state >> 8) % 161u) << 23) | (state & 0x007FFFFFu)));
    }
    const Case cases[] = {
        {"nothing", {}},
        {"one", {1.0f}},
        {"two", {2.0f}},
        {"mantissas just below 2", std::vector<float>(3000, floatOf(0x3FFFFFFFu))},
        {"the largest float", std::vector<float>(2000, largest)},
        {"1e-10", std::vector<float>(2000, 1e-10f)},
        {"mixed", mixed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogProduct product;
        long double sum = 0.0L;
        double scale = 1.0;
        for (float v : c.values) {
            product.add(v);
            const double l = std::log(static_cast<double>(v));
            sum += l;
            scale += std::fabs(l);
        }
        EXPECT_NEAR(product.logSum(), static_cast<double>(sum), 1e-14 * scale);
    }
}

} // namespace
} // namespace tessun::detection
