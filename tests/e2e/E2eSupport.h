// Helpers of the end-to-end tests: the sound fixtures played into the virtual
// microphone, and the simulated driver's interface with its record of what it
// received. The programs run as child processes (tests/support/ChildProcess.h).
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/ChildProcess.h"
#include "tests/support/Wait.h"

namespace tessun::e2e {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using test::ChildProcess;
using test::programFolder;
using test::quoted;
using test::waitUntil;

// "cover_short" -> ...\fixtures\cover_short.wav, in the build folder.
std::filesystem::path fixture(const std::string& name);

std::int64_t steadyMicros(Clock::time_point time = Clock::now());

// The simulated driver's HTTP interface and test controls on one port.
class DriverControl {
public:
    explicit DriverControl(int port) : port_(port) {}
    int port() const { return port_; }

    // Waits until the driver answers.
    bool waitUntilUp(milliseconds limit) const;
    std::optional<nlohmann::json> get(const std::string& path) const;
    bool post(const std::string& path, const nlohmann::json& body) const;

    // Arrival times (steady-clock microseconds) of the taps received so far.
    std::vector<std::int64_t> tapTimes() const;
    std::size_t tapCount() const { return tapTimes().size(); }
    // Requests received so far, oldest first.
    std::vector<nlohmann::json> requests() const;
    bool clearRequests() const { return post("/sim/requests/clear", nlohmann::json::object()); }
    std::optional<nlohmann::json> microphone() const { return get("/sim/microphone"); }

private:
    int port_;
};

// The virtual microphone of the test command (empty when the rig is not up).
class Microphone {
public:
    static std::optional<Microphone> fromEnvironment();

    // Plays a fixture into the microphone and returns once it has been
    // played out; the steady-clock time at which playing began in `startedAt`.
    bool play(const std::string& name, Clock::time_point* startedAt = nullptr);
    // Loads another virtual microphone on the same sink; its module index or -1.
    int addMicrophone(const std::string& sourceName, const std::string& description);
    bool removeModule(int index);
    // The rig's own microphone module, so that a test can take it away.
    int micModuleIndex();
    // Brings the rig's own microphone back (the default source) after a test
    // took it away.
    bool restoreRigMicrophone();
    const std::string& sink() const { return sink_; }
    std::wstring micName() const;

private:
    Microphone(std::string sink, std::wstring mic, std::uint16_t port)
        : sink_(std::move(sink)), mic_(std::move(mic)), port_(port) {}
    std::string sink_;
    std::wstring mic_;
    std::uint16_t port_;
};

} // namespace tessun::e2e
