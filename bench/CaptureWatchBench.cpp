// bench_capture_watch: what the main loop pays per pass to follow the capture
// (TessunApp::watchCapture): a pass with nothing to do, and a pass that lists
// the endpoints (after the system's notice, or on the watch's back-off) on
// this machine's endpoints. The application object runs with its real
// capture on a clock that moves only here, so that the back-off decides
// nothing by itself.
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "tests/app/AppTestSupport.h"

namespace {

using namespace tessun;
using Clock = std::chrono::steady_clock;

constexpr double kShownPassMs = 1000.0 / 60.0;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int wmain() {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    apptest::AppHarnessOptions options;
    options.realDevices = true;
    options.driver.reset();
    apptest::AppHarness harness(options);
    if (!harness.initialize()) {
        std::printf("the application did not start\n");
        return 1;
    }
    apps::TessunApp& app = harness.app;
    const std::size_t endpoints = app.audioCapture->enumerateDevices().size();
    std::printf("Following the capture in the main loop, %zu capture endpoints listed\n", endpoints);

    // Passes with nothing to do: a rate, the selection and a counter read.
    constexpr int kRounds = 7;
    constexpr int kPasses = 20000;
    double bestNs = 1e300;
    for (int round = 0; round < kRounds; ++round) {
        const auto start = Clock::now();
        for (int i = 0; i < kPasses; ++i) {
            app.watchCapture();
        }
        const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kPasses;
        bestNs = std::min(bestNs, ns);
    }
    std::printf("%-28s %10.0f ns per pass   (%.4f%% of a shown pass of %.1f ms)\n", "pass, nothing to do",
                bestNs, 100.0 * bestNs / (kShownPassMs * 1e6), kShownPassMs);

    // Passes that list the endpoints: the back-off's wait has passed each time.
    std::vector<double> lookMs;
    for (int i = 0; i < 30; ++i) {
        harness.clock.advance(std::chrono::minutes(1));
        const auto start = Clock::now();
        app.watchCapture();
        lookMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::printf("%-28s %10.2f ms median, %.2f ms at most (the window's budget: 100 ms)\n",
                "pass that lists endpoints", median(lookMs), *std::max_element(lookMs.begin(), lookMs.end()));
    std::printf("a look comes after a notice, or 1 s, 2 s, 4 s ... then every 30 s while a wanted device is "
                "missing\n");
    return 0;
}
