#pragma once

// Natural logarithms for the detector's per-bin work, much cheaper than the C
// runtime's and giving the same results.
//
// naturalLog(float) returns exactly std::log of the value taken in double and
// rounded to float (the correctly rounded logarithm) for every float: the
// value is reduced to k, c and r with x = 2^k * c * (1 + r), |r| <= 2^-8, c
// from a table of 128 entries, and k ln 2 + ln c + log1p(r) is evaluated in
// double with a short series. Its error is far below 2^-38 relative, so the
// double result rounds to the same float as the exact logarithm unless it lies
// within that distance of a point halfway between two floats; those rare
// values (about one in 8000) are handed to the C runtime. Zero, subnormal and
// negative values, infinities and NaN go to the C runtime as well.
//
// LogProduct sums the natural logarithms of many positive floats with a
// single logarithm: it multiplies their mantissas and adds their exponents.

#include <cmath>
#include <cstdint>
#include <cstring>

namespace tessun::detection {

namespace logdetail {

struct TableEntry {
    double invc; // 1 / c, rounded to double
    double logc; // ln c, rounded to double
};

// c = 1 + i / 128 for i = 0 to 127.
extern const TableEntry kTable[128];

// ln 2 split so that an exponent of up to 2^20 times the high part is exact.
constexpr double kLn2High = 0x1.62e42fef00000p-1;
constexpr double kLn2Low = 0x1.473de6af278edp-34;

// k ln 2 for k = i - 127, i = 0 to 255 (the biased exponent of a float).
struct MultiplesOfLn2 {
    double value[256];
};
constexpr MultiplesOfLn2 makeMultiplesOfLn2() {
    MultiplesOfLn2 m{};
    for (int i = 0; i < 256; ++i) {
        const double k = static_cast<double>(i - 127);
        m.value[i] = k * kLn2High + k * kLn2Low; // the first product is exact
    }
    return m;
}
inline constexpr MultiplesOfLn2 kMultiplesOfLn2 = makeMultiplesOfLn2();

// The C runtime's logarithm, for the values the fast path leaves alone.
float slowLog(float x);

inline std::uint32_t bitsOf(float x) {
    std::uint32_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

inline float floatOf(std::uint32_t u) {
    float x;
    std::memcpy(&x, &u, sizeof x);
    return x;
}

inline std::uint64_t bitsOf(double x) {
    std::uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

inline double doubleOf(std::uint64_t u) {
    double x;
    std::memcpy(&x, &u, sizeof x);
    return x;
}

} // namespace logdetail

inline float naturalLog(float x) {
    using namespace logdetail;
    const std::uint32_t ix = bitsOf(x);
    if (ix - 0x00800000u >= 0x7F800000u - 0x00800000u) {
        return slowLog(x); // zero, subnormal, negative, infinite or NaN
    }
    // Round the mantissa to the nearest of 128 steps; a carry moves the value
    // into the next binade, so that values just below 1 meet c = 1 too.
    const std::uint32_t rounded = ix + 0x8000u;
    const std::uint32_t biasedK = rounded >> 23;
    const TableEntry& e = kTable[(rounded >> 16) & 127u];
    // z = x / 2^k, within 2^-8 of c, built as a double straight from the
    // float's bits. For c = 1 (values near 1, where the logarithm is small)
    // invc is 1 and r is exact.
    const std::uint32_t zBits = ix - ((biasedK - 127u) << 23);
    const double z = doubleOf((static_cast<std::uint64_t>(zBits) << 29) + (std::uint64_t{1023 - 127} << 52));
    const double r = z * e.invc - 1.0;
    // log1p(r) to a relative error below 2^-42 for |r| <= 2^-8.
    const double tail = -0.5 + r * (1.0 / 3 + r * (-0.25 + r * 0.2));
    const double y = (kMultiplesOfLn2.value[biasedK] + e.logc) + (r + (r * r) * tail);

    // Rounding to float looks at the 29 low bits of the double; a value within
    // 2^15 units (a relative 2^-38) of the halfway pattern 2^28 could round
    // either way.
    constexpr std::uint64_t kLowMask = (std::uint64_t{1} << 29) - 1;
    constexpr std::uint64_t kHalf = std::uint64_t{1} << 28;
    constexpr std::uint64_t kMargin = std::uint64_t{1} << 15;
    if (((bitsOf(y) & kLowMask) - (kHalf - kMargin)) < 2 * kMargin) {
        return slowLog(x);
    }
    return static_cast<float>(y);
}

// Sum of the natural logarithms of positive finite floats, kept as a product
// of mantissas and a sum of exponents. The sum and the product are the same
// in exact arithmetic; in double they differ by a few parts in 10^15.
class LogProduct {
public:
    // value must be a positive, normal, finite float.
    void add(float value) {
        const std::uint32_t bits = logdetail::bitsOf(value);
        exponent_ += static_cast<std::int64_t>(bits >> 23) - 127;
        product_ *= static_cast<double>(logdetail::floatOf((bits & 0x007FFFFFu) | 0x3F800000u));
        // Each factor is below 2, so 64 of them stay below 2^64.
        if (++pending_ == 64) {
            takeExponent(product_, exponent_);
            pending_ = 0;
        }
    }

    double logSum() const {
        double product = product_;
        std::int64_t exponent = exponent_;
        takeExponent(product, exponent);
        const double e = static_cast<double>(exponent);
        return e * logdetail::kLn2High + (e * logdetail::kLn2Low + std::log(product));
    }

private:
    // Moves the binary exponent of a positive product into exponent, leaving
    // the product in [1, 2).
    static void takeExponent(double& product, std::int64_t& exponent) {
        const std::uint64_t bits = logdetail::bitsOf(product);
        exponent += static_cast<std::int64_t>(bits >> 52) - 1023;
        product = logdetail::doubleOf((bits & 0x000FFFFFFFFFFFFFull) | 0x3FF0000000000000ull);
    }

    double product_ = 1.0;
    std::int64_t exponent_ = 0;
    int pending_ = 0;
};

} // namespace tessun::detection
