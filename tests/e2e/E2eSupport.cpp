/*
 * Implements the end-to-end helpers. DriverControl talks to the simulated driver over HTTP on
 * localhost and opens a fresh client for each call. Microphone drives the rig's sound server
 * through a fresh command connection for each call. Tap times come from the driver's request log
 * by picking out its POST /button entries, so they cover everything received since the log was
 * last cleared. steadyMicros puts local times in the same steady-clock microseconds as the
 * driver's received_at_us, so the two can be compared directly.
 */
#include "tests/e2e/E2eSupport.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <httplib.h>

#include "tests/audio/AudioTestSupport.h"

namespace tessun::e2e {

using json = nlohmann::json;

std::filesystem::path fixture(const std::string& name) {
    // u8path keeps a UTF-8 fixture name intact when it becomes a wide Windows path.
    return programFolder() / L"fixtures" / std::filesystem::u8path(name + ".wav");
}

std::int64_t steadyMicros(Clock::time_point time) {
    // Counts from the steady clock's epoch rather than any calendar date, so the value is only
    // comparable with other steady-clock readings on this machine.
    return std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
}

// ---------------------------------------------------------------- driver

bool DriverControl::waitUntilUp(milliseconds limit) const {
    // Each try is a full get, so a ping counts only when it returns status 200 with a JSON body.
    return waitUntil([this] { return get("/sim/ping").has_value(); }, limit);
}

std::optional<json> DriverControl::get(const std::string& path) const {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(std::chrono::seconds(2));
    client.set_read_timeout(std::chrono::seconds(5));
    const auto answer = client.Get(path.c_str());
    // A failed connection, a timeout and any status other than 200 all give nullopt, so callers
    // cannot tell them apart.
    if (!answer || answer->status != 200) {
        return std::nullopt;
    }
    // Parsing with exceptions off returns a discarded value instead of throwing on a malformed
    // body.
    json body = json::parse(answer->body, nullptr, false);
    if (body.is_discarded()) {
        return std::nullopt;
    }
    return body;
}

bool DriverControl::post(const std::string& path, const json& body) const {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(std::chrono::seconds(2));
    client.set_read_timeout(std::chrono::seconds(5));
    // The replace handler substitutes invalid UTF-8 in strings instead of throwing during dump.
    const auto answer = client.Post(path.c_str(), body.dump(-1, ' ', false, json::error_handler_t::replace),
                                    "application/json");
    return answer && answer->status == 200;
}

std::vector<json> DriverControl::requests() const {
    const auto answer = get("/sim/requests");
    if (!answer || !answer->contains("requests")) {
        return {};
    }
    return (*answer)["requests"].get<std::vector<json>>();
}

std::vector<std::int64_t> DriverControl::tapTimes() const {
    std::vector<std::int64_t> times;
    for (const json& request : requests()) {
        if (request.value("method", "") == "POST" && request.value("path", "") == "/button") {
            // A tap entry without received_at_us is recorded as 0, which lies before any later
            // playback start, so playAndCountTaps drops it.
            times.push_back(request.value("received_at_us", std::int64_t{0}));
        }
    }
    return times;
}

// ---------------------------------------------------------------- microphone

std::optional<Microphone> Microphone::fromEnvironment() {
    const auto rig = test::rigFromEnvironment();
    if (!rig) {
        return std::nullopt;
    }
    return Microphone(rig->sink, rig->mic, rig->cliPort);
}

std::wstring Microphone::micName() const {
    return mic_;
}

bool Microphone::play(const std::string& name, Clock::time_point* startedAt) {
    test::PulseCli cli(port_);
    if (!cli.connected()) {
        return false;
    }
    const std::string host = test::hostPathOf(fixture(name).wstring());
    if (host.empty()) {
        return false;
    }
    if (startedAt) {
        *startedAt = Clock::now();
    }
    return cli.playFile(host, sink_, 60000);
}

int Microphone::addMicrophone(const std::string& sourceName, const std::string& description) {
    test::PulseCli cli(port_);
    // -1 means either no connection or a failed load.
    return cli.connected() ? cli.loadRemappedSource(sink_, sourceName, description) : -1;
}

bool Microphone::removeModule(int index) {
    test::PulseCli cli(port_);
    return cli.connected() && cli.unloadModule(index);
}

int Microphone::micModuleIndex() {
    test::PulseCli cli(port_);
    const std::string sources = cli.command("list-sources");
    // Finds the rig's microphone by its source name, then reads the first module number printed
    // after that name; -1 when either is absent.
    const std::size_t name = sources.find("name: <tessun_test_mic>");
    if (name == std::string::npos) {
        return -1;
    }
    const std::size_t module = sources.find("module: ", name);
    return module == std::string::npos ? -1 : std::atoi(sources.c_str() + module + std::strlen("module: "));
}

bool Microphone::restoreRigMicrophone() {
    // The microphone is already loaded, so a call made while it is present changes nothing.
    if (micModuleIndex() >= 0) {
        return true;
    }
    test::PulseCli cli(port_);
    if (!cli.connected() || cli.loadRemappedSource(sink_, "tessun_test_mic", "Tessun Test Mic") < 0) {
        return false;
    }
    // Only an empty reply to the command counts as success.
    return cli.command("set-default-source tessun_test_mic").empty();
}

} // namespace tessun::e2e
