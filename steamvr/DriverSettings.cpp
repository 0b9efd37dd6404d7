#include "steamvr/DriverSettings.h"

#include <ctime>
#include <iomanip>
#include <sstream>
#include <string>

#include "common/TextEncoding.h"

namespace tessun::steamvr {

nlohmann::json settingsToJson(const core::AppConfig& config) {
    nlohmann::json audio = nlohmann::json::object();
    audio["bufferSizeMs"] = config.audio.bufferSizeMs;
    audio["deviceId"] = common::wideToUtf8(config.audio.deviceId);

    nlohmann::json detection = nlohmann::json::object();
    detection["cooldownMs"] = config.detection.cooldownMs;
    detection["fftSize"] = config.detection.fftSize;
    detection["minDurationMs"] = config.detection.minDurationMs;
    detection["sensitivity"] = static_cast<double>(config.detection.sensitivity);

    nlohmann::json steamvr = nlohmann::json::object();
    steamvr["customActionBinding"] = config.steamvr.customActionBinding;
    steamvr["dashboardClickEnabled"] = config.steamvr.dashboardClickEnabled;

    nlohmann::json training = nlohmann::json::object();
    training["dataFile"] = config.training.dataFile;

    nlohmann::json document = nlohmann::json::object();
    document["audio"] = std::move(audio);
    document["detection"] = std::move(detection);
    document["shownTrayNotification"] = config.shownTrayNotification;
    document["steamvr"] = std::move(steamvr);
    document["training"] = std::move(training);
    document["version"] = config.version;
    return document;
}

core::AppConfig settingsFromJson(const nlohmann::json& document) {
    core::AppConfig config;
    // value() on a non-object throws, which rejects documents of any other type.
    config.version = document.value("version", 1);

    const auto section = [&document](const char* key) -> const nlohmann::json* {
        const auto it = document.find(key);
        if (it == document.end() || !it->is_object()) {
            return nullptr;
        }
        return &*it;
    };

    if (const auto* audio = section("audio")) {
        config.audio.bufferSizeMs = audio->value("bufferSizeMs", config.audio.bufferSizeMs);
    }
    if (const auto* detection = section("detection")) {
        config.detection.sensitivity = detection->value("sensitivity", config.detection.sensitivity);
        config.detection.minDurationMs = detection->value("minDurationMs", config.detection.minDurationMs);
        config.detection.cooldownMs = detection->value("cooldownMs", config.detection.cooldownMs);
        config.detection.fftSize = detection->value("fftSize", config.detection.fftSize);
    }
    if (const auto* steamvr = section("steamvr")) {
        config.steamvr.dashboardClickEnabled =
            steamvr->value("dashboardClickEnabled", config.steamvr.dashboardClickEnabled);
        config.steamvr.customActionBinding =
            steamvr->value("customActionBinding", config.steamvr.customActionBinding);
    }
    if (const auto* training = section("training")) {
        config.training.dataFile = training->value("dataFile", config.training.dataFile);
    }
    config.shownTrayNotification = document.value("shownTrayNotification", false);
    return config;
}

std::optional<std::chrono::system_clock::time_point> parseIsoUtcTimestamp(const nlohmann::json& value) {
    if (!value.is_string()) {
        return std::nullopt;
    }
    const auto& text = value.get_ref<const std::string&>();
    std::tm calendar{};
    std::istringstream stream(text);
    stream >> std::get_time(&calendar, "%Y-%m-%dT%H:%M:%SZ");
    if (stream.fail()) {
        return std::nullopt;
    }
    // The time parser stops quietly when the text ends before the format does,
    // so a text without its closing "Z" would pass: insist on it.
    const std::size_t consumed = stream.eof() ? text.size() : static_cast<std::size_t>(stream.tellg());
    if (consumed == 0 || text[consumed - 1] != 'Z') {
        return std::nullopt;
    }
    calendar.tm_isdst = 0;
    const std::time_t seconds = _mkgmtime(&calendar);
    if (seconds == static_cast<std::time_t>(-1)) {
        return std::nullopt;
    }
    return std::chrono::system_clock::from_time_t(seconds);
}

} // namespace tessun::steamvr
