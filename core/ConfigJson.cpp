#include "core/ConfigJson.h"

#include <cctype>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "common/Log.h"
#include "common/TextEncoding.h"

namespace tessun::core {

using common::logWarn;
using common::utf8ToWide;
using common::wideToUtf8;
using nlohmann::json;

namespace {

// The member `key` of `section`, or null when the section is no object or lacks it.
const json* findMember(const json& section, const char* key) {
    if (!section.is_object()) {
        return nullptr;
    }
    const auto it = section.find(key);
    return it == section.end() ? nullptr : &*it;
}

// `value` within [low, high]; a value outside is logged with the bound it takes.
template <typename Value, typename Bound>
Bound clampLogged(Value value, Bound low, Bound high, std::string_view name) {
    if (value < low) {
        logWarn("Config ", name, "=", value, " out of range; clamping to ", low);
        return low;
    }
    if (value > high) {
        logWarn("Config ", name, "=", value, " out of range; clamping to ", high);
        return high;
    }
    return static_cast<Bound>(value);
}

} // namespace

const json& getSection(const json& root, const char* name) {
    static const json emptySection = json::object();
    const json* member = findMember(root, name);
    return member != nullptr && member->is_object() ? *member : emptySection;
}

std::int64_t getInt(const json& section, const char* key, std::int64_t fallback) {
    const json* value = findMember(section, key);
    if (value == nullptr) {
        return fallback;
    }
    if (value->is_number_unsigned()) {
        const auto u = value->get<std::uint64_t>();
        constexpr auto maxSigned = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        return u > maxSigned ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(u);
    }
    if (value->is_number_integer()) {
        return value->get<std::int64_t>();
    }
    return fallback;
}

float getFloat(const json& section, const char* key, float fallback) {
    const json* value = findMember(section, key);
    if (value == nullptr || !value->is_number()) {
        return fallback;
    }
    const double d = value->get<double>();
    // Converting a double beyond the float range is undefined; make it infinite
    // so the range check clamps it.
    if (std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) {
        return d > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    }
    return static_cast<float>(d);
}

bool getBool(const json& section, const char* key, bool fallback) {
    const json* value = findMember(section, key);
    return value != nullptr && value->is_boolean() ? value->get<bool>() : fallback;
}

std::string getString(const json& section, const char* key, const std::string& fallback) {
    const json* value = findMember(section, key);
    return value != nullptr && value->is_string() ? value->get<std::string>() : fallback;
}

std::wstring getWString(const json& section, const char* key, const std::wstring& fallback) {
    const json* value = findMember(section, key);
    if (value == nullptr || !value->is_string()) {
        return fallback;
    }
    std::wstring wide;
    if (!utf8ToWide(value->get_ref<const std::string&>(), wide)) {
        logWarn("Config field has invalid UTF-8; using default: ", key);
        return fallback;
    }
    return wide;
}

int clampWithWarning(std::int64_t value, int low, int high, std::string_view name) {
    return clampLogged(value, low, high, name);
}

float clampWithWarning(float value, float low, float high, std::string_view name) {
    return clampLogged(value, low, high, name);
}

int snapToPowerOfTwo(std::int64_t value, int low, int high, std::string_view name) {
    const std::int64_t clamped = value < low ? low : (value > high ? high : value);
    if (clamped > 0 && (clamped & (clamped - 1)) == 0 && clamped == value) {
        return static_cast<int>(value);
    }
    std::int64_t lower = low;
    std::int64_t upper = 2 * static_cast<std::int64_t>(low);
    while (upper <= high && upper <= clamped) {
        lower = upper;
        upper *= 2;
    }
    std::int64_t choice = lower;
    if (upper <= high && (clamped - lower) > (upper - clamped)) {
        choice = upper;
    }
    if (choice != value) {
        logWarn("Config ", name, "=", value, " not a power of 2; snapping to ", choice);
    }
    return static_cast<int>(choice);
}

void readAudioSection(const json& root, AudioConfig& section) {
    const json& audio = getSection(root, "audio");
    section.deviceNamePattern = getWString(audio, "deviceNamePattern", section.deviceNamePattern);
    section.deviceId = getWString(audio, "deviceId", section.deviceId);
    section.bufferSizeMs =
        clampWithWarning(getInt(audio, "bufferSizeMs", section.bufferSizeMs), 5, 100, "audio.bufferSizeMs");
}

void readDetectionSection(const json& root, DetectionConfig& section) {
    const json& detection = getSection(root, "detection");
    section.sensitivity = clampWithWarning(getFloat(detection, "sensitivity", section.sensitivity), 0.0f,
                                           1.0f, "detection.sensitivity");
    section.minDurationMs = clampWithWarning(getInt(detection, "minDurationMs", section.minDurationMs), 100,
                                             2000, "detection.minDurationMs");
    section.cooldownMs = clampWithWarning(getInt(detection, "cooldownMs", section.cooldownMs), 100, 2000,
                                          "detection.cooldownMs");
    section.fftSize =
        snapToPowerOfTwo(getInt(detection, "fftSize", section.fftSize), 512, 8192, "detection.fftSize");
}

void readSteamVRSection(const json& root, SteamVRConfig& section) {
    const json& steamvr = getSection(root, "steamvr");
    section.dashboardClickEnabled = getBool(steamvr, "dashboardClickEnabled", section.dashboardClickEnabled);
    section.customActionBinding = getString(steamvr, "customActionBinding", section.customActionBinding);
}

bool isPlainFileName(std::string_view name) {
    if (name.empty() || name.find_first_of("/\\:") != std::string_view::npos ||
        name.find_first_not_of('.') == std::string_view::npos) {
        return false;
    }
    // The device names stand for devices in every folder, whatever follows a dot.
    std::string stem(name.substr(0, name.find('.')));
    while (!stem.empty() && stem.back() == ' ') {
        stem.pop_back();
    }
    for (char& c : stem) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") {
        return false;
    }
    const bool numbered = stem.size() == 4 &&
                          (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) &&
                          stem[3] >= '1' && stem[3] <= '9';
    return !numbered;
}

