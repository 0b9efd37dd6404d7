#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "steamvr/DriverRequest.h"
#include "steamvr/IDriverApi.h"

namespace tessun::steamvr {

// HTTP client of the driver. Only connect probes the port range: every other
// operation uses the port found by the last probe, and fails at once, without
// a request, while the client is not connected. Each request builds a fresh
// HTTP client with the operation's timeouts and drops it after the answer; no
// connection is kept and nothing is retried. Every request ends within its
// connection timeout plus its read timeout and reads at most kMaxAnswerBody
// bytes of answer.
// stateMutex_ guards the mutable members and is held only while they are read
// or written, never during a request or a log call.
class DriverApi final : public IDriverApi {
public:
    DriverApi(std::string host, int portMin, int portMax);
    ~DriverApi() override;

    DriverApi(const DriverApi&) = delete;
    DriverApi& operator=(const DriverApi&) = delete;

    ConnectResult connect() override;
    void disconnect() override;
    bool isConnected() override;
    bool tap() override;
    bool getStatus() override;
    int getPort() override;
    std::string getLastError() override;
    bool isDetectionActive() override;
    std::optional<DriverState> getState() override;
    std::optional<core::AppConfig> getSettings() override;
    std::optional<std::vector<DeviceEntry>> getDevices() override;
    std::optional<TelemetryLevel> getTelemetryLevel() override;
    PutSettingsResult putSettings(const core::AppConfig& config) override;
    bool clearError() override;
    TrainingResult startTraining() override;
    std::optional<TrainingProgress> getTrainingProgress() override;
    TrainingResult finalizeTraining(bool confirm, std::optional<float> sensitivity,
                                    std::optional<float> threshold) override;
    TrainingResult cancelTraining() override;
    TrainingResult recomputeThresholds(float sensitivity) override;
    std::optional<HealthStatus> getHealth() override;

    // Connection and read timeouts of one request.
    using Timeouts = RequestTimeouts;

private:
    // The health read decides whether the driver is gone; see performRead.
    enum class ReadKind { Health, Other };

    // How a write maps the driver's answers; the mapping differs per request.
    enum class WriteKind { Settings, Start, FinalizeOrRecompute, Cancel };

    struct WriteReply {
        RequestStatus status = RequestStatus::Failed;
        std::optional<std::string> detail; // "field" of a 400, "error" of a 409/503
        std::optional<std::string> reason;
    };

    // Decodes a 200 answer's body into the operation's record: true when it
    // was taken. `problem` says why not, or which optional member was left out.
    using BodyReader = std::function<bool(const std::string& body, std::string& problem)>;

    // The port of the current connection, or empty when there is none.
    std::optional<int> currentPort();
    void setLastError(std::string text);
    void markDisconnected();

    Exchange send(int port, Method method, const char* path, const std::string& body, Timeouts timeouts);
    bool performRead(const char* path, Timeouts timeouts, ReadKind kind, const BodyReader& reader);
    WriteReply performWrite(const char* method, const char* path, const std::string& body, Timeouts timeouts,
                            WriteKind kind);
    TrainingResult trainingWrite(const char* path, const std::string& body, Timeouts timeouts,
                                 WriteKind kind);

    struct ProbeOutcome {
        ConnectResult result;
        int port;
        bool operator==(const ProbeOutcome& other) const {
            return result == other.result && port == other.port;
        }
    };

    const std::string host_;
    const int portMin_;
    const int portMax_;

    int port_ = 0;
    bool connected_ = false;
    std::string lastError_;
    std::chrono::steady_clock::time_point detectionCheckedAt_{};
    bool detectionActiveCached_ = false;
    // Outcome of the most recent completed probe: repeated identical outcomes
    // are logged at DEBUG so that a driver that stays away does not fill the log.
    std::optional<ProbeOutcome> lastProbeOutcome_;
    std::mutex stateMutex_;
    // Aborts the requests of every thread that pass their deadline.
    RequestWatchdog watchdog_;
};

} // namespace tessun::steamvr
