// The simulated driver's check of a settings document (PUT /settings).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessun::sim {

// Checks `document` member by member, as the driver does before it adopts any
// of it; the first problem found is returned as (field, reason). An
// "audio.deviceId" must be empty or one of `knownDeviceIds`.
std::optional<std::pair<std::string, std::string>>
validateSettings(const nlohmann::json& document, const std::vector<std::string>& knownDeviceIds);

} // namespace tessun::sim
