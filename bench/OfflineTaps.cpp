// tessun_offline_taps: the taps that the detector and the trigger state
// machine alone give for sound files, without the program, the capture or the
// driver. With --train, the profile is first trained from a sound file as the
// simulated driver trains from its microphone.
//
//   tessun_offline_taps (--profile FILE | --train FILE.wav [--target N] [--save-profile FILE])
//                       [--block N] [--min-duration-ms N] [--cooldown-ms N] FILE.wav...
//
// One line per sound: its name, the number of taps, the tap times in ms from
// the sound's start, the first detected block, the number of voting blocks,
// the highest confidence and the loudest block's level.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <windows.h>

#include "sim/offline/OfflineDetection.h"
#include "sim/offline/WavFile.h"

namespace {

int usage(const char* message) {
    std::fprintf(stderr, "tessun_offline_taps: %s\n", message);
    return 2;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    using namespace tessun;
    offline::logErrorsOnly(); // the detector's INFO lines would drown the figures

    offline::OfflineOptions options;
    std::filesystem::path profile, trainFile, saveProfile;
    std::size_t target = 100;
    std::vector<std::filesystem::path> sounds;
    for (int i = 1; i < argc; ++i) {
        const std::wstring arg = argv[i];
        const auto next = [&]() -> const wchar_t* { return i + 1 < argc ? argv[++i] : nullptr; };
        const auto number = [&](long min, long max, long& out) {
            const wchar_t* text = next();
            if (!text) {
                return false;
            }
            wchar_t* end = nullptr;
            out = std::wcstol(text, &end, 10);
            return *end == L'\0' && out >= min && out <= max;
        };
        long value = 0;
        if (arg == L"--profile") {
            const wchar_t* text = next();
            if (!text) {
                return usage("--profile needs a file");
            }
            profile = text;
        } else if (arg == L"--train") {
            const wchar_t* text = next();
            if (!text) {
                return usage("--train needs a sound file");
            }
            trainFile = text;
        } else if (arg == L"--save-profile") {
            const wchar_t* text = next();
            if (!text) {
                return usage("--save-profile needs a file");
            }
            saveProfile = text;
        } else if (arg == L"--target") {
            if (!number(5, 100000, value)) {
                return usage("--target needs 5 to 100000");
            }
            target = static_cast<std::size_t>(value);
        } else if (arg == L"--block") {
            if (!number(1, 48000, value)) {
                return usage("--block needs 1 to 48000 samples");
            }
            options.blockFrames = static_cast<std::size_t>(value);
        } else if (arg == L"--min-duration-ms") {
            if (!number(0, 10000, value)) {
                return usage("--min-duration-ms needs 0 to 10000");
            }
            options.minDurationMs = static_cast<int>(value);
        } else if (arg == L"--cooldown-ms") {
            if (!number(0, 10000, value)) {
                return usage("--cooldown-ms needs 0 to 10000");
            }
            options.cooldownMs = static_cast<int>(value);
        } else if (arg.rfind(L"--", 0) == 0) {
            return usage("unknown option");
        } else {
            sounds.emplace_back(arg);
        }
    }
    if (profile.empty() == trainFile.empty()) {
        return usage("give either --profile or --train");
    }
    if (!trainFile.empty()) {
        std::string error;
        const auto sound = offline::readWav(trainFile, &error);
        if (!sound) {
            std::fprintf(stderr, "%s: %s\n", trainFile.u8string().c_str(), error.c_str());
            return 1;
        }
        profile = saveProfile.empty() ? std::filesystem::temp_directory_path() / "tessun_offline_profile.bin"
                                      : saveProfile;
        if (!offline::trainProfile(*sound, target, options, profile)) {
            std::fprintf(stderr, "training from %s failed\n", trainFile.u8string().c_str());
            return 1;
        }
    }
    int status = 0;
    for (const auto& path : sounds) {
        std::string error;
        const auto sound = offline::readWav(path, &error);
        if (!sound) {
            std::fprintf(stderr, "%s: %s\n", path.u8string().c_str(), error.c_str());
            status = 1;
            continue;
        }
        bool trained = false;
        const offline::OfflineResult r = offline::runOffline(*sound, profile, options, &trained);
        if (!trained) {
            std::fprintf(stderr, "%s: cannot load\n", profile.u8string().c_str());
            return 1;
        }
        std::string times;
        for (const double t : r.tapTimesMs) {
            times += (times.empty() ? "" : ",") + std::to_string(static_cast<long>(t));
        }
        std::printf("%s\ttaps=%zu\tat=%s\tfirst_detected=%ld\tvotes=%zu\tmax_conf=%.3f\tpeak_db=%.1f\n",
                    path.stem().u8string().c_str(), r.tapTimesMs.size(), times.empty() ? "-" : times.c_str(),
                    static_cast<long>(r.firstDetectedMs), r.votingBlocks, r.maxConfidence, r.peakBlockDb);
    }
    std::fflush(stdout);
    return status;
}
