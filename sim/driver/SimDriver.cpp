#include "sim/driver/SimDriver.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <exception>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include <httplib.h>

#include "common/Log.h"
#include "common/TextEncoding.h"
#include "core/AppConfig.h"
#include "sim/driver/MicrophoneInput.h"
#include "sim/driver/ProfileTrainer.h"
#include "steamvr/DriverSettings.h"

namespace tessun::sim {

namespace {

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

std::int64_t steadyMicros(Clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
}

struct SimDevice {
    const char* id;
    const char* name;
    bool isDefault;
};

const SimDevice kDevices[] = {
    {"{0.0.1.00000000}.{6c1f0e2a-3b5d-4a7e-9f10-2d8c4b6a0e01}", "Headset Microphone (Ormund VR)", true},
    {"{0.0.1.00000000}.{9a4e2c7b-1d3f-4b8a-8e22-5f0d7c9b1a02}", "Desk Microphone (USB Audio)", false},
};

enum class Phase { Idle, Collecting, Computing, Ready, Finalized, Cancelled };

const char* phaseName(Phase phase) {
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

bool isRunning(Phase phase) {
    return phase == Phase::Collecting || phase == Phase::Computing || phase == Phase::Ready;
}

std::string utcStamp(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm calendar{};
    gmtime_s(&calendar, &seconds);
    char text[32] = {};
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &calendar);
    return text;
}

json nullable(const std::optional<std::string>& text) {
    return text ? json(*text) : json(nullptr);
}

json rejection(const std::string& field, const std::string& reason) {
    return json{{"field", field}, {"reason", reason}};
}

json errorBody(const std::string& error, const std::string& reason) {
    return json{{"error", error}, {"reason", reason}};
}

// Set by a handler that drops its connection, read by the request logger,
// which the server calls on the same worker thread once the answer is written.
thread_local bool droppedOnThisThread = false;

void reply(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), kJson);
}

// A covered microphone: low-passed noise with a little hum, well above the
// detector's silence floor.
class SimMicrophone {
public:
    std::vector<float> coveredBlock(std::size_t count) {
        std::vector<float> block(count);
        std::normal_distribution<float> noise(0.0f, 1.0f);
        for (float& sample : block) {
            lowPassed_ += 0.08f * (noise(random_) - lowPassed_);
            const float hum = 0.02f * std::sin(phase_);
            phase_ += 2.0f * 3.14159265f * 120.0f / static_cast<float>(kSampleRate);
            if (phase_ > 6.2831853f) {
                phase_ -= 6.2831853f;
            }
            sample = 0.9f * lowPassed_ + hum;
        }
        return block;
    }

private:
    std::mt19937 random_{20261214u};
    float lowPassed_ = 0.0f;
    float phase_ = 0.0f;
};

