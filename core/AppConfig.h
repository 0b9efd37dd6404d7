// The user's settings as one plain value. A default-constructed AppConfig is
// the complete default configuration. Ranges are enforced only when
// config.json is read, never by these types.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tessun::core {

struct AudioConfig {
    std::wstring deviceNamePattern = L"Ormund"; // name of the preferred capture device
    std::wstring deviceId;                      // identifier of the chosen endpoint; empty: none
    std::int32_t bufferSizeMs = 10;
};

struct DetectionConfig {
    float sensitivity = 0.7f;
    std::int32_t minDurationMs = 300;
    std::int32_t cooldownMs = 300;
    std::int32_t fftSize = 2048;
};

struct SteamVRConfig {
    bool dashboardClickEnabled = true;
    std::string customActionBinding; // empty: none
};

struct TrainingConfig {
    std::string dataFile = "training_data.bin"; // relative to the configuration directory
    std::optional<std::chrono::system_clock::time_point> lastTrainedTimestamp;
};

struct AppConfig {
    std::int32_t version = 1; // the program's schema version, never taken from a file
    AudioConfig audio;
    DetectionConfig detection;
    SteamVRConfig steamvr;
    TrainingConfig training;
    bool shownTrayNotification = false;
};

} // namespace tessun::core
