#pragma once

// The driver settings document: the JSON exchanged with PUT/GET "/settings",
// and the reader of the driver's UTC time stamps.

#include <chrono>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/AppConfig.h"

namespace tessun::steamvr {

// Builds the document from the record. Every member is always present; the
// device-name pattern and the last-trained time are never part of it.
nlohmann::json settingsToJson(const core::AppConfig& config);

// Reads a document into a default record. Missing sections or members keep
// their defaults; a member of the wrong JSON type throws the JSON library's
// type error, and so does a document that is not an object.
core::AppConfig settingsFromJson(const nlohmann::json& document);

// Parses "YYYY-MM-DDTHH:MM:SSZ" (UTC). Empty for anything else, including
// times before 1970-01-01T00:00:00Z. Never throws.
std::optional<std::chrono::system_clock::time_point> parseIsoUtcTimestamp(const nlohmann::json& value);

} // namespace tessun::steamvr