// Checks a settings document member by member; the first problem found is
// returned as (field, reason).
std::optional<std::pair<std::string, std::string>>
validateSettings(const json& document, const std::vector<std::string>& knownDeviceIds) {
    if (!document.is_object()) {
        return std::make_pair(std::string(), std::string("settings must be a JSON object"));
    }
    struct IntRule {
        const char* section;
        const char* key;
        int min;
        int max;
        bool powerOfTwo;
    };
    static const IntRule kIntRules[] = {
        {"audio", "bufferSizeMs", 5, 100, false},
        {"detection", "cooldownMs", 100, 2000, false},
        {"detection", "minDurationMs", 100, 2000, false},
        {"detection", "fftSize", 512, 8192, true},
    };
    for (const std::string section : {"audio", "detection", "steamvr", "training"}) {
        if (document.contains(section) && !document[section].is_object()) {
            return std::make_pair(section, std::string("must be an object"));
        }
    }
    const auto member = [&document](const char* section, const char* key) -> const json* {
        const auto s = document.find(section);
        if (s == document.end()) {
            return nullptr;
        }
        const auto m = s->find(key);
        return m == s->end() ? nullptr : &*m;
    };
    for (const IntRule& rule : kIntRules) {
        const json* value = member(rule.section, rule.key);
        if (!value) {
            continue;
        }
        const std::string field = std::string(rule.section) + "." + rule.key;
        if (!value->is_number_integer()) {
            return std::make_pair(field, std::string("must be an integer"));
        }
        const auto number = value->get<long long>();
        if (number < rule.min || number > rule.max) {
            return std::make_pair(field, "must be between " + std::to_string(rule.min) + " and " +
                                             std::to_string(rule.max));
        }
        if (rule.powerOfTwo && (number & (number - 1)) != 0) {
            return std::make_pair(field, std::string("must be a power of two"));
        }
    }
    if (const json* value = member("detection", "sensitivity")) {
        if (!value->is_number() || value->get<double>() < 0.0 || value->get<double>() > 1.0) {
            return std::make_pair(std::string("detection.sensitivity"),
                                  std::string("must be between 0.0 and 1.0"));
        }
    }
    if (const json* value = member("audio", "deviceId")) {
        if (!value->is_string()) {
            return std::make_pair(std::string("audio.deviceId"), std::string("must be a string"));
        }
        const auto& id = value->get_ref<const std::string&>();
        const bool known =
            id.empty() || std::find(knownDeviceIds.begin(), knownDeviceIds.end(), id) != knownDeviceIds.end();
        if (!known) {
            return std::make_pair(std::string("audio.deviceId"), std::string("unknown capture device"));
        }
    }
    if (const json* value = member("steamvr", "customActionBinding"); value && !value->is_string()) {
        return std::make_pair(std::string("steamvr.customActionBinding"), std::string("must be a string"));
    }
    if (const json* value = member("steamvr", "dashboardClickEnabled"); value && !value->is_boolean()) {
        return std::make_pair(std::string("steamvr.dashboardClickEnabled"), std::string("must be a boolean"));
    }
    if (const json* value = member("training", "dataFile")) {
        if (!value->is_string() || value->get_ref<const std::string&>().empty()) {
            return std::make_pair(std::string("training.dataFile"),
                                  std::string("must be a non-empty string"));
        }
        // The profile is written where this names: a peer on the loopback
        // interface must not be able to point it at any other file.
        const auto& name = value->get_ref<const std::string&>();
        if (name.find_first_of("/\\:") != std::string::npos || name == "." || name == "..") {
            return std::make_pair(std::string("training.dataFile"),
                                  std::string("must be a file name without a directory"));
        }
    }
    if (document.contains("shownTrayNotification") && !document["shownTrayNotification"].is_boolean()) {
        return std::make_pair(std::string("shownTrayNotification"), std::string("must be a boolean"));
    }
    if (document.contains("version") && !document["version"].is_number_integer()) {
        return std::make_pair(std::string("version"), std::string("must be an integer"));
    }
    return std::nullopt;
}

} // namespace

