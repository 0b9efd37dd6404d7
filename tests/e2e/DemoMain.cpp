// tessun_demo: the scripted session of "bash scripts/run.sh --demo". The run
// command has started the simulated driver (on the virtual microphone) and
// Tessun.exe; this program acts as the user: it trains a profile through the
// window while a covered-microphone sound plays, confirms it, then plays
// covered-microphone sounds and everyday sounds, prints every tap with its
// latency, saves a screenshot of the window, and exits 0 only when every
// cover gave exactly the taps expected and nothing else gave any.
//
//   tessun_demo --driver-port N --log TESSUN.LOG --profile TRAINING_DATA.BIN --screenshot FILE.PNG

#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sim/offline/OfflineDetection.h"
#include "tests/e2e/E2eSupport.h"
#include "tests/e2e/Scenario.h"

namespace {

using namespace tessun::e2e;

struct Step {
    const char* sound;
    bool cover;
};

// Covers between everyday sounds, so that a tap that belongs to no cover
// stands out.
const Step kSession[] = {
    {"cover_short", true},  {"speech", false},  {"cover_medium", true}, {"typing", false}, {"claps", false},
    {"cover_medium", true}, {"knock", false},   {"breathing", false},   {"fan", false},    {"tone", false},
    {"clicks", false},      {"silence", false}, {"cover_short", true},
};

int usage() {
    std::fputs("usage: tessun_demo --driver-port N --log FILE --profile FILE --screenshot FILE.png\n",
               stderr);
    return 2;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    int port = 0;
    std::filesystem::path log, profile, screenshot;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::wstring key = argv[i];
        if (key == L"--driver-port") {
            port = _wtoi(argv[i + 1]);
        } else if (key == L"--log") {
            log = argv[i + 1];
        } else if (key == L"--profile") {
            profile = argv[i + 1];
        } else if (key == L"--screenshot") {
            screenshot = argv[i + 1];
        } else {
            return usage();
        }
    }
    if (port <= 0 || log.empty() || profile.empty() || screenshot.empty()) {
        return usage();
    }
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    // The taps expected for each sound are worked out offline; the demo prints
    // only its own lines.
    tessun::offline::logErrorsOnly();

    DriverControl driver(port);
    auto mic = Microphone::fromEnvironment();
    if (!mic || !driver.waitUntilUp(milliseconds(30000))) {
        std::puts("demo: no virtual microphone or no driver");
        return 1;
    }
    auto window = ProgramWindow::find(milliseconds(60000));
    if (!window) {
        std::puts("demo: Tessun's window did not appear");
        return 1;
    }
    const std::filesystem::path scratch = screenshot.parent_path() / L"demo-scratch.png";

    std::puts("demo: training a profile: \"Train Pattern\", a covered microphone, \"Confirm & Save\"");
    std::string failure;
    TrainingClicks clicks;
    if (!trainThroughWindow(*window, driver, *mic, log, scratch, &failure, &clicks)) {
        std::printf("demo: training failed: %s\n", failure.c_str());
        window->screenshot(screenshot);
        return 1;
    }
    std::printf("demo: the profile is trained and Tessun has loaded it (clicks taken: \"Train Pattern\" %d, "
                "\"Confirm & Save\" %d)\n",
                clicks.train, clicks.confirm);

    bool allGood = true;
    std::size_t covers = 0, coverTaps = 0, otherTaps = 0;
    std::vector<double> firstLatencies;
    for (const Step& step : kSession) {
        const auto expected = step.cover ? offlineTaps(step.sound, profile) : std::optional<std::size_t>(0);
        if (!expected) {
            std::printf("demo: cannot work out the taps expected for %s\n", step.sound);
            return 1;
        }
        const SoundOutcome outcome = playAndCountTaps(*mic, driver, step.sound, *expected);
        std::printf("demo: %-13s %s: %zu tap%s (expected %zu)%s\n", step.sound,
                    step.cover ? "covered microphone" : "everyday sound    ", outcome.taps,
                    outcome.taps == 1 ? "" : "s", outcome.expectedTaps, outcome.good() ? "" : "  <-- WRONG");
        for (std::size_t i = 0; i < outcome.tapLatenciesMs.size(); ++i) {
            std::printf("demo:     tap %zu, %.0f ms after the sound began\n", i + 1,
                        outcome.tapLatenciesMs[i]);
        }
        if (step.cover) {
            ++covers;
            coverTaps += outcome.taps;
            if (!outcome.tapLatenciesMs.empty()) {
                firstLatencies.push_back(outcome.tapLatenciesMs.front());
            }
        } else {
            otherTaps += outcome.taps;
        }
        allGood = allGood && outcome.good();
    }

    std::string error;
    if (window->screenshot(screenshot, &error)) {
        std::printf("demo: screenshot of the window: %s\n", screenshot.u8string().c_str());
    } else {
        std::printf("demo: no screenshot: %s\n", error.c_str());
    }
    double sum = 0;
    for (const double l : firstLatencies) {
        sum += l;
    }
    std::printf("demo: %zu covers gave %zu taps; the everyday sounds gave %zu\n", covers, coverTaps,
                otherTaps);
    if (!firstLatencies.empty()) {
        std::printf("demo: first tap of a cover: %.0f ms after it began, on average\n",
                    sum / firstLatencies.size());
    }
    std::puts(allGood ? "demo: PASSED" : "demo: FAILED");
    return allGood ? 0 : 1;
}
