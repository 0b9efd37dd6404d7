// The simulated driver's HTTP interface: the driver's routes and the test
// controls under /sim/.
#include "sim/driver/SimDriverImpl.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <exception>
#include <fstream>
#include <utility>

#include "common/Log.h"
#include "common/TextEncoding.h"
#include "sim/driver/SettingsValidation.h"

namespace tessun::sim {

namespace {

struct SimDevice {
    const char* id;
    const char* name;
    bool isDefault;
};

const SimDevice kDevices[] = {
    {"{0.0.1.00000000}.{6c1f0e2a-3b5d-4a7e-9f10-2d8c4b6a0e01}", "Headset Microphone (Ormund VR)", true},
    {"{0.0.1.00000000}.{9a4e2c7b-1d3f-4b8a-8e22-5f0d7c9b1a02}", "Desk Microphone (USB Audio)", false},
};

std::string utcStamp(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm calendar{};
    gmtime_s(&calendar, &seconds);
    char text[32] = {};
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &calendar);
    return text;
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

} // namespace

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
        if ((!it->method.empty() && it->method != method) || it->path != path) {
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
        const auto audio = document.find("audio");
        if (mic && audio != document.end() && audio->is_object()) {
            const std::string id = audio->value("deviceId", std::string());
            std::wstring wide;
            if (!id.empty() && id != common::wideToUtf8(mic->current().id) && common::utf8ToWide(id, wide)) {
                mic->switchTo(wide); // the driver follows the chosen device, as the real one does
            }
        }
        mergeSettings(settings, document);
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
            reply(res, 500, errorBody("save_failed", "could not write " + common::pathToUtf8(path)));
            return;
        }
        settings["detection"]["sensitivity"] = static_cast<double>(previewSensitivity);
        phase = Phase::Finalized;
        trainer.reset();
        common::logInfo("Training finalized, profile written to ", common::pathToUtf8(path));
        if (options.progressDropsAfterFinalize > 0) {
            ForcedReply drop;
            drop.method = "GET";
            drop.path = "/training/progress";
            drop.dropConnection = true;
            drop.remaining = static_cast<int>(options.progressDropsAfterFinalize);
            forced.push_back(std::move(drop));
        }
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
    // The training's progress as GET /training/progress gives it, but never
    // changed by a forced answer and not recorded.
    route("GET", "/sim/training",
          [this](const httplib::Request&, httplib::Response& res) { reply(res, 200, progressDocument()); });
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

} // namespace tessun::sim
