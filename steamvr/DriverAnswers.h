#pragma once

// Decoding of the driver's answers: parsed JSON in, record out, no HTTP.
//
// A member is taken only when it has the expected kind and fits the record's
// field: a boolean or a string as such; a whole number within the field's
// integer range (2048 and 2048.0 alike, never 2.5, -1 for a count or 1e10 for
// an int); a finite number within the range of a float. A missing member
// gives the field's value when missing. Any other value refuses the whole
// answer, except in an optional member, which is left out instead. Either way
// the problem names the member by its path in the answer ("target",
// "thresholds_preview.spectral_profile_summary.size", "devices[2].name").

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "steamvr/DriverTypes.h"

namespace tessun::steamvr {

// The record of one answer, or the problem that refused it. A problem beside
// a record tells which optional member was left out.
template <typename Record>
struct Decoded {
    std::optional<Record> record;
    std::string problem;
};

// GET "/health", "/state", "/devices", "/telemetry/level", "/training/progress".
Decoded<HealthStatus> decodeHealth(const nlohmann::json& document);
Decoded<DriverState> decodeState(const nlohmann::json& document);
Decoded<std::vector<DeviceEntry>> decodeDevices(const nlohmann::json& document);
Decoded<TelemetryLevel> decodeTelemetryLevel(const nlohmann::json& document);
Decoded<TrainingProgress> decodeTrainingProgress(const nlohmann::json& document);

// Checked member readers shared by the decoders. Each takes the member `key`
// of `object` (which must be a JSON object), returns `fallback` when it is
// missing, and throws AnswerRefused naming `name` when it is unusable.
namespace answer {

class AnswerRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The object itself, or AnswerRefused naming `name` ("the answer" at the top).
const nlohmann::json& requireObject(const nlohmann::json& value, const std::string& name);

bool readBool(const nlohmann::json& object, const char* key, bool fallback, const std::string& name);
std::string readString(const nlohmann::json& object, const char* key, const std::string& fallback,
                       const std::string& name);
int readInt(const nlohmann::json& object, const char* key, int fallback, const std::string& name);
std::size_t readCount(const nlohmann::json& object, const char* key, std::size_t fallback,
                      const std::string& name);
float readFloat(const nlohmann::json& object, const char* key, float fallback, const std::string& name);

} // namespace answer

} // namespace tessun::steamvr
