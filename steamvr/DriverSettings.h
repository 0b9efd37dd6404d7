#pragma once

// The driver settings document: the JSON exchanged with PUT/GET "/settings",
// and the reader of the driver's UTC time stamps.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/AppConfig.h"
#include "steamvr/DriverAnswers.h"

namespace tessun::steamvr {

// Builds the document from the record. Every member is always present; the
// device-name pattern and the last-trained time are never part of it.
nlohmann::json settingsToJson(const core::AppConfig& config);

// Reads a document into a default record, the device identifier included.
// Missing sections or members keep their defaults, and so does a section that
// is not an object. The document must be an object; a member of another kind,
// or a number outside its field's range, refuses the document with a problem
// naming the member ("detection.fftSize: 10000000000.0 is out of range
// (...)"). Values are not clamped: a fftSize of 1000 comes back as it is.
// Never throws.
Decoded<core::AppConfig> settingsFromJson(const nlohmann::json& document);

// Parses "YYYY-MM-DDTHH:MM:SSZ" (UTC). Empty for anything else, including
// times before 1970-01-01T00:00:00Z and times the system clock cannot hold
// (from 2262-04-11T23:47:17Z on). Never throws.
std::optional<std::chrono::system_clock::time_point> parseIsoUtcTimestamp(const nlohmann::json& value);

// The seconds since 1970-01-01T00:00:00Z of a "YYYY-MM-DDTHH:MM:SSZ" text,
// for the times the calendar conversion accepts (1970 to 3000); empty for
// anything else. Never throws.
std::optional<std::int64_t> parseIsoUtcSeconds(const std::string& text);

} // namespace tessun::steamvr
