#pragma once

// Records and result codes exchanged with the Tessun SteamVR driver over its
// loopback HTTP interface.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tessun::steamvr {

// Outcome of IDriverApi::connect. OtherError is never returned by connect;
// callers use it for any value outside Connected..Timeout.
enum class ConnectResult : std::int32_t {
    Connected = 0,
    NotFound = 1,
    Timeout = 2,
    OtherError = 3,
};

// Outcome of the driver client's write operations.
enum class RequestStatus : std::int32_t {
    Ok = 0,
    ValidationRejected = 1,
    NotConnected = 2,
    Failed = 3,
    Conflict = 4,
};

// GET /health
struct HealthStatus {
    bool reachable = false;
    bool driverDetectionActive = false;
    bool driverTrainingActive = false;
    bool driverAudioEnabled = false;
};

// GET /state
struct DriverState {
    bool driverLoaded = false;
    bool steamvrRunning = false;
    std::string detectionState;
    std::optional<std::chrono::system_clock::time_point> lastTriggerAt;
    std::optional<std::string> lastError;
    std::string audioDeviceId; // UTF-8
    std::string audioDeviceState;
};

// One element of GET /devices
struct DeviceEntry {
    std::string id;   // UTF-8
    std::string name; // UTF-8
    bool isDefault = false;
};

// GET /telemetry/level
struct TelemetryLevel {
    float rmsNormalized = 0.0f;
    float dbfs = -60.0f;
};

struct SpectralProfileSummary {
    float mean = 0.0f;
    float stddev = 0.0f;
    std::size_t size = 0;
};

struct ThresholdsPreview {
    float sensitivity = 0.0f;
    float energyThreshold = 0.0f;
    SpectralProfileSummary spectralProfileSummary;
};

// GET /training/progress
struct TrainingProgress {
    std::size_t samplesCollected = 0;
    std::size_t target = 100;
    std::optional<ThresholdsPreview> thresholdsPreview;
    std::string state;
    std::optional<std::string> lastError;
};

// Result of IDriverApi::putSettings.
struct PutSettingsResult {
    RequestStatus status = RequestStatus::Failed;
    std::optional<std::string> field;
    std::optional<std::string> reason;
};

// Result of the training requests (start, finalize, cancel, recompute).
struct TrainingResult {
    RequestStatus status = RequestStatus::Failed;
    std::optional<std::string> error;
    std::optional<std::string> reason;
};

} // namespace tessun::steamvr
