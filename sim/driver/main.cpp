// tessun_sim_driver: a stand-in for the Tessun SteamVR driver, so that the
// desktop program has a driver to talk to on a machine without SteamVR.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <windows.h>

#include "common/Log.h"
#include "common/LogOutputs.h"
#include "common/LoggerSlot.h"
#include "common/TextEncoding.h"
#include "core/ConfigManager.h"
#include "sim/driver/MicrophoneInput.h"
#include "sim/driver/SimDriver.h"

namespace {

constexpr const char* kUsage =
    "Usage: tessun_sim_driver [options]\n"
    "\n"
    "Simulated Tessun SteamVR driver. Serves the driver's HTTP interface on\n"
    "127.0.0.1 until stopped with Ctrl+C or POST /sim/shutdown.\n"
    "\n"
    "Options:\n"
    "  --port N                 listen on port N (default: the first free port\n"
    "                           of 27015-27025)\n"
    "  --training-file PATH     write a confirmed training's profile to PATH\n"
    "                           (default: %APPDATA%\\Tessun\\ followed by the\n"
    "                           settings' training data file name)\n"
    "  --collect-ms N           length of the collecting phase (default 3000)\n"
    "  --compute-ms N           length of the computing phase (default 1000)\n"
    "  --no-sample-timeout-ms N end a training that collects no samples for this\n"
    "                           long with \"training_timed_out_no_samples\"\n"
    "                           (default 30000)\n"
    "  --target N               samples collected per training, 5 or more\n"
    "                           (default 100)\n"
    "  --drop-progress-after-finalize N\n"
    "                           after each confirmed finalize, close the\n"
    "                           connection of the next N GET /training/progress\n"
    "                           requests without an answer\n"
    "  --audio-disabled         start with the driver's audio disabled\n"
    "  --detection-active       report the driver's own detection as active\n"
    "  --silent-microphone      the microphone delivers silence\n"
    "  --microphone SELECTOR    capture a real microphone instead of the built-in\n"
    "                           synthetic sound: \"default\" for the system's default\n"
    "                           capture device, else a part of a device's name.\n"
    "                           Training then learns from what that microphone\n"
    "                           hears, the level is its level, and the device list\n"
    "                           is the machine's capture devices\n"
    "  --list-microphones       print the capture devices (identifier, a tab, the\n"
    "                           name) and exit\n"
    "  --settings PATH          start with the settings of the JSON document in\n"
    "                           PATH (as GET /settings answers them) in place of\n"
    "                           the defaults; members it lacks keep their defaults\n"
    "  --request-log PATH       append every received request to PATH as one\n"
    "                           JSON line\n"
    "  --delay PATH MS          hold every answer to PATH (any method) back for\n"
    "                           MS milliseconds, then answer as usual; may be\n"
    "                           given for several paths (e.g. --delay /devices 600)\n"
    "  --unresponsive           a driver that hangs: the port takes connections\n"
    "                           but never reads or answers a request (the test\n"
    "                           controls below included); stop it with Ctrl+C\n"
    "  --help                   show this text and exit\n"
    "\n"
    "Test controls (JSON bodies):\n"
    "  GET  /sim/requests        the last 10000 requests received and the number\n"
    "                            of taps\n"
    "  POST /sim/requests/clear  forget them\n"
    "  POST /sim/health          set \"driver_detection_active\", \"driver_audio_enabled\",\n"
    "                            \"microphone_silent\" (booleans), \"last_error\" (text or null)\n"
    "  POST /sim/fault           force an endpoint's answer: \"method\", \"path\", and any\n"
    "                            of \"status\", \"body\", \"delay_ms\", \"close\", \"count\"\n"
    "  POST /sim/faults/clear    remove every forced answer\n"
    "  GET  /sim/training        the training's progress, as GET /training/progress\n"
    "                            answers it but never forced and not recorded\n"
    "  GET  /sim/microphone      the real microphone: device, packets and frames\n"
    "                            captured, level, and the steady-clock times (us) of\n"
    "                            sound onsets after quiet\n"
    "  GET  /sim/ping            answers 200\n"
    "  POST /sim/shutdown        stop\n";

std::atomic<tessun::sim::SimDriver*> gDriver{nullptr};

BOOL WINAPI onConsoleControl(DWORD) {
    if (auto* driver = gDriver.load()) {
        driver->stop();
        return TRUE;
    }
    return FALSE;
}

std::optional<long long> parseNumber(const std::string& text, long long min, long long max) {
    if (text.empty()) {
        return std::nullopt;
    }
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (*end != '\0' || value < min || value > max) {
        return std::nullopt;
    }
    return value;
}

int usageError(const std::string& message) {
    std::fprintf(stderr, "tessun_sim_driver: %s\nTry --help.\n", message.c_str());
    return 2;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    tessun::common::setLogger(std::make_shared<tessun::common::ConsoleLogger>());

    tessun::sim::SimDriverOptions options;
    options.profileDirectory = tessun::core::resolveConfigDirectory();

    for (int i = 1; i < argc; ++i) {
        const std::wstring wideArgument = argv[i];
        const std::string argument = tessun::common::wideToUtf8(wideArgument);
        const auto nextValue = [&]() -> std::optional<std::wstring> {
            if (i + 1 >= argc) {
                return std::nullopt;
            }
            return std::wstring(argv[++i]);
        };
        const auto numberOption = [&](long long min, long long max) -> std::optional<long long> {
            const auto value = nextValue();
            return value ? parseNumber(tessun::common::wideToUtf8(*value), min, max) : std::nullopt;
        };

        if (argument == "--help" || argument == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (argument == "--port") {
            const auto value = numberOption(1, 65535);
            if (!value) {
                return usageError("--port needs a port number from 1 to 65535");
            }
            options.port = static_cast<int>(*value);
        } else if (argument == "--training-file") {
            const auto value = nextValue();
            if (!value || value->empty()) {
                return usageError("--training-file needs a path");
            }
            options.trainingFile = *value;
        } else if (argument == "--collect-ms" || argument == "--compute-ms" ||
                   argument == "--no-sample-timeout-ms") {
            const auto value = numberOption(0, 24LL * 3600 * 1000);
            if (!value) {
                return usageError(argument + " needs a duration in milliseconds");
            }
            const std::chrono::milliseconds duration(*value);
            if (argument == "--collect-ms") {
                options.collectDuration = duration;
            } else if (argument == "--compute-ms") {
                options.computeDuration = duration;
            } else {
                options.noSampleTimeout = duration;
            }
        } else if (argument == "--target") {
            const auto value = numberOption(5, 100000);
            if (!value) {
                return usageError("--target needs a sample count from 5 to 100000");
            }
            options.trainingTarget = static_cast<std::size_t>(*value);
        } else if (argument == "--drop-progress-after-finalize") {
            const auto value = numberOption(0, 100000);
            if (!value) {
                return usageError("--drop-progress-after-finalize needs a request count from 0 to 100000");
            }
            options.progressDropsAfterFinalize = static_cast<std::size_t>(*value);
        } else if (argument == "--audio-disabled") {
            options.audioEnabled = false;
        } else if (argument == "--detection-active") {
            options.detectionActive = true;
        } else if (argument == "--silent-microphone") {
            options.microphoneSilent = true;
        } else if (argument == "--microphone") {
            const auto value = nextValue();
            if (!value || value->empty()) {
                return usageError("--microphone needs \"default\" or a part of a device name");
            }
            options.microphone = *value;
        } else if (argument == "--list-microphones") {
            std::fputs(tessun::sim::describeCaptureDevices().c_str(), stdout);
            return 0;
        } else if (argument == "--settings") {
            const auto value = nextValue();
            std::ifstream in(value ? std::filesystem::path(*value) : std::filesystem::path(),
                             std::ios::binary);
            const auto document = nlohmann::json::parse(in, nullptr, false);
            if (!value || !document.is_object()) {
                return usageError("--settings needs a file holding a JSON object");
            }
            options.settings = document;
        } else if (argument == "--request-log") {
            const auto value = nextValue();
            if (!value || value->empty()) {
                return usageError("--request-log needs a path");
            }
            options.requestLogFile = *value;
        } else if (argument == "--delay") {
            const auto path = nextValue();
            const auto milliseconds = numberOption(0, 24LL * 3600 * 1000);
            if (!path || path->empty() || path->front() != L'/' || !milliseconds) {
                return usageError("--delay needs a path beginning with / and a duration in milliseconds");
            }
            tessun::sim::ForcedReply delay;
            delay.path = tessun::common::wideToUtf8(*path);
            delay.delay = std::chrono::milliseconds(*milliseconds);
            options.forcedReplies.push_back(std::move(delay));
        } else if (argument == "--unresponsive") {
            options.unresponsive = true;
        } else {
            return usageError("unknown option " + argument);
        }
    }

    tessun::sim::SimDriver driver(options);
    if (!driver.start()) {
        return 1;
    }
    gDriver.store(&driver);
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
    driver.wait();
    gDriver.store(nullptr);
    driver.stop();
    tessun::common::logInfo("Simulated Tessun driver stopped");
    return 0;
}
