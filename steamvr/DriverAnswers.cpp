#include "steamvr/DriverAnswers.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "steamvr/DriverSettings.h"

namespace tessun::steamvr {

namespace answer {

namespace {

using nlohmann::json;

std::string memberName(const std::string& parent, const char* key) {
    return parent.empty() ? std::string(key) : parent + "." + key;
}

[[noreturn]] void refuse(const std::string& name, const std::string& what) {
    throw AnswerRefused(name + ": " + what);
}

[[noreturn]] void refuseKind(const std::string& name, const char* expected, const json& value) {
    refuse(name, std::string("expected ") + expected + ", got " + value.type_name());
}

// The whole number a JSON number stands for, when it lies within
// [low, high]; refuses fractions, non-finite values and values out of range.
template <typename Int>
Int wholeNumber(const json& value, const std::string& name) {
    constexpr Int low = std::numeric_limits<Int>::min();
    constexpr Int high = std::numeric_limits<Int>::max();
    const auto outOfRange = [&] {
        refuse(name, value.dump() + " is out of range (" + std::to_string(low) + " to " +
                         std::to_string(high) + ")");
    };
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(high)) {
            outOfRange();
        }
        return static_cast<Int>(v);
    }
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v < 0 && !std::numeric_limits<Int>::is_signed) {
            outOfRange();
        }
        if (v < 0 ? v < static_cast<std::int64_t>(low)
                  : static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(high)) {
            outOfRange();
        }
        return static_cast<Int>(v);
    }
    if (value.is_number_float()) {
        const double v = value.get<double>();
        if (!std::isfinite(v)) {
            refuse(name, "not a finite number");
        }
        if (std::trunc(v) != v) {
            refuse(name, value.dump() + " is not a whole number");
        }
        // Powers of two: exact as doubles, unlike the largest values themselves.
        const double limit = std::ldexp(1.0, std::numeric_limits<Int>::digits);
        const double lowest = std::numeric_limits<Int>::is_signed ? -limit : 0.0;
        if (v < lowest || v >= limit) {
            outOfRange();
        }
        return static_cast<Int>(v);
    }
    refuseKind(name, "a number", value);
}

const json* member(const json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

} // namespace

const json& requireObject(const json& value, const std::string& name) {
    if (!value.is_object()) {
        refuseKind(name.empty() ? std::string("the answer") : name, "an object", value);
    }
    return value;
}

bool readBool(const json& object, const char* key, bool fallback, const std::string& name) {
    const json* value = member(object, key);
    if (!value) {
        return fallback;
    }
    if (!value->is_boolean()) {
        refuseKind(memberName(name, key), "a boolean", *value);
    }
    return value->get<bool>();
}

std::string readString(const json& object, const char* key, const std::string& fallback,
                       const std::string& name) {
    const json* value = member(object, key);
    if (!value) {
        return fallback;
    }
    if (!value->is_string()) {
        refuseKind(memberName(name, key), "a string", *value);
    }
    return value->get<std::string>();
}

int readInt(const json& object, const char* key, int fallback, const std::string& name) {
    const json* value = member(object, key);
    return value ? wholeNumber<int>(*value, memberName(name, key)) : fallback;
}

std::size_t readCount(const json& object, const char* key, std::size_t fallback, const std::string& name) {
    const json* value = member(object, key);
    return value ? wholeNumber<std::size_t>(*value, memberName(name, key)) : fallback;
}

float readFloat(const json& object, const char* key, float fallback, const std::string& name) {
    const json* value = member(object, key);
    if (!value) {
        return fallback;
    }
    if (!value->is_number()) {
        refuseKind(memberName(name, key), "a number", *value);
    }
    const double v = value->get<double>();
    if (!std::isfinite(v)) {
        refuse(memberName(name, key), "not a finite number");
    }
    if (std::fabs(v) > static_cast<double>(std::numeric_limits<float>::max())) {
        refuse(memberName(name, key), value->dump() + " is out of the range of a float");
    }
    return static_cast<float>(v);
}

} // namespace answer

