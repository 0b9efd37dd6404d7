#include "steamvr/DriverApi.h"

#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/Log.h"
#include "steamvr/DriverAnswers.h"
#include "steamvr/DriverSettings.h"

namespace tessun::steamvr {

namespace {

using nlohmann::json;
using std::chrono::milliseconds;

constexpr DriverApi::Timeouts kProbeTimeouts{milliseconds(100), milliseconds(100)};
constexpr DriverApi::Timeouts kTapTimeouts{milliseconds(2000), milliseconds(2000)};
constexpr DriverApi::Timeouts kStatusTimeouts{milliseconds(2000), milliseconds(2000)};
constexpr DriverApi::Timeouts kDetectionTimeouts{milliseconds(2000), milliseconds(2000)};
constexpr DriverApi::Timeouts kStateTimeouts{milliseconds(250), milliseconds(250)};
constexpr DriverApi::Timeouts kSettingsTimeouts{milliseconds(500), milliseconds(500)};
constexpr DriverApi::Timeouts kDevicesTimeouts{milliseconds(500), milliseconds(500)};
constexpr DriverApi::Timeouts kLevelTimeouts{milliseconds(250), milliseconds(250)};
constexpr DriverApi::Timeouts kPutSettingsTimeouts{milliseconds(500), milliseconds(500)};
constexpr DriverApi::Timeouts kClearErrorTimeouts{milliseconds(250), milliseconds(250)};
constexpr DriverApi::Timeouts kStartTimeouts{milliseconds(500), milliseconds(500)};
constexpr DriverApi::Timeouts kProgressTimeouts{milliseconds(250), milliseconds(250)};
constexpr DriverApi::Timeouts kFinalizeTimeouts{milliseconds(500), milliseconds(1000)};
constexpr DriverApi::Timeouts kCancelTimeouts{milliseconds(500), milliseconds(500)};
constexpr DriverApi::Timeouts kRecomputeTimeouts{milliseconds(500), milliseconds(500)};
constexpr DriverApi::Timeouts kHealthTimeouts{milliseconds(250), milliseconds(250)};

constexpr std::chrono::milliseconds kDetectionCacheTime(1000);

const char* const kHealthMembers[] = {"driver_detection_active", "driver_training_active",
                                      "driver_audio_enabled"};

// Compact JSON text; invalid UTF-8 in a string is replaced rather than thrown.
std::string compactText(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The driver's health answer is a JSON object with its three flags as
// booleans. Anything else on a port in the range is some other server.
bool isDriverHealthBody(const std::string& body) {
    const json document = json::parse(body, nullptr, false);
    if (!document.is_object()) {
        return false;
    }
    for (const char* key : kHealthMembers) {
        const auto it = document.find(key);
        if (it == document.end() || !it->is_boolean()) {
            return false;
        }
    }
    return true;
}

std::optional<std::string> optionalString(const json& object, const char* key) {
    if (!object.is_object()) {
        return std::nullopt;
    }
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

// Parses a 200 answer and decodes it into `out`; see DriverApi::BodyReader.
template <typename Record>
bool decodeInto(std::optional<Record>& out, const std::string& body, std::string& problem,
                Decoded<Record> (*decodeAnswer)(const json&)) {
    json document;
    try {
        document = json::parse(body);
    } catch (const json::exception& error) {
        problem = error.what();
        return false;
    }
    Decoded<Record> decoded = decodeAnswer(document);
    out = std::move(decoded.record);
    problem = std::move(decoded.problem);
    return out.has_value();
}

} // namespace

std::unique_ptr<IDriverApi> createDriverApi(const std::string& host, int portMin, int portMax) {
    return std::make_unique<DriverApi>(host, portMin, portMax);
}

DriverApi::DriverApi(std::string hostName, int firstPort, int lastPort)
    : host_(std::move(hostName)), portMin_(firstPort), portMax_(lastPort) {
    common::logDebug("DriverApi created (host: ", host_, ", ports: ", portMin_, "-", portMax_, ")");
}

DriverApi::~DriverApi() {
    DriverApi::disconnect();
}

ConnectResult DriverApi::connect() {
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (connected_) {
            return ConnectResult::Connected;
        }
    }

    bool responded = false;
    ProbeOutcome outcome{ConnectResult::NotFound, 0};
    for (int candidate = portMin_; candidate <= portMax_; ++candidate) {
        common::logDebug("Trying port ", candidate, "...");
        const Exchange exchange = send(candidate, Method::Get, "/health", std::string(), kProbeTimeouts);
        if (exchange.answered()) {
            if (exchange.status == 200 && isDriverHealthBody(exchange.body)) {
                outcome = ProbeOutcome{ConnectResult::Connected, candidate};
                break;
            }
            responded = true;
            continue;
        }
        if (exchange.outcome != Exchange::Outcome::Refused &&
            exchange.outcome != Exchange::Outcome::ConnectTimeout) {
            responded = true;
        }
    }

    std::string failureText;
    if (outcome.result != ConnectResult::Connected) {
        if (responded) {
            outcome.result = ConnectResult::Timeout;
            failureText = "Driver responded slowly (timeout) on at least one port";
        } else {
            failureText = "Driver not listening on any port (ECONNREFUSED on all ports)";
        }
    }

    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (outcome.result == ConnectResult::Connected) {
            port_ = outcome.port;
            connected_ = true;
        } else {
            lastError_ = failureText;
        }
        changed = !(lastProbeOutcome_ && *lastProbeOutcome_ == outcome);
        lastProbeOutcome_ = outcome;
    }

