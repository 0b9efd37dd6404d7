#pragma once

// Client of the Tessun SteamVR driver's loopback HTTP interface.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/AppConfig.h"
#include "steamvr/DriverTypes.h"

namespace tessun::steamvr {

// Every operation is safe to call from several threads at once. Nothing
// throws; failures are reported by the result and a last-error text.
class IDriverApi {
public:
    virtual ~IDriverApi() = default;

    // Probes the port range for the driver (up to about 200 ms a port), unless
    // already connected. The only operation that connects: every request
    // below goes over the current connection and fails at once, without a
    // request, when there is none (callers on the main thread leave the probe
    // to a thread of its own).
    virtual ConnectResult connect() = 0;
    virtual void disconnect() = 0;
    virtual bool isConnected() = 0;
    // Asks the driver for its tap (false, "Not connected to driver", when not connected).
    virtual bool tap() = 0;
    virtual bool getStatus() = 0;
    virtual int getPort() = 0;
    virtual std::string getLastError() = 0;
    virtual bool isDetectionActive() = 0;
    virtual std::optional<DriverState> getState() = 0;
    virtual std::optional<core::AppConfig> getSettings() = 0;
    virtual std::optional<std::vector<DeviceEntry>> getDevices() = 0;
    virtual std::optional<TelemetryLevel> getTelemetryLevel() = 0;
    virtual PutSettingsResult putSettings(const core::AppConfig& config) = 0;
    virtual bool clearError() = 0;
    virtual TrainingResult startTraining() = 0;
    virtual std::optional<TrainingProgress> getTrainingProgress() = 0;
    virtual TrainingResult finalizeTraining(bool confirm, std::optional<float> sensitivity,
                                            std::optional<float> threshold) = 0;
    virtual TrainingResult cancelTraining() = 0;
    virtual TrainingResult recomputeThresholds(float sensitivity) = 0;
    virtual std::optional<HealthStatus> getHealth() = 0;
};

// A client for host and the inclusive port range [portMin, portMax], not yet
// connected. Sends nothing.
std::unique_ptr<IDriverApi> createDriverApi(const std::string& host, int portMin, int portMax);

} // namespace tessun::steamvr