namespace {

using nlohmann::json;
using namespace answer;

// Runs one decoder; a refused member becomes the problem.
template <typename Record, typename Fill>
Decoded<Record> decode(Fill fill) {
    Decoded<Record> decoded;
    try {
        Record record;
        fill(record, decoded.problem);
        decoded.record = std::move(record);
    } catch (const AnswerRefused& refused) {
        decoded.problem = refused.what();
    } catch (const std::exception& error) {
        decoded.problem = error.what();
    }
    return decoded;
}

// An optional string: taken when present and a string; null or any other
// kind leaves it empty without refusing the answer.
std::optional<std::string> optionalString(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

} // namespace

Decoded<HealthStatus> decodeHealth(const json& document) {
    return decode<HealthStatus>([&document](HealthStatus& health, std::string&) {
        const json& object = requireObject(document, "");
        health.reachable = true;
        health.driverDetectionActive = readBool(object, "driver_detection_active", false, "");
        health.driverTrainingActive = readBool(object, "driver_training_active", false, "");
        health.driverAudioEnabled = readBool(object, "driver_audio_enabled", false, "");
    });
}

Decoded<DriverState> decodeState(const json& document) {
    return decode<DriverState>([&document](DriverState& state, std::string& dropped) {
        const json& object = requireObject(document, "");
        state.driverLoaded = readBool(object, "driver_loaded", false, "");
        state.steamvrRunning = readBool(object, "steamvr_running", false, "");
        state.detectionState = readString(object, "detection_state", "idle", "");
        if (const auto it = object.find("last_trigger_at"); it != object.end()) {
            state.lastTriggerAt = parseIsoUtcTimestamp(*it);
            // A well-formed time the clock cannot hold is left out, and said so.
            if (!state.lastTriggerAt && it->is_string()) {
                if (parseIsoUtcSeconds(it->get_ref<const std::string&>())) {
                    dropped = "last_trigger_at: " + it->get<std::string>() +
                              " is later than the clock can hold; left out";
                }
            }
        }
        state.lastError = optionalString(object, "last_error");
        state.audioDeviceId = readString(object, "audio_device_id", "", "");
        state.audioDeviceState = readString(object, "audio_device_state", "ok", "");
    });
}

Decoded<std::vector<DeviceEntry>> decodeDevices(const json& document) {
    return decode<std::vector<DeviceEntry>>([&document](std::vector<DeviceEntry>& devices, std::string&) {
        // Any other shape is a list without devices.
        if (!document.is_object()) {
            return;
        }
        const auto list = document.find("devices");
        if (list == document.end() || !list->is_array()) {
            return;
        }
        for (std::size_t i = 0; i < list->size(); ++i) {
            const std::string name = "devices[" + std::to_string(i) + "]";
            const json& element = requireObject((*list)[i], name);
            DeviceEntry entry;
            entry.id = readString(element, "id", "", name);
            entry.name = readString(element, "name", "", name);
            entry.isDefault = readBool(element, "isDefault", false, name);
            devices.push_back(std::move(entry));
        }
    });
}

Decoded<TelemetryLevel> decodeTelemetryLevel(const json& document) {
    return decode<TelemetryLevel>([&document](TelemetryLevel& level, std::string&) {
        const json& object = requireObject(document, "");
        level.rmsNormalized = readFloat(object, "rms_normalized", 0.0f, "");
        level.dbfs = readFloat(object, "dbfs", -60.0f, "");
    });
}

Decoded<TrainingProgress> decodeTrainingProgress(const json& document) {
    return decode<TrainingProgress>([&document](TrainingProgress& progress, std::string& dropped) {
        const json& object = requireObject(document, "");
        progress.samplesCollected = readCount(object, "samples_collected", 0, "");
        progress.target = readCount(object, "target", 100, "");
        if (const auto preview = object.find("thresholds_preview");
            preview != object.end() && preview->is_object()) {
            // The preview is optional: one unusable member leaves the whole
            // preview out rather than a preview with a made-up value.
            try {
                const std::string name = "thresholds_preview";
                ThresholdsPreview values;
                values.sensitivity = readFloat(*preview, "sensitivity", 0.0f, name);
                values.energyThreshold = readFloat(*preview, "energy_threshold", 0.0f, name);
                if (const auto summary = preview->find("spectral_profile_summary");
                    summary != preview->end() && summary->is_object()) {
                    const std::string summaryName = name + ".spectral_profile_summary";
                    values.spectralProfileSummary.mean = readFloat(*summary, "mean", 0.0f, summaryName);
                    values.spectralProfileSummary.stddev = readFloat(*summary, "stddev", 0.0f, summaryName);
                    values.spectralProfileSummary.size = readCount(*summary, "size", 0, summaryName);
                }
                progress.thresholdsPreview = values;
            } catch (const AnswerRefused& refused) {
                dropped = std::string(refused.what()) + "; thresholds_preview left out";
            }
        }
        progress.state = readString(object, "state", "idle", "");
        progress.lastError = optionalString(object, "last_error");
    });
}

} // namespace tessun::steamvr