    // The opening line is written once the outcome is known, so that a probe
    // repeating the previous outcome stays at DEBUG with its result line.
    const common::LogLevel openingLevel = changed ? common::LogLevel::Info : common::LogLevel::Debug;
    common::logMessage(openingLevel, "Connecting to Tessun driver...");
    if (outcome.result == ConnectResult::Connected) {
        const std::string text = "Connected to Tessun driver on port " + std::to_string(outcome.port);
        common::logMessage(changed ? common::LogLevel::Info : common::LogLevel::Debug, text);
    } else {
        common::logMessage(changed ? common::LogLevel::Warn : common::LogLevel::Debug, failureText);
    }
    return outcome.result;
}

void DriverApi::disconnect() {
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (!connected_) {
            return;
        }
        connected_ = false;
        port_ = 0;
    }
    common::logInfo("Disconnecting from Tessun driver");
}

bool DriverApi::isConnected() {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return connected_;
}

int DriverApi::getPort() {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return port_;
}

std::string DriverApi::getLastError() {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return lastError_;
}

std::optional<int> DriverApi::currentPort() {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (!connected_) {
        return std::nullopt;
    }
    return port_;
}

void DriverApi::setLastError(std::string text) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    lastError_ = std::move(text);
}

void DriverApi::markDisconnected() {
    std::lock_guard<std::mutex> lock(stateMutex_);
    connected_ = false;
}

Exchange DriverApi::send(int target, Method method, const char* path, const std::string& body,
                         Timeouts timeouts) {
    return sendRequest(host_, target, method, path, body, timeouts, &watchdog_);
}

bool DriverApi::tap() {
    const auto fail = [this](const std::string& text) {
        setLastError(text);
        common::logError("DriverApi::tap() failed: ", text);
        return false;
    };

    // Like every request, the tap only uses a connection already made: it
    // comes from the capture thread with the audio locks held.
    const std::optional<int> target = currentPort();
    if (!target) {
        return fail("Not connected to driver");
    }
    const std::string body = compactText(json{{"kind", "tap"}});
    common::logDebug("Sending tap (POST /button ", body, ")");
    const Exchange exchange = send(*target, Method::Post, "/button", body, kTapTimeouts);
    switch (exchange.outcome) {
    case Exchange::Outcome::Answered:
        break;
    case Exchange::Outcome::TooLarge:
        // Whatever the driver did, an answer cut off is no proof of a tap.
        return fail("Server returned an " + cutOffText(exchange, kTapTimeouts));
    case Exchange::Outcome::TimedOut:
        markDisconnected();
        return fail("HTTP request failed: " + cutOffText(exchange, kTapTimeouts));
    default:
        markDisconnected();
        return fail("HTTP request failed");
    }
    if (exchange.status != 200) {
        return fail("Server returned status " + std::to_string(exchange.status));
    }
    common::logDebug("DriverApi::tap() successful");
    return true;
}

bool DriverApi::isDetectionActive() {
    const auto now = std::chrono::steady_clock::now();
    int target = 0;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (now - detectionCheckedAt_ < kDetectionCacheTime) {
            return detectionActiveCached_;
        }
        if (!connected_ || port_ == 0) {
            detectionActiveCached_ = false;
            detectionCheckedAt_ = now;
            return false;
        }
        target = port_;
    }

    bool active = false;
    const Exchange exchange = send(target, Method::Get, "/health", std::string(), kDetectionTimeouts);
    if (exchange.answered() && exchange.status == 200) {
        const json document = json::parse(exchange.body, nullptr, false);
        if (document.is_object()) {
            const auto it = document.find("driver_detection_active");
            active = it != document.end() && it->is_boolean() && it->get<bool>();
        }
    }

    std::lock_guard<std::mutex> lock(stateMutex_);
    detectionActiveCached_ = active;
    detectionCheckedAt_ = std::chrono::steady_clock::now();
    return active;
}

