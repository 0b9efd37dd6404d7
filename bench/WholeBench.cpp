// tessun_whole_bench: the whole program's figures, through the real
// processes: the simulated driver capturing the virtual microphone, Tessun.exe
// capturing it too, and the sound fixtures played into it. Prints figures;
// nothing passes or fails. Run by scripts/bench.sh, which brings up the
// display and the virtual microphone.
//
//   tessun_whole_bench [--covers N]
//
// Detection table: for every fixture, the taps the whole program gave next to
// the taps the detector alone gives offline for the same file and profile.
// Latency: from the start of a covered sound at the microphone (the driver's
// record of its onset) to the tap's arrival at the driver, over N covers,
// beside its floor: detection.minDurationMs + two capture packets + the
// driver's request time, each measured.
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <httplib.h>

#include "sim/offline/OfflineDetection.h"
#include "tests/e2e/E2eSupport.h"
#include "tests/e2e/Scenario.h"

namespace {

using namespace tessun::e2e;
using json = nlohmann::json;

const char* const kTable[] = {"cover_train", "cover_short", "cover_medium", "cover_long", "cover_soft",
                              "cover_quiet", "speech",      "typing",       "clicks",     "claps",
                              "knock",       "breathing",   "fan",          "tone",       "silence",
                              "loud_noise",  "loud_hum"};

double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    const double rank = p * (values.size() - 1);
    const std::size_t low = static_cast<std::size_t>(rank);
    const std::size_t high = std::min(low + 1, values.size() - 1);
    return values[low] + (values[high] - values[low]) * (rank - low);
}

// Round trip of one tap request as the program sends it: a fresh client, POST
// "/button", the answer read.
double requestMs(int port) {
    const auto start = Clock::now();
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(std::chrono::seconds(2));
    client.set_read_timeout(std::chrono::seconds(2));
    const auto answer = client.Post("/button", "{\"kind\":\"tap\"}", "application/json");
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return answer && answer->status == 200 ? ms : -1.0;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    int covers = 20;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::wstring(argv[i]) == L"--covers") {
            covers = std::max(1, _wtoi(argv[i + 1]));
        }
    }
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    tessun::offline::logErrorsOnly(); // the detector's INFO lines would drown the figures
    auto mic = Microphone::fromEnvironment();
    if (!mic) {
        std::puts("whole-program bench: no virtual microphone (run through scripts/bench.sh)");
        return 1;
    }
    wchar_t tempPath[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, tempPath);
    const std::filesystem::path work = std::filesystem::path(tempPath) / L"tessun-whole-bench";
    std::filesystem::create_directories(work);

    ProgramSession session(work);
    if (!session.useMicrophone(mic->micName()) || !session.installProfile() ||
        !session.startDriver(mic->micName()) || !session.startProgram() ||
        !session.programFindsDriver(milliseconds(30000))) {
        std::puts("whole-program bench: could not start the driver and the program");
        return 1;
    }
    const DriverControl& driver = session.driver();
    Sleep(2000); // the program's start-up requests are over

    std::puts(
        "Detection table: taps per sound, through the whole program and by the detector alone (offline)");
    std::puts("  profile: trained from cover_train; detection.minDurationMs 300, detection.cooldownMs 300");
    std::printf("  %-13s %8s %8s  %s\n", "sound", "program", "offline", "");
    int differences = 0;
    for (const char* sound : kTable) {
        const auto offline = offlineTaps(sound, session.profile());
        const SoundOutcome outcome = playAndCountTaps(*mic, driver, sound, offline.value_or(0));
        const bool same = offline && outcome.played && outcome.taps == *offline;
        differences += same ? 0 : 1;
        std::printf("  %-13s %8zu %8s  %s\n", sound, outcome.taps,
                    offline ? std::to_string(*offline).c_str() : "?", same ? "" : "<- differs");
    }
    std::printf("  sounds whose taps differ: %d\n\n", differences);

    std::printf(
        "Cover-to-tap latency over %d covers (cover_short), from the cover's onset at the microphone\n",
        covers);
    std::vector<double> latencies;
    const std::size_t expectedTaps = offlineTaps("cover_short", session.profile()).value_or(0);
    int withExpectedTaps = 0, withoutOnset = 0;
    for (int i = 0; i < covers; ++i) {
        const SoundOutcome outcome = playAndCountTaps(*mic, driver, "cover_short", expectedTaps);
        withExpectedTaps += outcome.good() ? 1 : 0;
        withoutOnset += outcome.onsetHeard ? 0 : 1;
        if (!outcome.tapLatenciesMs.empty()) {
            latencies.push_back(outcome.tapLatenciesMs.front());
        }
    }
    // The floor's parts, each measured.
    const int minDurationMs =
        driver.get("/settings").value_or(json::object())["detection"].value("minDurationMs", -1);
    const auto micStats = driver.microphone().value_or(json::object());
    const double packets = micStats.value("packets", 0.0);
    const double packetMs = packets > 0 ? micStats.value("frames", 0.0) / packets * 1000.0 /
                                              micStats.value("sample_rate", 48000.0)
                                        : 0.0;
    std::vector<double> requests;
    for (int i = 0; i < 20; ++i) {
        const double ms = requestMs(driver.port());
        if (ms >= 0) {
            requests.push_back(ms);
        }
    }
    const double requestMedian = percentile(requests, 0.5);
    const double floorMs = minDurationMs + 2 * packetMs + requestMedian;
    const auto sound = tessun::offline::readWav(fixture("cover_short"));
    double offlineFirstMs = -1;
    if (sound) {
        const auto offline =
            tessun::offline::runOffline(*sound, session.profile(), tessun::offline::OfflineOptions{});
        if (!offline.tapTimesMs.empty()) {
            offlineFirstMs = offline.tapTimesMs.front() - 300.0; // the file's lead silence
        }
    }
    std::printf("  covers measured: %zu of %d (with the %zu taps expected: %d; onset not heard: %d)\n",
                latencies.size(), covers, expectedTaps, withExpectedTaps, withoutOnset);
    std::printf("  median %.0f ms, 95th percentile %.0f ms (min %.0f, max %.0f)\n",
                percentile(latencies, 0.5), percentile(latencies, 0.95),
                latencies.empty() ? 0.0 : *std::min_element(latencies.begin(), latencies.end()),
                latencies.empty() ? 0.0 : *std::max_element(latencies.begin(), latencies.end()));
    std::printf(
        "  floor %.0f ms = detection.minDurationMs %d + two capture packets 2 x %.1f ms + request %.1f ms "
        "(median of %zu)\n",
        floorMs, minDurationMs, packetMs, requestMedian, requests.size());
    std::printf("  median above the floor: %.0f ms\n", percentile(latencies, 0.5) - floorMs);
    std::printf("  the detector alone, offline, taps %.0f ms after this cover's onset\n", offlineFirstMs);
    session.stopProgram();
    session.stopDriver();
    return 0;
}
