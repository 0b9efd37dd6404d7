// Measures the cost of INoiseDetector::analyze on a trained detector next to
// a bare kissfft real FFT of the same size, for 10 ms blocks at 48 kHz. The
// "spectrum" column is ISpectralAnalyzer::analyze alone (window, FFT,
// magnitudes, flatness, centroid). Last, the cost of one natural logarithm:
// the C runtime's next to the detector's own and its product form.
//
//   bench_detection [milliseconds per measurement, default 300]

#include "detection/Logarithm.h"
#include "detection/NoiseDetector.h"
#include "detection/SpectralAnalyzer.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kSampleRate = 48000;
constexpr std::size_t kBlock = 480; // 10 ms
constexpr int kRounds = 7;

volatile float gSink = 0.0f;

std::vector<float> testSignal(std::size_t count, unsigned seed) {
    std::vector<float> out(count);
    unsigned state = seed;
    for (std::size_t i = 0; i < count; ++i) {
        state = state * 1664525u + 1013904223u;
        const float hiss = (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) * 0.2f;
        const double t = static_cast<double>(i) / kSampleRate;
        out[i] = 0.5f * static_cast<float>(std::sin(2.0 * 3.14159265358979 * 440.0 * t)) +
                 0.3f * static_cast<float>(std::sin(2.0 * 3.14159265358979 * 1800.0 * t)) + hiss;
    }
    return out;
}

// Median over rounds of the mean time per call, in nanoseconds.
template <typename Body>
double measure(Body body, double budgetMs) {
    // Calibrate the number of calls per round to the time budget.
    std::size_t calls = 16;
    for (;;) {
        const auto start = Clock::now();
        for (std::size_t i = 0; i < calls; ++i)
            body(i);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (ms > budgetMs / kRounds / 4 || calls > (1u << 26)) {
            calls = static_cast<std::size_t>(static_cast<double>(calls) * (budgetMs / kRounds) /
                                             std::max(ms, 1e-3));
            calls = std::max<std::size_t>(calls, 16);
            break;
        }
        calls *= 4;
    }
    std::vector<double> perCall;
    for (int round = 0; round < kRounds; ++round) {
        const auto start = Clock::now();
        for (std::size_t i = 0; i < calls; ++i)
            body(i);
        const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
        perCall.push_back(ns / static_cast<double>(calls));
    }
    std::sort(perCall.begin(), perCall.end());
    return perCall[perCall.size() / 2];
}

double benchBareFft(std::size_t n, double budgetMs) {
    kiss_fftr_cfg cfg = kiss_fftr_alloc(static_cast<int>(n), 0, nullptr, nullptr);
    if (cfg == nullptr) {
        std::fprintf(stderr, "kiss_fftr_alloc failed for %zu\n", n);
        std::exit(1);
    }
    std::vector<float> input = testSignal(n, 1);
    std::vector<kiss_fft_cpx> output(n / 2 + 1);
    const double ns = measure(
        [&](std::size_t) {
            kiss_fftr(cfg, input.data(), output.data());
            gSink = gSink + output[1].r;
        },
        budgetMs);
    std::free(cfg);
    return ns;
}

double benchAnalyze(std::size_t n, double budgetMs) {
    auto detector = tessun::detection::createNoiseDetector(kSampleRate, n);
    const std::vector<float> training = testSignal(kBlock * 8, 2);
    detector->startTraining();
    for (std::size_t b = 0; b < 8; ++b) {
        detector->addTrainingSample(training.data() + b * kBlock, kBlock);
    }
    if (!detector->finishTraining()) {
        std::fprintf(stderr, "training failed for %zu\n", n);
        std::exit(1);
    }
    // A few different blocks, as a live stream would deliver.
    const std::vector<float> stream = testSignal(kBlock * 16, 3);
    return measure(
        [&](std::size_t i) {
            const float* block = stream.data() + (i % 16) * kBlock;
            const auto r = detector->analyze(block, kBlock);
            gSink = gSink + r.confidence;
        },
        budgetMs);
}