struct SimDriver::Impl {
    explicit Impl(SimDriverOptions opts) : options(std::move(opts)) {
        settings = steamvr::settingsToJson(core::AppConfig{});
        audioEnabled = options.audioEnabled;
        detectionActive = options.detectionActive;
        microphoneSilent = options.microphoneSilent;
        target = std::max<std::size_t>(options.trainingTarget, 1);
    }

    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    const SimDriverOptions options;
    std::unique_ptr<httplib::Server> server;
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
    SimMicrophone microphone;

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
        const auto name = settings["training"].value("dataFile", std::string("training_data.bin"));
        return options.profileDirectory / std::filesystem::u8path(name);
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

void SimDriver::Impl::record(const httplib::Request& req) {
    ReceivedRequest request{req.method, req.path, req.get_header_value("Content-Type"), req.body,
                            steadyMicros(Clock::now())};
    if (!options.requestLogFile.empty()) {
        std::ofstream log(options.requestLogFile, std::ios::app | std::ios::binary);
        log << json{{"method", request.method},
                    {"path", request.path},
                    {"content_type", request.contentType},
                    {"body", request.body},
                    {"received_at_us", request.receivedAtUs}}
                   .dump(-1, ' ', false, json::error_handler_t::replace)
            << '\n';
    }
    received.push_back(std::move(request));
    if (received.size() > options.keptRequests) {
        received.pop_front(); // a long run with a polling client must not grow without end
    }
}

void SimDriver::Impl::onMicrophoneBlock(const float* samples, std::size_t count) {
    if (count == 0) {
        return;
    }
    double squares = 0.0;
    std::size_t firstLoud = count;
    for (std::size_t i = 0; i < count; ++i) {
        const double sample = samples[i];
        squares += sample * sample;
        if (firstLoud == count && std::fabs(sample) >= kOnsetRms) {
            firstLoud = i;
        }
    }
    const double meanSquare = squares / static_cast<double>(count);
    const float rms = static_cast<float>(std::sqrt(meanSquare));
    const auto now = Clock::now();

    std::lock_guard<std::mutex> lock(mutex);
    micRms = rms;
    ++micPackets;
    micFrames += count;
    if (rms < kQuietRms) {
        if (!quiet) {
            quiet = true;
            quietSince = now;
        }
    } else if (rms >= kOnsetRms) {
        if (quiet && now - quietSince >= kOnsetQuiet) {
            // The packet's samples reached the microphone before it arrived:
            // the first loud one lies (count - firstLoud) frames back.
            const auto back = std::chrono::microseconds(static_cast<long long>(
                (count - std::min(firstLoud, count - 1)) * 1000000ull / micSampleRate));
            onsetsUs.push_back(steadyMicros(now) - back.count());
            if (onsetsUs.size() > kKeptOnsets) {
                onsetsUs.pop_front();
            }
        }
        quiet = false;
    } else {
        quiet = false;
    }

    if (phase == Phase::Collecting && trainer && audioEnabled && meanSquare > kTrainingEnergyFloor &&
        collected < target) {
        trainer->addBlock(samples, count);
        ++collected;
        lastSampleAt = now;
        if (collected >= target) {
            phase = Phase::Computing;
            computeStart = now;
        }
    }
}

json SimDriver::Impl::deviceList() const {
    json devices = json::array();
    if (mic) {
        for (const audio::AudioDeviceInfo& device : mic->devices()) {
            devices.push_back({{"id", common::wideToUtf8(device.id)},
                               {"name", common::wideToUtf8(device.name)},
                               {"isDefault", device.isDefault}});
        }
        return devices;
    }
    for (const SimDevice& device : kDevices) {
        devices.push_back({{"id", device.id}, {"name", device.name}, {"isDefault", device.isDefault}});
    }
    return devices;
}

std::vector<std::string> SimDriver::Impl::knownDeviceIds() const {
    std::vector<std::string> ids;
    for (const json& device : deviceList()) {
        ids.push_back(device["id"].get<std::string>());
    }
    return ids;
}

std::optional<ForcedReply> SimDriver::Impl::takeForced(const std::string& method, const std::string& path) {
    for (auto it = forced.begin(); it != forced.end(); ++it) {
        if (it->method != method || it->path != path) {
            continue;
        }
        ForcedReply found = *it;
        if (it->remaining > 0 && --it->remaining == 0) {
            forced.erase(it);
        }
        return found;
    }
    return std::nullopt;
}

void SimDriver::Impl::route(const char* method, const char* path, Handler handler) {
    const std::string verb = method;
    const bool isControl = std::string(path).rfind("/sim/", 0) == 0;
    auto wrapped = [this, handler = std::move(handler), isControl](const httplib::Request& req,
                                                                   httplib::Response& res) {
        droppedOnThisThread = false; // a failed write may have left it set
        std::optional<ForcedReply> forcedReply;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!isControl) {
                record(req);
                forcedReply = takeForced(req.method, req.path);
            }
        }
        if (forcedReply) {
            if (forcedReply->delay.count() > 0) {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait_for(lock, forcedReply->delay, [this] { return stopping; });
            }
            if (forcedReply->dropConnection) {
                droppedOnThisThread = true; // the server's request log line says so
                res.set_chunked_content_provider(kJson,
                                                 [](std::size_t, httplib::DataSink&) { return false; });
                return;
            }
            if (forcedReply->status || forcedReply->body) {
                res.status = forcedReply->status.value_or(200);
                res.set_content(forcedReply->body.value_or(std::string()), kJson);
                return;
            }
        }
        std::lock_guard<std::mutex> lock(mutex);
        advanceTraining(Clock::now());
        handler(req, res);
    };
    if (verb == "GET") {
        server->Get(path, std::move(wrapped));
    } else if (verb == "PUT") {
        server->Put(path, std::move(wrapped));
    } else {
        server->Post(path, std::move(wrapped));
    }
}

