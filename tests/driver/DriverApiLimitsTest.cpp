// Every request of the driver client ends within its connection timeout plus
// its read timeout, and reads no more than 64 KiB of answer, whatever the
// server on the port does: against a loopback server that dribbles its
// answers, sends oversized bodies or stalls after the headers.
#include "tests/driver/DriverTestSupport.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/AppConfig.h"
#include "steamvr/DriverApi.h"
#include "tests/driver/MisbehavingServer.h"

namespace tessun::test {
namespace {

using std::chrono::milliseconds;
using steamvr::RequestStatus;
using Mode = MisbehavingServer::Mode;

// How far past its deadline an operation may return on a busy machine.
constexpr milliseconds kMargin(400);

using Call = std::function<void(steamvr::IDriverApi&)>;

struct Operation {
    const char* name;
    milliseconds deadline; // connection timeout plus read timeout
    const char* failure;   // the last-error text before ": no complete answer ..."; nullptr: none kept
    Call call;
    // A request that got no complete answer leaves the client disconnected:
    // the tap, the status check and the health read, which decides whether
    // the driver is gone.
    bool disconnects;
};

// Longest first, so that each batch waits about as long as its slowest.
const Operation kOperations[] = {
    {"tap", milliseconds(4000), "HTTP request failed",
     [](auto& a) { EXPECT_FALSE(a.tap()) << "a tap cut off is never reported as sent"; }, true},
    {"getStatus", milliseconds(4000), "Status check failed", [](auto& a) { EXPECT_FALSE(a.getStatus()); },
     true},
    {"isDetectionActive", milliseconds(4000), nullptr, [](auto& a) { EXPECT_FALSE(a.isDetectionActive()); },
     false},
    {"finalizeTraining", milliseconds(1500), "POST /training/finalize",
     [](auto& a) {
         EXPECT_EQ(a.finalizeTraining(true, std::nullopt, std::nullopt).status, RequestStatus::Failed);
     },
     false},
    {"getSettings", milliseconds(1000), "GET /settings failed",
     [](auto& a) { EXPECT_FALSE(a.getSettings()); }, false},
    {"getDevices", milliseconds(1000), "GET /devices failed", [](auto& a) { EXPECT_FALSE(a.getDevices()); },
     false},
    {"putSettings", milliseconds(1000), "PUT /settings",
     [](auto& a) { EXPECT_EQ(a.putSettings(core::AppConfig{}).status, RequestStatus::Failed); }, false},
    {"startTraining", milliseconds(1000), "POST /training/start",
     [](auto& a) { EXPECT_EQ(a.startTraining().status, RequestStatus::Failed); }, false},
    {"cancelTraining", milliseconds(1000), "POST /training/cancel",
     [](auto& a) { EXPECT_EQ(a.cancelTraining().status, RequestStatus::Failed); }, false},
    {"recomputeThresholds", milliseconds(1000), "POST /training/recompute",
     [](auto& a) { EXPECT_EQ(a.recomputeThresholds(0.5f).status, RequestStatus::Failed); }, false},
    {"getHealth", milliseconds(500), "GET /health failed", [](auto& a) { EXPECT_FALSE(a.getHealth()); },
     true},
    {"getState", milliseconds(500), "GET /state failed", [](auto& a) { EXPECT_FALSE(a.getState()); }, false},
    {"getTelemetryLevel", milliseconds(500), "GET /telemetry/level failed",
     [](auto& a) { EXPECT_FALSE(a.getTelemetryLevel()); }, false},
    {"getTrainingProgress", milliseconds(500), "GET /training/progress failed",
     [](auto& a) { EXPECT_FALSE(a.getTrainingProgress()); }, false},
    {"clearError", milliseconds(500), "POST /state/clear-error failed",
     [](auto& a) { EXPECT_FALSE(a.clearError()); }, false},
};

std::unique_ptr<steamvr::IDriverApi> connectedClient() {
    auto api = steamvr::createDriverApi("127.0.0.1", kFirstPort, kFirstPort);
    EXPECT_TRUE(connectWithRetry(*api));
    return api;
}

// Runs each operation on a client of its own, a few at a time, and returns
// how long each took.
std::vector<milliseconds> runAll(const std::vector<const Operation*>& operations,
                                 std::vector<std::unique_ptr<steamvr::IDriverApi>>& clients) {
    constexpr std::size_t kBatch = 4;
    std::vector<milliseconds> took(operations.size());
    for (std::size_t first = 0; first < operations.size(); first += kBatch) {
        std::vector<std::thread> threads;
        for (std::size_t i = first; i < std::min(first + kBatch, operations.size()); ++i) {
            threads.emplace_back([&, i] {
                const auto start = std::chrono::steady_clock::now();
                operations[i]->call(*clients[i]);
                took[i] = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
    return took;
}

std::vector<const Operation*> allOperations() {
    std::vector<const Operation*> operations;
    for (const Operation& operation : kOperations) {
        operations.push_back(&operation);
    }
    return operations;
}

// A server that sends its answer a byte at a time keeps every read alive, so
// that only the deadline ends the request.
TEST(DriverApiLimits, ADribbledAnswerEndsEveryOperationAtItsDeadline) {
    MisbehavingServer server(kFirstPort);
    const std::vector<const Operation*> operations = allOperations();
    std::vector<std::unique_ptr<steamvr::IDriverApi>> clients;
    for (std::size_t i = 0; i < operations.size(); ++i) {
        clients.push_back(connectedClient());
    }
    server.setMode(Mode::DribbleAll);

    const std::vector<milliseconds> took = runAll(operations, clients);
    for (std::size_t i = 0; i < operations.size(); ++i) {
        const Operation& op = *operations[i];
        SCOPED_TRACE(op.name);
        std::printf("%-20s deadline %5lld ms, took %5lld ms\n", op.name,
                    static_cast<long long>(op.deadline.count()), static_cast<long long>(took[i].count()));
        EXPECT_GE(took[i].count(), (op.deadline - milliseconds(50)).count())
            << "the dribble kept the request alive until then";
        EXPECT_LE(took[i].count(), (op.deadline + kMargin).count());
        const std::string error = clients[i]->getLastError();
        if (op.failure) {
            const std::string expected = std::string(op.failure) + ": no complete answer within " +
                                         std::to_string(op.deadline.count()) + " ms";
            EXPECT_EQ(error, expected);
        } else {
            EXPECT_EQ(error, "") << "this operation keeps no text";
        }
        EXPECT_EQ(clients[i]->isConnected(), !op.disconnects);
    }
}

// Headers at once and then a body a byte at a time: the same bound.
TEST(DriverApiLimits, ADribbledBodyEndsTheRequestAtItsDeadline) {
    MisbehavingServer server(kFirstPort);
    const std::vector<const Operation*> operations = {&kOperations[0], &kOperations[11]}; // tap, getState
    std::vector<std::unique_ptr<steamvr::IDriverApi>> clients;
    clients.push_back(connectedClient());
    clients.push_back(connectedClient());
    server.setMode(Mode::DribbleBody);

    const std::vector<milliseconds> took = runAll(operations, clients);
    for (std::size_t i = 0; i < operations.size(); ++i) {
        SCOPED_TRACE(operations[i]->name);
        EXPECT_GE(took[i].count(), (operations[i]->deadline - milliseconds(50)).count());
        EXPECT_LE(took[i].count(), (operations[i]->deadline + kMargin).count());
        EXPECT_NE(clients[i]->getLastError().find(": no complete answer within "), std::string::npos)
            << clients[i]->getLastError();
    }
}

// Headers and then nothing: the read timeout ends it, inside the deadline.
TEST(DriverApiLimits, AStallAfterTheHeadersEndsWithinTheDeadline) {
    MisbehavingServer server(kFirstPort);
    const std::vector<const Operation*> operations = {&kOperations[0], &kOperations[3], &kOperations[11]};
    std::vector<std::unique_ptr<steamvr::IDriverApi>> clients;
    for (std::size_t i = 0; i < operations.size(); ++i) {
        clients.push_back(connectedClient());
    }
    server.setMode(Mode::StallAfterHeaders);

    const std::vector<milliseconds> took = runAll(operations, clients);
    const char* const expected[] = {"HTTP request failed", "POST /training/finalize: transport error",
                                    "GET /state failed"};
    for (std::size_t i = 0; i < operations.size(); ++i) {
        SCOPED_TRACE(operations[i]->name);
        EXPECT_LE(took[i].count(), (operations[i]->deadline + kMargin).count());
        EXPECT_EQ(clients[i]->getLastError(), expected[i]);
    }
}

struct SizeCase {
    const char* name;
    Mode mode;
    Call call;
    const char* error; // the last-error text
    bool connected;
};

TEST(DriverApiLimits, AnAnswerOverTheLimitIsRefusedBeforeItIsRead) {
    MisbehavingServer server(kFirstPort);
    const SizeCase cases[] = {
        {"state, long length", Mode::OversizedLength, [](auto& a) { EXPECT_FALSE(a.getState()); },
         "GET /state failed: answer larger than 65536 bytes", true},
        {"settings, endless stream", Mode::OversizedStream, [](auto& a) { EXPECT_FALSE(a.getSettings()); },
         "GET /settings failed: answer larger than 65536 bytes", true},
        {"tap, long length", Mode::OversizedLength, [](auto& a) { EXPECT_FALSE(a.tap()); },
         "Server returned an answer larger than 65536 bytes", true},
        {"tap, endless stream", Mode::OversizedStream, [](auto& a) { EXPECT_FALSE(a.tap()); },
         "Server returned an answer larger than 65536 bytes", true},
        {"settings write, endless stream", Mode::OversizedStream,
         [](auto& a) { EXPECT_EQ(a.putSettings(core::AppConfig{}).status, RequestStatus::Failed); },
         "PUT /settings: answer larger than 65536 bytes", true},
        {"status, long length", Mode::OversizedLength, [](auto& a) { EXPECT_FALSE(a.getStatus()); },
         "Status check failed: answer larger than 65536 bytes", false},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.name);
        server.setMode(Mode::Driver);
        auto api = connectedClient();
        server.setMode(c.mode);
        const auto start = std::chrono::steady_clock::now();
        c.call(*api);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(api->getLastError(), c.error);
        EXPECT_EQ(api->isConnected(), c.connected);
        EXPECT_LT(took, milliseconds(500)) << "cut off at the limit, not at the deadline";
    }
}

TEST(DriverApiLimits, AnAnswerOfExactlyTheLimitIsRead) {
    MisbehavingServer server(kFirstPort);
    auto api = connectedClient();
    const std::string head = R"({"detection_state":"listening","pad":")";
    const std::string tail = R"("})";
    const std::string body =
        head + std::string(steamvr::kMaxAnswerBody - head.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(body.size(), 65536u);

    server.setMode(Mode::FixedBody, body);
    const auto state = api->getState();
    ASSERT_TRUE(state) << api->getLastError();
    EXPECT_EQ(state->detectionState, "listening");

    server.setMode(Mode::FixedBody, body + " ");
    EXPECT_FALSE(api->getState());
    EXPECT_EQ(api->getLastError(), "GET /state failed: answer larger than 65536 bytes");
}

TEST(DriverApiLimits, ADribbledHealthAnswerEndsEachProbeAtItsDeadline) {
    MisbehavingServer server(kFirstPort);
    server.setMode(Mode::DribbleAll);
    auto api = steamvr::createDriverApi("127.0.0.1", kFirstPort, kFirstPort);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(api->connect(), steamvr::ConnectResult::Timeout);
    EXPECT_LE(std::chrono::steady_clock::now() - start, milliseconds(200) + kMargin);
    EXPECT_FALSE(api->isConnected());
}

TEST(DriverApiLimits, AnAnswerThatDoesNotDecodeNamesTheMember) {
    MisbehavingServer server(kFirstPort);
    auto api = connectedClient();
    const struct {
        const char* body;
        std::function<bool(steamvr::IDriverApi&)> read;
        const char* error;
    } cases[] = {
        {R"({"samples_collected":1e20})", [](auto& a) { return a.getTrainingProgress().has_value(); },
         "GET /training/progress parse: samples_collected: 1e+20 is out of range"},
        {R"({"detection":{"fftSize":1e10}})", [](auto& a) { return a.getSettings().has_value(); },
         "GET /settings parse: detection.fftSize: 10000000000.0 is out of range"},
        {R"({"dbfs":1e400})", [](auto& a) { return a.getTelemetryLevel().has_value(); },
         "GET /telemetry/level parse: [json.exception.out_of_range.406] number overflow"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        server.setMode(Mode::FixedBody, c.body);
        EXPECT_FALSE(c.read(*api));
        EXPECT_EQ(api->getLastError().rfind(c.error, 0), 0u) << api->getLastError();
        EXPECT_TRUE(api->isConnected());
    }

    // A time the clock cannot hold is left out; the state is read.
    server.setMode(Mode::FixedBody, R"({"driver_loaded":true,"last_trigger_at":"2263-01-01T00:00:00Z"})");
    const auto state = api->getState();
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->driverLoaded);
    EXPECT_FALSE(state->lastTriggerAt);
    EXPECT_EQ(api->getLastError().rfind("GET /state parse: last_trigger_at: ", 0), 0u) << api->getLastError();
}

} // namespace
} // namespace tessun::test
