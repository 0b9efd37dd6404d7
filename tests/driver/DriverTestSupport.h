// Helpers for the driver client tests: simulated drivers on fixed loopback
// ports and a port that accepts connections but never answers.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "sim/driver/SilentListener.h"
#include "sim/driver/SimDriver.h"
#include "steamvr/DriverRequest.h"
#include "steamvr/DriverTypes.h"
#include "tests/support/Wait.h"

namespace tessun::test {

// The tests' probe range: eleven ports like the product's 27015-27025, but
// apart from them, so that a driver or a simulated driver already running on
// the machine can never answer a test's probe.
constexpr int kFirstPort = 28415;
constexpr int kLastPort = 28425;

// A simulated driver on a fixed port with fast training timings.
inline std::unique_ptr<sim::SimDriver> startSimDriver(int port, sim::SimDriverOptions options = {}) {
    options.port = port;
    if (options.collectDuration == std::chrono::milliseconds(3000)) {
        options.collectDuration = std::chrono::milliseconds(200);
    }
    if (options.computeDuration == std::chrono::milliseconds(1000)) {
        options.computeDuration = std::chrono::milliseconds(50);
    }
    auto driver = std::make_unique<sim::SimDriver>(options);
    EXPECT_TRUE(driver->start()) << "port " << port;
    return driver;
}

inline sim::ForcedReply forcedStatus(const std::string& method, const std::string& path, int status,
                                     std::string body = std::string()) {
    sim::ForcedReply reply;
    reply.method = method;
    reply.path = path;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

inline sim::ForcedReply droppedConnection(const std::string& method, const std::string& path,
                                          int count = -1) {
    sim::ForcedReply reply;
    reply.method = method;
    reply.path = path;
    reply.dropConnection = true;
    reply.remaining = count;
    return reply;
}

inline std::size_t countRequests(const sim::SimDriver& driver, const std::string& method,
                                 const std::string& path) {
    const auto requests = driver.receivedRequests();
    return static_cast<std::size_t>(
        std::count_if(requests.begin(), requests.end(),
                      [&](const sim::ReceivedRequest& r) { return r.method == method && r.path == path; }));
}

inline sim::ReceivedRequest lastRequest(const sim::SimDriver& driver) {
    const auto requests = driver.receivedRequests();
    return requests.empty() ? sim::ReceivedRequest{} : requests.back();
}

// Connects a client whose test is not about a single probe. The probe's
// 100 ms timeouts can be missed on a busy machine, so it probes again until
// it connects or `limit` has passed.
template <typename Api>
::testing::AssertionResult connectWithRetry(Api& api,
                                            std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    if (waitUntil([&api] { return api.connect() == steamvr::ConnectResult::Connected; }, limit,
                  std::chrono::milliseconds(10))) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no connection: " << api.getLastError();
}

// Repeats a read that a test uses as a means, not as its subject, a few times:
// the reads' timeouts (250 ms for most) can be missed on a busy machine.
template <typename Read>
auto readWithRetry(Read read) -> decltype(read()) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (auto value = read()) {
            return value;
        }
    }
    return read();
}

// One request to a loopback port, with how long it took.
struct TimedExchange {
    steamvr::Exchange exchange;
    std::chrono::milliseconds took;
};
inline TimedExchange timedRequest(int port, steamvr::Method method, const char* path,
                                  steamvr::RequestTimeouts timeouts) {
    const auto start = std::chrono::steady_clock::now();
    steamvr::Exchange exchange = steamvr::sendRequest(
        "127.0.0.1", port, method, path, method == steamvr::Method::Get ? "" : "{}", timeouts, nullptr);
    return {std::move(exchange),
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
}

// Listens on a loopback port and never accepts: connections complete in the
// backlog, but no byte ever comes back.
class SilentPort {
public:
    explicit SilentPort(int port) { EXPECT_TRUE(listener_.listen("127.0.0.1", port)) << "port " << port; }

private:
    sim::SilentListener listener_;
};

// Every port from `first` to `last` silent: a client's connect attempt runs
// out its timeouts on each of them.
inline std::vector<std::unique_ptr<SilentPort>> silentPorts(int first, int last) {
    std::vector<std::unique_ptr<SilentPort>> ports;
    for (int port = first; port <= last; ++port) {
        ports.push_back(std::make_unique<SilentPort>(port));
    }
    return ports;
}

} // namespace tessun::test