void SimDriver::Impl::endTraining(Phase end, std::optional<std::string> error) {
    phase = end;
    trainer.reset();
    trainingError = error;
    if (error) {
        lastError = std::move(error);
    }
}

void SimDriver::Impl::advanceTraining(Clock::time_point now) {
    if (phase == Phase::Collecting) {
        const auto interval =
            std::max<Clock::duration>(std::chrono::duration_cast<Clock::duration>(options.collectDuration) /
                                          static_cast<long long>(target),
                                      std::chrono::microseconds(1));
        while (!mic && nextBlockAt <= now && collected < target) {
            if (!microphoneSilent && audioEnabled) {
                const std::vector<float> block = microphone.coveredBlock(fftSize());
                trainer->addBlock(block.data(), block.size());
                ++collected;
                lastSampleAt = nextBlockAt;
            }
            nextBlockAt += interval;
        }
        if (collected >= target) {
            phase = Phase::Computing;
            computeStart = lastSampleAt;
        } else if (now - lastSampleAt >= options.noSampleTimeout) {
            common::logWarn("Simulated training timed out: no samples collected");
            endTraining(Phase::Cancelled, std::string(kTimedOutNoSamples));
            return;
        }
    }
    if (phase == Phase::Computing && now - computeStart >= options.computeDuration) {
        summary = trainer->finish();
        if (!summary) {
            endTraining(Phase::Cancelled, std::string("training_failed"));
            return;
        }
        previewSensitivity = configuredSensitivity();
        previewThreshold.reset();
        phase = Phase::Ready;
    }
}

json SimDriver::Impl::previewDocument() const {
    const float threshold =
        previewThreshold ? *previewThreshold : summary->energyThreshold * (1.5f - previewSensitivity);
    return json{{"sensitivity", previewSensitivity},
                {"energy_threshold", threshold},
                {"spectral_profile_summary",
                 {{"mean", summary->spectrumMean},
                  {"stddev", summary->spectrumStddev},
                  {"size", summary->spectrumSize}}}};
}

json SimDriver::Impl::progressDocument() const {
    json document{{"state", phaseName(phase)},
                  {"samples_collected", collected},
                  {"target", target},
                  {"last_error", nullable(trainingError)}};
    if ((phase == Phase::Ready || phase == Phase::Finalized) && summary) {
        document["thresholds_preview"] = previewDocument();
    }
    return document;
}

