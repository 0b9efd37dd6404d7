#pragma once

// The mapping between AppConfig and the config.json document: tolerant
// getters, range checks and the section readers used when loading, and the
// builders used when saving.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/AppConfig.h"

namespace tessun::core {

// The root's member `name` when it is an object; otherwise a shared empty
// object, so a missing or wrongly typed section reads as one with no keys.
const nlohmann::json& getSection(const nlohmann::json& root, const char* name);

// The getters return `fallback` when the section is not an object, lacks the
// key or holds a value of another JSON type. They never throw.
//
// getInt accepts only JSON integers and returns them at 64 bits, so that the
// range check sees the value as written (unsigned values above the signed
// 64-bit range saturate).
std::int64_t getInt(const nlohmann::json& section, const char* key, std::int64_t fallback);
// Any JSON number, as float.
float getFloat(const nlohmann::json& section, const char* key, float fallback);
bool getBool(const nlohmann::json& section, const char* key, bool fallback);
std::string getString(const nlohmann::json& section, const char* key, const std::string& fallback);
// A JSON string converted from UTF-8; invalid UTF-8 warns and gives `fallback`.
std::wstring getWString(const nlohmann::json& section, const char* key, const std::wstring& fallback);

// `value` limited to [low, high], with a warning naming `name` when it was outside.
int clampWithWarning(std::int64_t value, int low, int high, std::string_view name);
float clampWithWarning(float value, float low, float high, std::string_view name);
// `value` limited to [low, high] and snapped to the nearest power of two (a tie
// goes down), with a warning when the result differs. `low` must be a power of two.
int snapToPowerOfTwo(std::int64_t value, int low, int high, std::string_view name);

// True for a name that can only mean a file in the configuration directory:
// not empty, no folder separator ('/' or '\\'), no drive or stream (':'), not
// made of dots only ("." or ".."), and no reserved device name (CON, PRN,
// AUX, NUL, COM1 to COM9, LPT1 to LPT9, also with an extension).
bool isPlainFileName(std::string_view name);

// Each reads its section of `root` into `section`, with the section's current
// values as the defaults. A training.dataFile that is not a plain file name
// warns and keeps the current name.
void readAudioSection(const nlohmann::json& root, AudioConfig& section);
void readDetectionSection(const nlohmann::json& root, DetectionConfig& section);
void readSteamVRSection(const nlohmann::json& root, SteamVRConfig& section);
void readTrainingSection(const nlohmann::json& root, TrainingConfig& section);

nlohmann::json audioToJson(const AudioConfig& section);
nlohmann::json detectionToJson(const DetectionConfig& section);
nlohmann::json steamvrToJson(const SteamVRConfig& section);
nlohmann::json trainingToJson(const TrainingConfig& section);
nlohmann::json configToJson(const AppConfig& config);

} // namespace tessun::core
