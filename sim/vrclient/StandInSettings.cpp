#include "sim/vrclient/StandInFiles.h"

#include <nlohmann/json.hpp>

#include <climits>

namespace tessun::sim::vrclient {

using nlohmann::json;

std::string settingsToJson(const StandInSettings& settings) {
    json events = json::array();
    for (const auto& event : settings.events) {
        events.push_back({{"type", event.type}, {"delayMs", event.delayMs}});
    }
    json delays = json::object();
    for (const auto& [method, ms] : settings.callDelaysMs) {
        delays[method] = ms;
    }
    const json document = {
        {"hmdPresent", settings.hmdPresent},
        {"initError", settings.initError},
        {"serveClientCore", settings.serveClientCore},
        {"serveSystem", settings.serveSystem},
        {"serveApplications", settings.serveApplications},
        {"installAfterChecks", settings.installAfterChecks},
        {"addError", settings.addError},
        {"autoLaunchError", settings.autoLaunchError},
        {"removeError", settings.removeError},
        {"events", events},
        {"callDelaysMs", delays},
    };
    return document.dump(2);
}

std::optional<StandInSettings> parseSettings(const std::string& text, std::string& error) {
    const json document = json::parse(text, nullptr, false);
    if (document.is_discarded()) {
        error = "not valid JSON";
        return std::nullopt;
    }
    if (!document.is_object()) {
        error = "the document is not a JSON object";
        return std::nullopt;
    }
    StandInSettings settings;
    const auto wrong = [&error](const std::string& key, const char* expected) {
        error = "\"" + key + "\" must be " + expected;
        return std::nullopt;
    };
    const auto int32 = [](const json& value) {
        return value.is_number_integer() && value.get<std::int64_t>() >= INT32_MIN &&
               value.get<std::int64_t>() <= INT32_MAX;
    };
    for (const auto& [key, value] : document.items()) {
        if (key == "hmdPresent" || key == "serveClientCore" || key == "serveSystem" ||
            key == "serveApplications") {
            if (!value.is_boolean()) {
                return wrong(key, "true or false");
            }
            bool& target = key == "hmdPresent"        ? settings.hmdPresent
                           : key == "serveClientCore" ? settings.serveClientCore
                           : key == "serveSystem"     ? settings.serveSystem
                                                      : settings.serveApplications;
            target = value.get<bool>();
        } else if (key == "initError" || key == "addError" || key == "autoLaunchError" ||
                   key == "removeError") {
            if (!int32(value)) {
                return wrong(key, "a 32-bit integer");
            }
            std::int32_t& target = key == "initError"         ? settings.initError
                                   : key == "addError"        ? settings.addError
                                   : key == "autoLaunchError" ? settings.autoLaunchError
                                                              : settings.removeError;
            target = value.get<std::int32_t>();
        } else if (key == "installAfterChecks") {
            if (!value.is_number_integer() || value.get<std::int64_t>() < 0 ||
                value.get<std::int64_t>() > 1000000) {
                return wrong(key, "an integer from 0 to 1000000");
            }
            settings.installAfterChecks = value.get<int>();
        } else if (key == "events") {
            if (!value.is_array()) {
                return wrong(key, "an array of {\"type\", \"delayMs\"} objects");
            }
            for (const auto& event : value) {
                if (!event.is_object() || !event.contains("type") || !event["type"].is_number_unsigned() ||
                    event["type"].get<std::uint64_t>() > UINT32_MAX ||
                    (event.contains("delayMs") && (!event["delayMs"].is_number_unsigned() ||
                                                   event["delayMs"].get<std::uint64_t>() > 86400000))) {
                    return wrong(key, "an array of {\"type\", \"delayMs\"} objects");
                }
                settings.events.push_back(ScheduledEvent{event["type"].get<std::uint32_t>(),
                                                         event.value("delayMs", std::int64_t{0})});
            }
        } else if (key == "callDelaysMs") {
            if (!value.is_object()) {
                return wrong(key, "an object of method names and milliseconds");
            }
            for (const auto& [method, ms] : value.items()) {
                if (!ms.is_number_unsigned() || ms.get<std::uint64_t>() > 60000) {
                    return wrong(key, "an object of method names and milliseconds");
                }
                settings.callDelaysMs[method] = ms.get<int>();
            }
        } else {
            error = "unknown member \"" + key + "\"";
            return std::nullopt;
        }
    }
    return settings;
}

} // namespace tessun::sim::vrclient
