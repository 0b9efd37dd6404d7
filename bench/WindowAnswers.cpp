// tessun_window_answers: how quickly the running program's window answers, as
// a user's input finds it. Sends WM_NULL to the main window with
// SendMessageTimeoutW, times each answer, waits the interval and sends the
// next; then prints the share answered within 100 ms, the median, the 90th
// percentile and the longest wait. A window whose thread is held up (a
// blocking request in a pass, say) answers when the pass is over.
//
//   tessun_window_answers [PROBES [INTERVAL-MS]]     (default 200 probes, 50 ms)
//
// Exit codes: 0 measured, 1 no window, 2 bad command line.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cwchar>
#include <vector>

#include "tests/process/WindowProbe.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kAnswerBudgetMs = 100.0;
// A window that has not answered by then is counted at this wait.
constexpr std::chrono::milliseconds kGiveUp(10000);

bool readCount(const wchar_t* text, long& value) {
    wchar_t* end = nullptr;
    value = std::wcstol(text, &end, 10);
    return end != text && *end == L'\0' && value > 0;
}

double percentile(const std::vector<double>& sorted, double share) {
    const auto index = static_cast<std::size_t>(std::lround(share * static_cast<double>(sorted.size() - 1)));
    return sorted[std::min(index, sorted.size() - 1)];
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    long probes = 200;
    long intervalMs = 50;
    if ((argc > 1 && !readCount(argv[1], probes)) || (argc > 2 && !readCount(argv[2], intervalMs)) ||
        argc > 3) {
        std::fwprintf(stderr, L"usage: tessun_window_answers [PROBES [INTERVAL-MS]]\n");
        return 2;
    }
    const HWND window = tessun::test::probe::findMainWindow(std::chrono::seconds(30));
    if (window == nullptr) {
        std::fwprintf(stderr, L"tessun_window_answers: no window of class TessunMain\n");
        return 1;
    }

    const auto start = Clock::now();
    const std::vector<double> waits = tessun::test::probe::answerWaits(
        window, static_cast<int>(probes), std::chrono::milliseconds(intervalMs), kGiveUp);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const auto unanswered = std::count_if(waits.begin(), waits.end(),
                                          [](double w) { return w >= static_cast<double>(kGiveUp.count()); });

    std::vector<double> sorted = waits;
    std::sort(sorted.begin(), sorted.end());
    const auto within =
        std::count_if(waits.begin(), waits.end(), [](double w) { return w <= kAnswerBudgetMs; });
    std::printf("  %ld probes over %.1f s: %.1f %% answered within %.0f ms; median %.1f ms, "
                "90th percentile %.1f ms, longest %.1f ms%s\n",
                probes, seconds, 100.0 * static_cast<double>(within) / static_cast<double>(waits.size()),
                kAnswerBudgetMs, percentile(sorted, 0.5), percentile(sorted, 0.9), sorted.back(),
                unanswered > 0 ? " (some never answered)" : "");
    return 0;
}
