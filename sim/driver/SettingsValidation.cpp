#include "sim/driver/SettingsValidation.h"

#include <algorithm>

namespace tessun::sim {

using json = nlohmann::json;

std::optional<std::pair<std::string, std::string>>
validateSettings(const nlohmann::json& document, const std::vector<std::string>& knownDeviceIds) {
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

} // namespace tessun::sim