void readTrainingSection(const json& root, TrainingConfig& section) {
    using Clock = std::chrono::system_clock;
    using std::chrono::seconds;

    const json& training = getSection(root, "training");
    const std::string dataFile = getString(training, "dataFile", section.dataFile);
    // The name is joined to the configuration directory and sent to the
    // driver: an absolute, relative-upward or network path would point both
    // at another file (a network path would also send the user's credentials
    // to that host).
    if (isPlainFileName(dataFile)) {
        section.dataFile = dataFile;
    } else {
        logWarn("Config training.dataFile=\"", dataFile, "\" is not a plain file name; using ",
                section.dataFile);
    }

    const json* stamp = findMember(training, "lastTrainedTimestamp");
    if (stamp == nullptr || stamp->is_null()) {
        section.lastTrainedTimestamp.reset();
        return;
    }
    if (!stamp->is_number_integer()) {
        logWarn("Config training.lastTrainedTimestamp has wrong type; using default");
        return;
    }

    // The clock counts in a 64-bit duration finer than seconds: only the
    // seconds it can hold are accepted.
    constexpr std::int64_t maxSeconds = std::chrono::duration_cast<seconds>(Clock::duration::max()).count();
    constexpr std::int64_t minSeconds = std::chrono::duration_cast<seconds>(Clock::duration::min()).count();
    bool inRange = false;
    std::int64_t count = 0;
    if (stamp->is_number_unsigned()) {
        const auto u = stamp->get<std::uint64_t>();
        inRange = u <= static_cast<std::uint64_t>(maxSeconds);
        count = inRange ? static_cast<std::int64_t>(u) : 0;
    } else {
        count = stamp->get<std::int64_t>();
        inRange = count >= minSeconds && count <= maxSeconds;
    }
    if (!inRange) {
        logWarn("Config training.lastTrainedTimestamp=", stamp->dump(), " out of range; using default");
        return;
    }
    section.lastTrainedTimestamp =
        Clock::time_point(std::chrono::duration_cast<Clock::duration>(seconds(count)));
}

json audioToJson(const AudioConfig& section) {
    json j;
    j["deviceNamePattern"] = wideToUtf8(section.deviceNamePattern);
    j["deviceId"] = section.deviceId.empty() ? json(nullptr) : json(wideToUtf8(section.deviceId));
    j["bufferSizeMs"] = section.bufferSizeMs;
    return j;
}

json detectionToJson(const DetectionConfig& section) {
    json j;
    j["sensitivity"] = static_cast<double>(section.sensitivity);
    j["minDurationMs"] = section.minDurationMs;
    j["cooldownMs"] = section.cooldownMs;
    j["fftSize"] = section.fftSize;
    return j;
}

json steamvrToJson(const SteamVRConfig& section) {
    json j;
    j["dashboardClickEnabled"] = section.dashboardClickEnabled;
    j["customActionBinding"] =
        section.customActionBinding.empty() ? json(nullptr) : json(section.customActionBinding);
    return j;
}

json trainingToJson(const TrainingConfig& section) {
    json j;
    j["dataFile"] = section.dataFile;
    if (section.lastTrainedTimestamp) {
        j["lastTrainedTimestamp"] =
            static_cast<std::int64_t>(std::chrono::system_clock::to_time_t(*section.lastTrainedTimestamp));
    } else {
        j["lastTrainedTimestamp"] = nullptr;
    }
    return j;
}

json configToJson(const AppConfig& config) {
    json j;
    j["version"] = config.version;
    j["audio"] = audioToJson(config.audio);
    j["detection"] = detectionToJson(config.detection);
    j["steamvr"] = steamvrToJson(config.steamvr);
    j["training"] = trainingToJson(config.training);
    j["shownTrayNotification"] = config.shownTrayNotification;
    return j;
}

} // namespace tessun::core
