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

Decoded<core::AppConfig> settingsFromJson(const nlohmann::json& document) {
    using namespace answer;
    Decoded<core::AppConfig> decoded;
    try {
        const nlohmann::json& root = requireObject(document, "");
        core::AppConfig config;
        config.version = readInt(root, "version", 1, "");

        const auto section = [&root](const char* key) -> const nlohmann::json* {
            const auto it = root.find(key);
            if (it == root.end() || !it->is_object()) {
                return nullptr;
            }
            return &*it;
        };

        if (const auto* audio = section("audio")) {
            config.audio.bufferSizeMs = readInt(*audio, "bufferSizeMs", config.audio.bufferSizeMs, "audio");
            // Settings read and written back keep the driver's device. Text
            // that is not UTF-8 (never in a parsed answer) gives none.
            common::utf8ToWide(readString(*audio, "deviceId", std::string(), "audio"), config.audio.deviceId);
        }
        if (const auto* detection = section("detection")) {
            auto& d = config.detection;
            d.sensitivity = readFloat(*detection, "sensitivity", d.sensitivity, "detection");
            d.minDurationMs = readInt(*detection, "minDurationMs", d.minDurationMs, "detection");
            d.cooldownMs = readInt(*detection, "cooldownMs", d.cooldownMs, "detection");
            d.fftSize = readInt(*detection, "fftSize", d.fftSize, "detection");
        }
        if (const auto* steamvr = section("steamvr")) {
            auto& v = config.steamvr;
            v.dashboardClickEnabled =
                readBool(*steamvr, "dashboardClickEnabled", v.dashboardClickEnabled, "steamvr");
            v.customActionBinding =
                readString(*steamvr, "customActionBinding", v.customActionBinding, "steamvr");
        }
        if (const auto* training = section("training")) {
            config.training.dataFile =
                readString(*training, "dataFile", config.training.dataFile, "training");
        }
        config.shownTrayNotification = readBool(root, "shownTrayNotification", false, "");
        decoded.record = std::move(config);
    } catch (const std::exception& error) {
        decoded.problem = error.what();
    }
    return decoded;
}

std::optional<std::int64_t> parseIsoUtcSeconds(const std::string& text) {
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
    return static_cast<std::int64_t>(seconds);
}

std::optional<std::chrono::system_clock::time_point> parseIsoUtcTimestamp(const nlohmann::json& value) {
    if (!value.is_string()) {
        return std::nullopt;
    }
    const std::optional<std::int64_t> seconds = parseIsoUtcSeconds(value.get_ref<const std::string&>());
    if (!seconds) {
        return std::nullopt;
    }
    // The clock counts in a 64-bit duration finer than seconds: only the
    // seconds it can hold are accepted.
    using Clock = std::chrono::system_clock;
    constexpr std::int64_t limit =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count();
    if (*seconds > limit) {
        return std::nullopt;
    }
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(*seconds)));
}

} // namespace tessun::steamvr