void SimDriver::Impl::installRoutes() {
    // --- the driver's interface ---------------------------------------------
    route("GET", "/health", [this](const httplib::Request&, httplib::Response& res) {
        reply(res, 200,
              {{"driver_detection_active", detectionActive},
               {"driver_training_active", isRunning(phase)},
               {"driver_audio_enabled", audioEnabled}});
    });
    route("GET", "/status", [](const httplib::Request&, httplib::Response& res) {
        reply(res, 200, {{"status", "ok"}});
    });
    route("GET", "/state", [this](const httplib::Request&, httplib::Response& res) {
        std::string deviceId = settings["audio"].value("deviceId", std::string());
        if (mic) {
            deviceId = common::wideToUtf8(mic->current().id);
        } else if (deviceId.empty()) {
            deviceId = kDevices[0].id;
        }
        const char* deviceState = !audioEnabled ? "disabled" : (mic && !mic->capturing() ? "missing" : "ok");
        const char* detectionState = isRunning(phase) ? "training" : (detectionActive ? "detecting" : "idle");
        reply(res, 200,
              {{"driver_loaded", true},
               {"steamvr_running", options.steamvrRunning},
               {"detection_state", detectionState},
               {"last_trigger_at", nullable(lastTriggerAt)},
               {"last_error", nullable(lastError)},
               {"audio_device_id", deviceId},
               {"audio_device_state", deviceState}});
    });
    route("GET", "/devices", [this](const httplib::Request&, httplib::Response& res) {
        reply(res, 200, {{"devices", deviceList()}});
    });
    route("GET", "/telemetry/level", [this](const httplib::Request&, httplib::Response& res) {
        float rms = 0.0f;
        if (mic) {
            rms = audioEnabled ? micRms : 0.0f;
        } else if (audioEnabled && !microphoneSilent) {
            const double t = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
            const float base = phase == Phase::Collecting ? 0.3f : 0.02f;
            rms = base * static_cast<float>(1.0 + 0.3 * std::sin(t * 2.1));
        }
        const float dbfs = rms > 0.001f ? 20.0f * std::log10(rms) : -60.0f;
        reply(res, 200, {{"rms_normalized", rms}, {"dbfs", std::max(dbfs, -60.0f)}});
    });
    route("GET", "/settings",
          [this](const httplib::Request&, httplib::Response& res) { reply(res, 200, settings); });
    route("PUT", "/settings", [this](const httplib::Request& req, httplib::Response& res) {
        const json document = json::parse(req.body, nullptr, false);
        if (const auto problem = validateSettings(document, knownDeviceIds())) {
            reply(res, 400, rejection(problem->first, problem->second));
            return;
        }
        for (const auto& [key, value] : document.items()) {
            if (!settings.contains(key)) {
                continue; // members the driver does not know are ignored
            }
            if (mic && key == "audio" && value.is_object()) {
                const std::string id = value.value("deviceId", std::string());
                std::wstring wide;
                if (!id.empty() && id != common::wideToUtf8(mic->current().id) &&
                    common::utf8ToWide(id, wide)) {
                    mic->switchTo(wide); // the driver follows the chosen device, as the real one does
                }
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
        reply(res, 200, {{"status", "ok"}});
    });
    route("POST", "/button", [this](const httplib::Request& req, httplib::Response& res) {
        const json document = json::parse(req.body, nullptr, false);
        if (!document.is_object() || document.value("kind", json()) != json("tap")) {
            reply(res, 400, rejection("kind", "only \"tap\" is supported"));
            return;
        }
        ++taps;
        lastTriggerAt = utcStamp(std::chrono::system_clock::now());
        common::logInfo("Tap sent (", taps, " so far)");
        reply(res, 200, {{"status", "ok"}});
    });
    route("POST", "/state/clear-error", [this](const httplib::Request&, httplib::Response& res) {
        lastError.reset();
        reply(res, 200, {{"status", "ok"}});
    });
    route("POST", "/training/start", [this](const httplib::Request&, httplib::Response& res) {
        if (!audioEnabled) {
            reply(res, 503, errorBody("audio_disabled", "the driver's audio is disabled"));
            return;
        }
        if (isRunning(phase)) {
            reply(res, 409, errorBody("training_in_progress", "a training is already running"));
            return;
        }
        const auto now = Clock::now();
        try {
            trainer = std::make_unique<ProfileTrainer>(mic ? micSampleRate : kSampleRate, fftSize());
        } catch (const std::exception& error) {
            reply(res, 500, errorBody("training_unavailable", error.what()));
            return;
        }
        summary.reset();
        previewThreshold.reset();
        trainingError.reset();
        collected = 0;
        nextBlockAt = now;
        lastSampleAt = now;
        phase = Phase::Collecting;
        common::logInfo("Training started (target ", target, " samples)");
        reply(res, 200, {{"state", phaseName(phase)}});
    });
    route("GET", "/training/progress",
          [this](const httplib::Request&, httplib::Response& res) { reply(res, 200, progressDocument()); });
    route("POST", "/training/recompute", [this](const httplib::Request& req, httplib::Response& res) {
        const json document = json::parse(req.body, nullptr, false);
        const json sensitivity = document.is_object() ? document.value("sensitivity", json()) : json();
        if (!sensitivity.is_number() || sensitivity.get<double>() < 0.0 || sensitivity.get<double>() > 1.0) {
            reply(res, 400, rejection("sensitivity", "must be between 0.0 and 1.0"));
            return;
        }
        if (phase != Phase::Ready) {
            reply(res, 409, errorBody("not_ready", "no preview to recompute"));
            return;
        }
        previewSensitivity = sensitivity.get<float>();
        previewThreshold.reset();
        reply(res, 200, progressDocument());
    });
    route("POST", "/training/finalize", [this](const httplib::Request& req, httplib::Response& res) {
        const json document = json::parse(req.body, nullptr, false);
        if (!document.is_object() || !document.value("confirm", json()).is_boolean()) {
            reply(res, 400, rejection("confirm", "must be a boolean"));
            return;
        }
        const json sensitivity = document.value("sensitivity", json());
        if (!sensitivity.is_null() && (!sensitivity.is_number() || sensitivity.get<double>() < 0.0 ||
                                       sensitivity.get<double>() > 1.0)) {
            reply(res, 400, rejection("sensitivity", "must be between 0.0 and 1.0"));
            return;
        }
        const json threshold = document.value("threshold", json());
        if (!threshold.is_null() && (!threshold.is_number() || threshold.get<double>() < 0.0)) {
            reply(res, 400, rejection("threshold", "must be a number of at least 0"));
            return;
        }
        if (phase != Phase::Ready) {
            reply(res, 409, errorBody("not_ready", "no preview to finalize"));
            return;
        }
        if (!document["confirm"].get<bool>()) {
            endTraining(Phase::Cancelled, std::nullopt);
            reply(res, 200, progressDocument());
            return;
        }
        if (sensitivity.is_number()) {
            previewSensitivity = sensitivity.get<float>();
        }
        if (threshold.is_number()) {
            previewThreshold = threshold.get<float>();
        }
        const std::filesystem::path path = trainingFilePath();
        if (!trainer->save(path, previewSensitivity)) {
            reply(res, 500, errorBody("save_failed", "could not write " + path.u8string()));
            return;
        }
        settings["detection"]["sensitivity"] = static_cast<double>(previewSensitivity);
        phase = Phase::Finalized;
        trainer.reset();
        common::logInfo("Training finalized, profile written to ", path.u8string());
        reply(res, 200, progressDocument());
    });
    route("POST", "/training/cancel", [this](const httplib::Request&, httplib::Response& res) {
        if (!isRunning(phase)) {
            reply(res, 409, errorBody("no_training", "no training is running"));
            return;
        }
        endTraining(Phase::Cancelled, std::nullopt);
        reply(res, 200, progressDocument());
    });

    // --- test controls ------------------------------------------------------
    route("GET", "/sim/requests", [this](const httplib::Request&, httplib::Response& res) {
        json list = json::array();
        for (const ReceivedRequest& request : received) {
            list.push_back({{"method", request.method},
                            {"path", request.path},
                            {"content_type", request.contentType},
                            {"body", request.body},
                            {"received_at_us", request.receivedAtUs}});
        }
        res.status = 200;
        res.set_content(
            json{{"requests", list}, {"taps", taps}}.dump(-1, ' ', false, json::error_handler_t::replace),
            kJson);
    });
    route("GET", "/sim/microphone", [this](const httplib::Request&, httplib::Response& res) {
        if (!mic) {
            reply(res, 404, errorBody("no_microphone", "the driver runs on its synthetic sound"));
            return;
        }
        const audio::AudioDeviceInfo device = mic->current();
        json onsets = json::array();
        for (const std::int64_t onset : onsetsUs) {
            onsets.push_back(onset);
        }
        reply(res, 200,
              {{"device_id", common::wideToUtf8(device.id)},
               {"device_name", common::wideToUtf8(device.name)},
               {"capturing", mic->capturing()},
               {"sample_rate", micSampleRate},
               {"packets", micPackets},
               {"frames", micFrames},
               {"level_rms", micRms},
               {"onsets_us", onsets}});
    });
    route("GET", "/sim/ping", [](const httplib::Request&, httplib::Response& res) {
        reply(res, 200, {{"status", "ok"}});
    });
    route("POST", "/sim/requests/clear", [this](const httplib::Request&, httplib::Response& res) {
        received.clear();
        taps = 0;
        reply(res, 200, {{"status", "ok"}});
    });
    route("POST", "/sim/health", [this](const httplib::Request& req, httplib::Response& res) {
        const json document = json::parse(req.body, nullptr, false);
        if (!document.is_object()) {
            reply(res, 400, rejection("", "body must be a JSON object"));
            return;
        }
        const auto flag = [&document](const char* key, bool& target) {
            const auto it = document.find(key);
            if (it != document.end() && it->is_boolean()) {
                target = it->get<bool>();
            }
        };
        flag("driver_detection_active", detectionActive);
        flag("driver_audio_enabled", audioEnabled);
        flag("microphone_silent", microphoneSilent);
        if (const auto it = document.find("last_error"); it != document.end()) {
            lastError = it->is_string() ? std::optional<std::string>(it->get<std::string>()) : std::nullopt;
        }
        reply(res, 200, {{"status", "ok"}});
    });
    // {"method": "GET", "path": "/state", "status": 500, "body": "...",
    //  "delay_ms": 300, "close": true, "count": 1}: all but method and path optional.
    route("POST", "/sim/fault", [this](const httplib::Request& req, httplib::Response& res) {
        const json document = json::parse(req.body, nullptr, false);
        const auto text = [&document](const char* key) -> std::optional<std::string> {
            const auto it = document.find(key);
            return it != document.end() && it->is_string() ? std::optional(it->get<std::string>())
                                                           : std::nullopt;
        };
        const auto integer = [&document](const char* key) -> std::optional<int> {
            const auto it = document.find(key);
            return it != document.end() && it->is_number_integer() ? std::optional(it->get<int>())
                                                                   : std::nullopt;
        };
        if (!document.is_object() || !text("method") || !text("path")) {
            reply(res, 400, rejection("path", "method and path are required"));
            return;
        }
        ForcedReply fault;
        fault.method = *text("method");
        fault.path = *text("path");
        fault.status = integer("status");
        fault.body = text("body");
        fault.delay = std::chrono::milliseconds(std::max(integer("delay_ms").value_or(0), 0));
        fault.dropConnection = document.value("close", json(false)) == json(true);
        fault.remaining = integer("count").value_or(-1);
        forced.push_back(std::move(fault));
        reply(res, 200, {{"status", "ok"}});
    });
    route("POST", "/sim/faults/clear", [this](const httplib::Request&, httplib::Response& res) {
        forced.clear();
        reply(res, 200, {{"status", "ok"}});
    });
    route("POST", "/sim/shutdown", [this](const httplib::Request&, httplib::Response& res) {
        stopping = true;
        changed.notify_all();
        server->stop();
        reply(res, 200, {{"status", "ok"}});
    });

    // One line per request, written by the worker thread that handled it.
    server->set_logger([](const httplib::Request& req, const httplib::Response& res) {
        const bool dropped = std::exchange(droppedOnThisThread, false);
        if (req.path == "/sim/ping") {
            return; // the start-up self-check
        }
        if (dropped) {
            common::logInfo(req.method, " ", req.path, " -> connection dropped");
        } else {
            common::logInfo(req.method, " ", req.path, " -> ", res.status);
        }
    });
}

SimDriver::SimDriver(SimDriverOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

SimDriver::~SimDriver() {
    stop();
}

bool SimDriver::start() {
    if (impl_->server) {
        return impl_->boundPort != 0;
    }
    if (!impl_->options.microphone.empty() && !impl_->mic) {
        impl_->mic = std::make_unique<MicrophoneInput>(
            impl_->options.microphone,
            [this](const float* samples, std::size_t count) { impl_->onMicrophoneBlock(samples, count); });
        if (!impl_->mic->start(std::chrono::seconds(10))) {
            impl_->mic.reset();
            return false;
        }
        const std::uint32_t rate = impl_->mic->current().sampleRate;
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->micSampleRate = rate != 0 ? rate : kSampleRate;
    }
    impl_->server = std::make_unique<httplib::Server>();
    impl_->installRoutes();

    const auto& options = impl_->options;
    if (options.port != 0) {
        if (impl_->server->bind_to_port(options.host, options.port)) {
            impl_->boundPort = options.port;
        }
    } else {
        for (int candidate = options.portMin; candidate <= options.portMax; ++candidate) {
            if (impl_->server->bind_to_port(options.host, candidate)) {
                impl_->boundPort = candidate;
                break;
            }
        }
    }
    if (impl_->boundPort == 0) {
        common::logError("Simulated driver could not listen on ", options.host, " port ",
                         options.port != 0
                             ? std::to_string(options.port)
                             : std::to_string(options.portMin) + "-" + std::to_string(options.portMax));
        impl_->server.reset();
        return false;
    }

    impl_->serverThread = std::thread([this] {
        impl_->server->listen_after_bind();
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->finished = true;
        impl_->changed.notify_all();
    });
    // stop() only acts on a running server, so wait for the loop to start.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!impl_->server->is_running() && Clock::now() < deadline) {
        std::unique_lock<std::mutex> lock(impl_->mutex);
        if (impl_->finished) {
            break;
        }
        impl_->changed.wait_for(lock, std::chrono::milliseconds(1));
    }
    // Answer one request of our own before reporting the server as started, so
    // that a client's first probe, with its 100 ms timeouts, never races the
    // start-up of the server's threads.
    httplib::Client self(options.host, impl_->boundPort);
    self.set_connection_timeout(std::chrono::seconds(1));
    self.set_read_timeout(std::chrono::seconds(1));
    for (int attempt = 0; attempt < 5; ++attempt) {
        const auto answer = self.Get("/sim/ping");
        if (answer && answer->status == 200) {
            break;
        }
    }
    common::logInfo("Simulated Tessun driver listening on ", options.host, ":", impl_->boundPort);
    return true;
}

void SimDriver::wait() {
    if (!impl_->server) {
        return;
    }
    std::unique_lock<std::mutex> lock(impl_->mutex);
    impl_->changed.wait(lock, [this] { return impl_->finished; });
}

void SimDriver::stop() {
    std::lock_guard<std::mutex> joinLock(impl_->joinMutex);
    if (!impl_->server) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->stopping = true;
        impl_->changed.notify_all();
    }
    impl_->server->stop();
    if (impl_->serverThread.joinable()) {
        impl_->serverThread.join();
    }
    impl_->mic.reset(); // joins the capture; its callback takes the driver's mutex
}

int SimDriver::port() const {
    return impl_->boundPort;
}

void SimDriver::forceReply(ForcedReply reply) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->forced.push_back(std::move(reply));
}

void SimDriver::clearForcedReplies() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->forced.clear();
}

void SimDriver::setAudioEnabled(bool enabled) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->audioEnabled = enabled;
}

void SimDriver::setDetectionActive(bool active) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->detectionActive = active;
}

void SimDriver::setMicrophoneSilent(bool silent) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->microphoneSilent = silent;
}

void SimDriver::setLastError(std::optional<std::string> text) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->lastError = std::move(text);
}

std::vector<ReceivedRequest> SimDriver::receivedRequests() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return {impl_->received.begin(), impl_->received.end()};
}

std::size_t SimDriver::tapCount() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->taps;
}

nlohmann::json SimDriver::settingsDocument() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->settings;
}

} // namespace tessun::sim
