/*
 * Builds deterministic float test signals of a given length: a sampled sine, a constant block and
 * seeded uniform noise.
 */
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessun::test {

inline std::vector<float> sine(double frequency, float amplitude, double sampleRate, std::size_t count) {
    std::vector<float> out(count);
    // Phase advance per sample in radians, kept in double, with only each sample's result cast to
    // float.
    const double step = 2.0 * 3.14159265358979323846 * frequency / sampleRate;
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = amplitude * static_cast<float>(std::sin(step * static_cast<double>(i)));
    }
    return out;
}

inline std::vector<float> constant(float value, std::size_t count) {
    return std::vector<float>(count, value);
}

// Deterministic uniform noise in [-amplitude, amplitude].
inline std::vector<float> noise(float amplitude, std::size_t count, std::uint32_t seed = 12345) {
    std::vector<float> out(count);
    std::uint32_t state = seed;
    for (std::size_t i = 0; i < count; ++i) {
        // Linear congruential step; unsigned arithmetic wraps modulo 2^32, so the same seed always
        // gives the same sequence.
        state = state * 1664525u + 1013904223u;
        // The top 24 bits over 2^24 give a unit value in [0, 1) that a float holds exactly.
        const float unit = static_cast<float>(state >> 8) / static_cast<float>(1u << 24);
        out[i] = amplitude * (2.0f * unit - 1.0f);
    }
    return out;
}

} // namespace tessun::test
