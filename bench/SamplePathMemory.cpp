// bench_sample_memory: memory of the program's sample path over an hour of
// 10 ms blocks. The application object with its real services (the simulated
// driver in this process, taking the taps) is handed 360,000 blocks of the
// sound fixtures, covers and everyday sounds in turn, as the capture thread
// hands them, on a steady clock that moves 10 ms per block; the process's
// working set is printed at points along the way, with its peak.
//
//   bench_sample_memory [minutes, default 60]
#include <winsock2.h>
#include <windows.h>
#include <psapi.h>

#include <cstdio>
#include <cwchar>
#include <vector>

#include "sim/offline/OfflineDetection.h"
#include "sim/offline/WavFile.h"
#include "tests/app/AppTestSupport.h"

namespace {

using namespace tessun;

const char* const kPlaylist[] = {"cover_short", "speech",     "cover_medium", "typing",
                                 "claps",       "cover_long", "knock",        "breathing",
                                 "fan",         "tone",       "clicks",       "silence",
                                 "cover_soft",  "loud_hum",   "cover_quiet",  "loud_noise"};

std::filesystem::path fixtures() {
    wchar_t own[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, own, MAX_PATH);
    return std::filesystem::path(own).parent_path() / L"fixtures";
}

struct Memory {
    double workingMb;
    double peakMb;
};

Memory memory() {
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof(counters);
    GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                         sizeof(counters));
    const double mb = 1024.0 * 1024.0;
    return {counters.WorkingSetSize / mb, counters.PeakWorkingSetSize / mb};
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    const long minutes = argc > 1 ? std::wcstol(argv[1], nullptr, 10) : 60;
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    offline::logErrorsOnly(); // the detector's INFO lines would drown the figures

    // The sounds, one after another, in 10 ms blocks.
    std::vector<float> playlist;
    for (const char* name : kPlaylist) {
        const auto sound = offline::readWav(fixtures() / std::filesystem::u8path(std::string(name) + ".wav"));
        if (!sound || sound->sampleRate != 48000) {
            std::printf("bench_sample_memory: fixture %s missing (build the project first)\n", name);
            return 1;
        }
        playlist.insert(playlist.end(), sound->samples.begin(), sound->samples.end());
    }
    const auto train = offline::readWav(fixtures() / L"cover_train.wav");

    apptest::AppHarnessOptions options;
    options.driver->keptRequests = 100; // the driver shares this process: keep its record small
    apptest::AppHarness harness(options);
    if (!train || !offline::trainProfile(*train, 100, offline::OfflineOptions{}, harness.profilePath()) ||
        !harness.initialize()) {
        std::puts("bench_sample_memory: could not set the application up");
        return 1;
    }
    harness.installDetector();
    harness.app.connectTask();

    const std::size_t blockFrames = 480;
    const long long blocks = minutes * 60LL * 100;
    const Memory start = memory();
    std::printf("Sample path memory over %ld minutes of 10 ms blocks (%lld blocks)\n", minutes, blocks);
    std::printf("  %10s %12s %12s %8s\n", "minutes", "working MB", "peak MB", "taps");
    std::printf("  %10d %12.1f %12.1f %8zu\n", 0, start.workingMb, start.peakMb, harness.driver->tapCount());
    std::vector<float> block(blockFrames);
    std::size_t at = 0;
    const auto begun = std::chrono::steady_clock::now();
    for (long long i = 1; i <= blocks; ++i) {
        for (float& sample : block) {
            sample = playlist[at];
            at = (at + 1) % playlist.size();
        }
        harness.feed(block);
        if (i % (100 * 60 * 10) == 0 || i == blocks) {
            const Memory now = memory();
            std::printf("  %10lld %12.1f %12.1f %8zu\n", i / 6000, now.workingMb, now.peakMb,
                        harness.driver->tapCount());
        }
    }
    const Memory end = memory();
    std::printf("  peak working set %.1f MB; the working set grew by %.1f MB\n", end.peakMb,
                end.workingMb - start.workingMb);
    std::printf("  (%.1f s of processing for %ld minutes of sound)\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count(), minutes);
    return 0;
}
