#pragma once

// A stand-in for the Tessun SteamVR driver: serves the driver's loopback HTTP
// interface (health, state, devices, settings, level, tap and the training
// workflow) from a simulated microphone, and writes a real training-data file
// when a training is confirmed. Test controls live under "/sim/".

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessun::sim {

// Replaces the answer of one endpoint. With neither status nor body the
// request is only delayed and then handled normally.
struct ForcedReply {
    std::string method; // empty: every method of the path
    std::string path;
    std::optional<int> status;
    std::optional<std::string> body;
    std::chrono::milliseconds delay{0};
    bool dropConnection = false; // close the connection without a complete answer
    int remaining = -1;          // how many requests it applies to; -1: all
};

struct SimDriverOptions {
    std::string host = "127.0.0.1";
    int port = 0; // 0: the first port of [portMin, portMax] that can be bound
    int portMin = 27015;
    int portMax = 27025;
    // Where a confirmed training is written. When empty, the file named by the
    // settings' "training"/"dataFile" inside profileDirectory.
    std::filesystem::path trainingFile;
    std::filesystem::path profileDirectory;
    std::chrono::milliseconds collectDuration{3000};
    std::chrono::milliseconds computeDuration{1000};
    std::chrono::milliseconds noSampleTimeout{30000};
    std::size_t trainingTarget = 100;
    // After each confirmed finalize, this many GET "/training/progress"
    // requests have their connection closed without an answer: a driver whose
    // answers get lost right after "Confirm & Save".
    std::size_t progressDropsAfterFinalize = 0;
    bool audioEnabled = true;
    bool detectionActive = false;
    bool steamvrRunning = true;
    bool microphoneSilent = false;
    // How many received requests are kept for receivedRequests() and
    // GET "/sim/requests"; older ones are forgotten (taps are still counted).
    std::size_t keptRequests = 10000;
    // When set, every received request is appended to it as one JSON line.
    std::filesystem::path requestLogFile;
    // Empty: the built-in synthetic covered-microphone sound. Otherwise the
    // driver captures a real microphone ("default", or a fragment of the
    // endpoint's name) with the project's capture library, trains from it,
    // reports its level, and lists the machine's capture endpoints as its devices.
    std::wstring microphone;
    // The settings the driver starts with, over its defaults: the members it
    // knows, taken as PUT "/settings" takes them. Null: the defaults.
    nlohmann::json settings;
    // Answers forced from the first request on, as forceReply() forces them.
    std::vector<ForcedReply> forcedReplies;
    // A driver that hangs: the port takes connections but never reads or
    // answers a request, the test controls under "/sim/" included.
    bool unresponsive = false;
};

struct ReceivedRequest {
    std::string method;
    std::string path;
    std::string contentType;
    std::string body;
    // Arrival on the steady clock, in microseconds since its epoch (the clock
    // is shared by the processes of one machine).
    std::int64_t receivedAtUs = 0;
};

class SimDriver {
public:
    explicit SimDriver(SimDriverOptions options);
    ~SimDriver();

    SimDriver(const SimDriver&) = delete;
    SimDriver& operator=(const SimDriver&) = delete;

    // Binds and serves on a background thread. False when no port could be bound.
    bool start();
    // Stops serving and joins the server thread; safe to call more than once.
    void stop();
    // Blocks until the server stops (stop() or POST "/sim/shutdown").
    void wait();
    int port() const;

    void forceReply(ForcedReply reply);
    void clearForcedReplies();
    void setAudioEnabled(bool enabled);
    void setDetectionActive(bool active);
    void setMicrophoneSilent(bool silent);
    void setLastError(std::optional<std::string> text);

    // Requests received outside "/sim/", oldest first: the most recent
    // options.keptRequests of them.
    std::vector<ReceivedRequest> receivedRequests() const;
    std::size_t tapCount() const;
    nlohmann::json settingsDocument() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace tessun::sim
