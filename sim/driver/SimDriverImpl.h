// The simulated driver's state, shared by its parts: the public object
// (SimDriver.cpp), the HTTP routes (SimDriverRoutes.cpp) and the training
// (SimDriverTraining.cpp). Internal to the simulated driver.
#pragma once

#include "sim/driver/SimDriver.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "core/AppConfig.h"
#include "core/ConfigManager.h"
#include "sim/driver/MicrophoneInput.h"
#include "sim/driver/ProfileTrainer.h"
#include "sim/driver/SilentListener.h"
#include "sim/driver/SyntheticMicrophone.h"
#include "steamvr/DriverSettings.h"

namespace tessun::sim {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kSampleRate = 48000;
constexpr const char* kJson = "application/json";
constexpr const char* kTimedOutNoSamples = "training_timed_out_no_samples";
// A captured packet counts as a training sample above this mean square, the
// detector's own floor for a training block.
constexpr double kTrainingEnergyFloor = 1e-5;
// Onsets of sound at the microphone: a packet above kOnsetRms after at least
// kOnsetQuiet of packets below kQuietRms.
constexpr float kOnsetRms = 0.03f;  // about -30 dBFS
constexpr float kQuietRms = 0.003f; // about -50 dBFS
constexpr std::chrono::milliseconds kOnsetQuiet{300};
constexpr std::size_t kKeptOnsets = 1000;

inline std::int64_t steadyMicros(Clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
}

enum class Phase { Idle, Collecting, Computing, Ready, Finalized, Cancelled };

inline const char* phaseName(Phase phase) {
    switch (phase) {
    case Phase::Collecting:
        return "collecting";
    case Phase::Computing:
        return "computing";
    case Phase::Ready:
        return "ready";
    case Phase::Finalized:
        return "finalized";
    case Phase::Cancelled:
        return "cancelled";
    case Phase::Idle:
    default:
        return "idle";
    }
}

inline bool isRunning(Phase phase) {
    return phase == Phase::Collecting || phase == Phase::Computing || phase == Phase::Ready;
}

// Takes the members of `document` that `settings` knows, section by section;
// the others are ignored, as the driver ignores them.
inline void mergeSettings(json& settings, const json& document) {
    if (!document.is_object()) {
        return;
    }
    for (const auto& [key, value] : document.items()) {
        if (!settings.contains(key)) {
            continue;
        }
        if (value.is_object()) {
            for (const auto& [member, memberValue] : value.items()) {
                if (settings[key].contains(member)) {
                    settings[key][member] = memberValue;
                }
            }
        } else {
            settings[key] = value;
        }
    }
}

inline json nullable(const std::optional<std::string>& text) {
    return text ? json(*text) : json(nullptr);
}

struct SimDriver::Impl {
    explicit Impl(SimDriverOptions opts) : options(std::move(opts)) {
        settings = steamvr::settingsToJson(core::AppConfig{});
        mergeSettings(settings, options.settings);
        forced = options.forcedReplies;
        audioEnabled = options.audioEnabled;
        detectionActive = options.detectionActive;
        microphoneSilent = options.microphoneSilent;
        target = std::max<std::size_t>(options.trainingTarget, 1);
    }

    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    const SimDriverOptions options;
    std::unique_ptr<httplib::Server> server;
    std::unique_ptr<SilentListener> silent; // options.unresponsive: in place of the server
    std::thread serverThread;
    std::mutex joinMutex;
    int boundPort = 0;

    // Everything below is guarded by mutex.
    mutable std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    bool finished = false;
    json settings;
    bool audioEnabled;
    bool detectionActive;
    bool microphoneSilent;
    std::optional<std::string> lastError;
    std::optional<std::string> lastTriggerAt;
    std::deque<ReceivedRequest> received; // the most recent options.keptRequests
    std::size_t taps = 0;
    std::vector<ForcedReply> forced;

    // Training.
    Phase phase = Phase::Idle;
    std::size_t target;
    std::size_t collected = 0;
    Clock::time_point nextBlockAt{};
    Clock::time_point lastSampleAt{};
    Clock::time_point computeStart{};
    std::unique_ptr<ProfileTrainer> trainer;
    std::optional<ProfileSummary> summary;
    float previewSensitivity = 0.7f;
    std::optional<float> previewThreshold;
    std::optional<std::string> trainingError;
    SyntheticMicrophone microphone{kSampleRate};

    // The real microphone, when options.microphone names one.
    std::uint32_t micSampleRate = kSampleRate;
    float micRms = 0.0f;
    std::uint64_t micPackets = 0;
    std::uint64_t micFrames = 0;
    Clock::time_point quietSince{};
    bool quiet = true;
    std::deque<std::int64_t> onsetsUs;
    // Declared last: destroyed first, so that no capture callback outlives
    // the members above.
    std::unique_ptr<MicrophoneInput> mic;

    void route(const char* method, const char* path, Handler handler);
    void installRoutes();

    std::size_t fftSize() const {
        const auto size = settings["detection"].value("fftSize", 2048);
        return static_cast<std::size_t>(size > 0 ? size : 2048);
    }
    float configuredSensitivity() const { return settings["detection"].value("sensitivity", 0.7f); }
    std::filesystem::path trainingFilePath() const {
        if (!options.trainingFile.empty()) {
            return options.trainingFile;
        }
        // Where the program looks for it: the configuration store's own path,
        // so that a name outside ASCII is converted the same way on both sides.
        core::ConfigManagerImpl store(options.profileDirectory);
        store.config().training.dataFile =
            settings["training"].value("dataFile", store.config().training.dataFile);
        return store.trainingDataPath();
    }

    void record(const httplib::Request& req);
    void onMicrophoneBlock(const float* samples, std::size_t count);
    json deviceList() const;
    std::vector<std::string> knownDeviceIds() const;
    std::optional<ForcedReply> takeForced(const std::string& method, const std::string& path);
    void advanceTraining(Clock::time_point now);
    json progressDocument() const;
    json previewDocument() const;
    void endTraining(Phase end, std::optional<std::string> error);
};

} // namespace tessun::sim