double benchSpectral(std::size_t n, double budgetMs) {
    auto analyzer = tessun::detection::createSpectralAnalyzer(kSampleRate, n);
    const std::vector<float> stream = testSignal(kBlock * 16, 3);
    return measure(
        [&](std::size_t i) {
            const auto r = analyzer->analyze(stream.data() + (i % 16) * kBlock, kBlock);
            gSink = gSink + r.flatness;
        },
        budgetMs);
}

// Cost of one natural logarithm over magnitude-like values: the C runtime's
// in double and in float (what analyze used to take once per bin for the
// flatness and once per bin for the similarity), the project's naturalLog
// (the similarity's now) and one bin of the flatness's product form.
void benchLogarithms(double budgetMs) {
    std::vector<float> values(1025);
    for (std::size_t i = 0; i < values.size(); ++i) {
        values[i] = 1e-4f * static_cast<float>(i % 113 + 1);
    }
    const double count = static_cast<double>(values.size());
    const double logDouble = measure(
                                 [&](std::size_t) {
                                     double sum = 0.0;
                                     for (float v : values)
                                         sum += std::log(static_cast<double>(v));
                                     gSink = gSink + static_cast<float>(sum);
                                 },
                                 budgetMs) /
                             count;
    const double logFloat = measure(
                                [&](std::size_t) {
                                    float sum = 0.0f;
                                    for (float v : values)
                                        sum += std::log(v + 1e-10f);
                                    gSink = gSink + sum;
                                },
                                budgetMs) /
                            count;
    const double ownFloat = measure(
                                [&](std::size_t) {
                                    float sum = 0.0f;
                                    for (float v : values)
                                        sum += tessun::detection::naturalLog(v + 1e-10f);
                                    gSink = gSink + sum;
                                },
                                budgetMs) /
                            count;
    const double product = measure(
                               [&](std::size_t) {
                                   tessun::detection::LogProduct logs;
                                   for (float v : values)
                                       logs.add(v);
                                   gSink = gSink + static_cast<float>(logs.logSum());
                               },
                               budgetMs) /
                           count;
    std::printf("Natural logarithm per call: C runtime %.1f ns (double), %.1f ns (float); "
                "naturalLog %.1f ns (float); product form %.1f ns per bin\n",
                logDouble, logFloat, ownFloat, product);
}

} // namespace

int main(int argc, char** argv) {
    const double budgetMs = argc > 1 ? std::max(20.0, std::atof(argv[1])) : 300.0;
    const double blockNs = 1e9 * static_cast<double>(kBlock) / kSampleRate;

    std::printf("Noise detection benchmark: %zu-sample blocks at %u Hz (%.1f ms), median of %d rounds\n",
                kBlock, kSampleRate, blockNs / 1e6, kRounds);
    struct Row {
        std::size_t n;
        double fft, spectral, analyze;
    };
    std::vector<Row> rows;
    for (std::size_t n : {512u, 1024u, 2048u, 4096u}) {
        rows.push_back({n, benchBareFft(n, budgetMs), benchSpectral(n, budgetMs), benchAnalyze(n, budgetMs)});
    }
    std::printf("%6s %14s %16s %14s %13s %13s\n", "N", "kiss_fftr ns", "spectrum ns", "analyze ns",
                "analyze/FFT", "real-time x");
    for (const Row& r : rows) {
        std::printf("%6zu %14.0f %16.0f %14.0f %13.2f %13.0f\n", r.n, r.fft, r.spectral, r.analyze,
                    r.analyze / r.fft, blockNs / r.analyze);
    }
    for (const Row& r : rows) {
        if (r.n == 2048) {
            const double ratio = r.analyze / r.fft;
            std::printf("Goal at N = 2048: analyze within 2.5x the bare FFT: %s (%.2fx)\n",
                        ratio <= 2.5 ? "met" : "not met", ratio);
        }
    }
    benchLogarithms(budgetMs);
    return 0;
}