bool DriverApi::getStatus() {
    const std::optional<int> target = currentPort();
    if (!target) {
        return false; // the last probe's text stays in lastError_
    }
    const Exchange exchange = send(*target, Method::Get, "/status", std::string(), kStatusTimeouts);
    if (exchange.answered() && exchange.status == 200) {
        return true;
    }
    std::string text = "Status check failed";
    if (exchange.outcome == Exchange::Outcome::TimedOut || exchange.outcome == Exchange::Outcome::TooLarge) {
        text += ": " + cutOffText(exchange, kStatusTimeouts);
    }
    std::lock_guard<std::mutex> lock(stateMutex_);
    lastError_ = std::move(text);
    connected_ = false;
    return false;
}

bool DriverApi::performRead(const char* path, Timeouts timeouts, ReadKind kind, const BodyReader& reader) {
    const std::optional<int> target = currentPort();
    if (!target) {
        return false; // the last probe's text stays in lastError_
    }
    const std::string requestLine = std::string("GET ") + path;
    const Exchange exchange = send(*target, Method::Get, path, std::string(), timeouts);
    if (exchange.answered() && exchange.status == 200) {
        std::string problem;
        const bool taken = reader(exchange.body, problem);
        if (!problem.empty()) {
            setLastError(requestLine + " parse: " + problem);
        }
        return taken;
    }
    std::string text = requestLine + " failed";
    if (exchange.outcome == Exchange::Outcome::TimedOut || exchange.outcome == Exchange::Outcome::TooLarge) {
        text += ": " + cutOffText(exchange, timeouts);
    }
    // The health read decides whether the driver is gone: no answer at all
    // to it (an answer cut off for its size was an answer). Any other read
    // that times out or loses its connection leaves that to the health read,
    // which comes within a second; it lets the connection go only when its
    // port refuses it, where nothing listens any more.
    const bool gone = kind == ReadKind::Health
                          ? !exchange.answered() && exchange.outcome != Exchange::Outcome::TooLarge
                          : exchange.outcome == Exchange::Outcome::Refused;
    std::lock_guard<std::mutex> lock(stateMutex_);
    lastError_ = std::move(text);
    if (gone) {
        connected_ = false;
    }
    return false;
}

std::optional<HealthStatus> DriverApi::getHealth() {
    std::optional<HealthStatus> result;
    performRead("/health", kHealthTimeouts, ReadKind::Health,
                [&result](const std::string& body, std::string& problem) {
                    return decodeInto(result, body, problem, decodeHealth);
                });
    return result;
}

std::optional<DriverState> DriverApi::getState() {
    std::optional<DriverState> result;
    performRead("/state", kStateTimeouts, ReadKind::Other,
                [&result](const std::string& body, std::string& problem) {
                    return decodeInto(result, body, problem, decodeState);
                });
    return result;
}

std::optional<core::AppConfig> DriverApi::getSettings() {
    std::optional<core::AppConfig> result;
    performRead("/settings", kSettingsTimeouts, ReadKind::Other,
                [&result](const std::string& body, std::string& problem) {
                    return decodeInto(result, body, problem, settingsFromJson);
                });
    return result;
}

std::optional<std::vector<DeviceEntry>> DriverApi::getDevices() {
    std::optional<std::vector<DeviceEntry>> result;
    performRead("/devices", kDevicesTimeouts, ReadKind::Other,
                [&result](const std::string& body, std::string& problem) {
                    return decodeInto(result, body, problem, decodeDevices);
                });
    return result;
}

std::optional<TelemetryLevel> DriverApi::getTelemetryLevel() {
    std::optional<TelemetryLevel> result;
    performRead("/telemetry/level", kLevelTimeouts, ReadKind::Other,
                [&result](const std::string& body, std::string& problem) {
                    return decodeInto(result, body, problem, decodeTelemetryLevel);
                });
    return result;
}

std::optional<TrainingProgress> DriverApi::getTrainingProgress() {
    std::optional<TrainingProgress> result;
    performRead("/training/progress", kProgressTimeouts, ReadKind::Other,
                [&result](const std::string& body, std::string& problem) {
                    return decodeInto(result, body, problem, decodeTrainingProgress);
                });
    return result;
}

DriverApi::WriteReply DriverApi::performWrite(const char* method, const char* path, const std::string& body,
                                              Timeouts timeouts, WriteKind kind) {
    const std::string requestLine = std::string(method) + " " + path;
    WriteReply reply;

    const std::optional<int> target = currentPort();
    if (!target) {
        reply.status = RequestStatus::NotConnected;
        setLastError(requestLine + ": not connected");
        return reply;
    }

    const Method verb = std::string(method) == "PUT" ? Method::Put : Method::Post;
    const Exchange exchange = send(*target, verb, path, body, timeouts);

    // Takes the answer's "field"/"error" and "reason" when they are strings.
    const auto readMembers = [&exchange, &reply](const char* detailKey) {
        const json document = json::parse(exchange.body, nullptr, false);
        reply.detail = optionalString(document, detailKey);
        reply.reason = optionalString(document, "reason");
    };
    const auto httpStatusText = [&] { return requestLine + ": HTTP " + std::to_string(exchange.status); };

    std::string failure;
    if (exchange.outcome == Exchange::Outcome::TimedOut || exchange.outcome == Exchange::Outcome::TooLarge) {
        reply.status = RequestStatus::Failed;
        failure = requestLine + ": " + cutOffText(exchange, timeouts);
    } else if (!exchange.answered()) {
        if (exchange.outcome == Exchange::Outcome::Refused) {
            reply.status = RequestStatus::NotConnected;
            failure =
                requestLine + (kind == WriteKind::Settings ? ": connection refused" : ": transport error");
        } else {
            reply.status = RequestStatus::Failed;
            failure = requestLine + ": transport error";
        }
    } else if (exchange.status == 200) {
        reply.status = RequestStatus::Ok;
        return reply;
    } else if (exchange.status == 400 && kind != WriteKind::Cancel) {
        reply.status = RequestStatus::ValidationRejected;
        readMembers("field");
        failure = requestLine + ": 400 validation rejected";
    } else if (exchange.status == 409 &&
               (kind == WriteKind::Start || kind == WriteKind::FinalizeOrRecompute)) {
        reply.status = RequestStatus::Conflict;
        readMembers("error");
        failure = requestLine + ": 409 conflict";
    } else if (exchange.status == 503 && kind == WriteKind::Start) {
        reply.status = RequestStatus::Failed;
        readMembers("error");
        failure = requestLine + ": 503 service unavailable";
    } else {
        reply.status = RequestStatus::Failed;
        failure = httpStatusText();
    }
    setLastError(std::move(failure));
    return reply;
}

TrainingResult DriverApi::trainingWrite(const char* path, const std::string& body, Timeouts timeouts,
                                        WriteKind kind) {
    WriteReply reply = performWrite("POST", path, body, timeouts, kind);
    TrainingResult result;
    result.status = reply.status;
    result.error = std::move(reply.detail);
    result.reason = std::move(reply.reason);
    return result;
}

PutSettingsResult DriverApi::putSettings(const core::AppConfig& config) {
    WriteReply reply = performWrite("PUT", "/settings", compactText(settingsToJson(config)),
                                    kPutSettingsTimeouts, WriteKind::Settings);
    PutSettingsResult result;
    result.status = reply.status;
    result.field = std::move(reply.detail);
    result.reason = std::move(reply.reason);
    return result;
}

bool DriverApi::clearError() {
    const std::optional<int> target = currentPort();
    if (!target) {
        setLastError("POST /state/clear-error: not connected");
        return false;
    }
    const Exchange exchange =
        send(*target, Method::Post, "/state/clear-error", std::string(), kClearErrorTimeouts);
    if (exchange.answered() && exchange.status == 200) {
        return true;
    }
    std::string text = "POST /state/clear-error failed";
    if (exchange.outcome == Exchange::Outcome::TimedOut || exchange.outcome == Exchange::Outcome::TooLarge) {
        text += ": " + cutOffText(exchange, kClearErrorTimeouts);
    }
    setLastError(std::move(text));
    return false;
}

TrainingResult DriverApi::startTraining() {
    return trainingWrite("/training/start", std::string(), kStartTimeouts, WriteKind::Start);
}

TrainingResult DriverApi::finalizeTraining(bool confirm, std::optional<float> sensitivity,
                                           std::optional<float> threshold) {
    json body = json::object();
    body["confirm"] = confirm;
    if (sensitivity) {
        body["sensitivity"] = static_cast<double>(*sensitivity);
    }
    if (threshold) {
        body["threshold"] = static_cast<double>(*threshold);
    }
    return trainingWrite("/training/finalize", compactText(body), kFinalizeTimeouts,
                         WriteKind::FinalizeOrRecompute);
}

TrainingResult DriverApi::cancelTraining() {
    return trainingWrite("/training/cancel", std::string(), kCancelTimeouts, WriteKind::Cancel);
}

TrainingResult DriverApi::recomputeThresholds(float sensitivity) {
    const json body = {{"sensitivity", static_cast<double>(sensitivity)}};
    return trainingWrite("/training/recompute", compactText(body), kRecomputeTimeouts,
                         WriteKind::FinalizeOrRecompute);
}

} // namespace tessun::steamvr
