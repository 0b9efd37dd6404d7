// Reads and writes of the driver client: answer parsing, status mapping,
// request bodies and failure texts, against a simulated driver.
#include "tests/driver/DriverTestSupport.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <iterator>
#include <map>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/AppConfig.h"
#include "steamvr/DriverApi.h"

namespace tessun::test {
namespace {

using steamvr::ConnectResult;
using steamvr::RequestStatus;

// A connected client and the simulated driver behind it.
class DriverApiRequests : public ::testing::Test {
protected:
    void SetUp() override {
        driver = startSimDriver(kFirstPort);
        api = steamvr::createDriverApi("127.0.0.1", kFirstPort, kLastPort);
        ASSERT_TRUE(connectWithRetry(*api));
    }

    void answer(const std::string& method, const std::string& path, int status,
                const std::string& body = std::string()) {
        driver->clearForcedReplies();
        driver->forceReply(forcedStatus(method, path, status, body));
    }

    std::unique_ptr<sim::SimDriver> driver;
    std::unique_ptr<steamvr::IDriverApi> api;
};

TEST_F(DriverApiRequests, ReadsTheSimulatedDriversAnswers) {
    const auto health = readWithRetry([&] { return api->getHealth(); });
    ASSERT_TRUE(health);
    EXPECT_TRUE(health->reachable);
    EXPECT_TRUE(health->driverAudioEnabled);
    EXPECT_FALSE(health->driverTrainingActive);

    const auto state = readWithRetry([&] { return api->getState(); });
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->driverLoaded);
    EXPECT_EQ(state->detectionState, "idle");
    EXPECT_EQ(state->audioDeviceState, "ok");
    EXPECT_FALSE(state->lastError);

    const auto devices = readWithRetry([&] { return api->getDevices(); });
    ASSERT_TRUE(devices);
    ASSERT_FALSE(devices->empty());
    EXPECT_TRUE(devices->front().isDefault);
    EXPECT_EQ(state->audioDeviceId, devices->front().id);

    const auto level = readWithRetry([&] { return api->getTelemetryLevel(); });
    ASSERT_TRUE(level);
    EXPECT_GE(level->dbfs, -60.0f);

    const auto settings = readWithRetry([&] { return api->getSettings(); });
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->detection.fftSize, 2048);

    const auto progress = readWithRetry([&] { return api->getTrainingProgress(); });
    ASSERT_TRUE(progress);
    EXPECT_EQ(progress->state, "idle");
    EXPECT_TRUE(api->getStatus());
}

TEST_F(DriverApiRequests, StateAnswerFillsDefaultsAndToleratesOddOptionals) {
    answer("GET", "/state", 200,
           R"({"driver_loaded":true,"last_error":null,"last_trigger_at":"2024-05-01T10:00:00Z"})");
    auto state = api->getState();
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->driverLoaded);
    EXPECT_FALSE(state->steamvrRunning);
    EXPECT_EQ(state->detectionState, "idle");
    EXPECT_EQ(state->audioDeviceState, "ok");
    EXPECT_FALSE(state->lastError);
    ASSERT_TRUE(state->lastTriggerAt);
    EXPECT_EQ(
        std::chrono::duration_cast<std::chrono::seconds>(state->lastTriggerAt->time_since_epoch()).count(),
        1714557600);

    answer("GET", "/state", 200, R"({"last_error":"mic gone","last_trigger_at":"2024-05-01T10:00:00.250Z"})");
    state = api->getState();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->lastError, std::optional<std::string>("mic gone"));
    EXPECT_FALSE(state->lastTriggerAt);
}

TEST_F(DriverApiRequests, ProgressWithAPartialPreview) {
    answer("GET", "/training/progress", 200, R"({"state":"ready","thresholds_preview":{"sensitivity":0.5}})");
    const auto progress = api->getTrainingProgress();
    ASSERT_TRUE(progress);
    EXPECT_EQ(progress->state, "ready");
    EXPECT_EQ(progress->samplesCollected, 0u);
    EXPECT_EQ(progress->target, 100u);
    ASSERT_TRUE(progress->thresholdsPreview);
    EXPECT_EQ(progress->thresholdsPreview->sensitivity, 0.5f);
    EXPECT_EQ(progress->thresholdsPreview->energyThreshold, 0.0f);
    EXPECT_EQ(progress->thresholdsPreview->spectralProfileSummary.size, 0u);
    EXPECT_FALSE(progress->lastError);
}

TEST_F(DriverApiRequests, DeviceListShapes) {
    answer("GET", "/devices", 200, R"({"devices":{}})");
    auto devices = api->getDevices();
    ASSERT_TRUE(devices);
    EXPECT_TRUE(devices->empty());

    answer("GET", "/devices", 200, R"([{"id":"a"}])");
    devices = api->getDevices();
    ASSERT_TRUE(devices);
    EXPECT_TRUE(devices->empty());

    answer("GET", "/devices", 200, R"({"devices":[{"id":"a","name":"A"},{"isDefault":true}]})");
    devices = api->getDevices();
    ASSERT_TRUE(devices);
    ASSERT_EQ(devices->size(), 2u);
    EXPECT_EQ((*devices)[0].name, "A");
    EXPECT_TRUE((*devices)[1].isDefault);

    answer("GET", "/devices", 200, R"({"devices":[1]})");
    EXPECT_FALSE(api->getDevices());
    EXPECT_EQ(api->getLastError().rfind("GET /devices parse: ", 0), 0u) << api->getLastError();
}

TEST_F(DriverApiRequests, UnreadableAnswersFailWithAParseTextAndKeepTheConnection) {
    const struct {
        const char* path;
        const char* body;
    } cases[] = {
        {"/health", ""},
        {"/health", "[1,2]"},
        {"/health", R"({"driver_audio_enabled":1})"},
        {"/state", R"({"detection_state":5})"},
        {"/telemetry/level", R"({"dbfs":"loud"})"},
        {"/training/progress", R"({"target":"many"})"},
        {"/settings", "[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.body);
        answer("GET", c.path, 200, c.body);
        const std::string path = c.path;
        const auto read = [&] {
            return path == "/health"            ? api->getHealth().has_value()
                   : path == "/state"           ? api->getState().has_value()
                   : path == "/telemetry/level" ? api->getTelemetryLevel().has_value()
                   : path == "/settings"        ? api->getSettings().has_value()
                                                : api->getTrainingProgress().has_value();
        };
        EXPECT_FALSE(read());
        // A read that missed its timeout on a busy machine is asked again.
        for (int retry = 0; retry < 3 && api->getLastError() == "GET " + path + " failed"; ++retry) {
            EXPECT_FALSE(read());
        }
        const std::string prefix = std::string("GET ") + c.path + " parse: ";
        EXPECT_EQ(api->getLastError().rfind(prefix, 0), 0u) << api->getLastError();
        EXPECT_GT(api->getLastError().size(), prefix.size());
        EXPECT_TRUE(api->isConnected());
    }
}

TEST_F(DriverApiRequests, ErrorStatusFailsTheReadButKeepsTheConnection) {
    answer("GET", "/state", 404);
    EXPECT_FALSE(api->getState());
    EXPECT_EQ(api->getLastError(), "GET /state failed");
    EXPECT_TRUE(api->isConnected());
}

// Only the health read decides that the driver is gone: any other read that
// gets no answer (its connection dropped, or its timeouts passed) keeps the
// connection, and the next read goes to the driver at once. After the health
// read, nothing reaches the driver until a probe connects again.
TEST_F(DriverApiRequests, OnlyTheHealthReadWithoutAnAnswerLetsTheDriverGo) {
    using Read = std::function<bool(steamvr::IDriverApi&)>;
    const auto held = [](const char* path) {
        sim::ForcedReply slow;
        slow.method = "GET";
        slow.path = path;
        slow.delay = std::chrono::milliseconds(1500); // past the read's timeouts
        slow.remaining = 1;
        return slow;
    };
    const struct {
        const char* name;
        sim::ForcedReply fault;
        Read read;
        const char* failure;
        bool connected;
    } cases[] = {
        {"level, dropped", droppedConnection("GET", "/telemetry/level", 1),
         [](auto& a) { return a.getTelemetryLevel().has_value(); }, "GET /telemetry/level failed", true},
        {"state, timed out", held("/state"), [](auto& a) { return a.getState().has_value(); },
         "GET /state failed", true},
        {"devices, timed out", held("/devices"), [](auto& a) { return a.getDevices().has_value(); },
         "GET /devices failed", true},
        {"progress, dropped", droppedConnection("GET", "/training/progress", 1),
         [](auto& a) { return a.getTrainingProgress().has_value(); }, "GET /training/progress failed", true},
        {"health, dropped", droppedConnection("GET", "/health", 1),
         [](auto& a) { return a.getHealth().has_value(); }, "GET /health failed", false},
        {"health, timed out", held("/health"), [](auto& a) { return a.getHealth().has_value(); },
         "GET /health failed", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(connectWithRetry(*api));
        driver->forceReply(c.fault);
        EXPECT_FALSE(c.read(*api));
        EXPECT_EQ(api->getLastError(), c.failure);
        EXPECT_EQ(api->isConnected(), c.connected);
        EXPECT_EQ(api->getPort(), kFirstPort);

        const auto requests = driver->receivedRequests().size();
        EXPECT_EQ(readWithRetry([&] { return api->getState(); }).has_value(), c.connected);
        EXPECT_EQ(api->isConnected(), c.connected);
        EXPECT_EQ(driver->receivedRequests().size() > requests, c.connected)
            << "no request, and no probe, without a connection";
    }
}

// A port that refuses the connection has nobody listening any more: any read
// lets the driver go. The next read fails at once; the next probe finds nobody.
TEST_F(DriverApiRequests, ARefusedReadLetsTheDriverGo) {
    driver->stop();
    EXPECT_FALSE(api->getTelemetryLevel());
    EXPECT_EQ(api->getLastError(), "GET /telemetry/level failed");
    EXPECT_FALSE(api->isConnected());
    EXPECT_FALSE(api->getState());
    EXPECT_EQ(api->getLastError(), "GET /telemetry/level failed");
    EXPECT_EQ(api->connect(), ConnectResult::NotFound);
    EXPECT_EQ(api->getLastError(), "Driver not listening on any port (ECONNREFUSED on all ports)");
}

TEST_F(DriverApiRequests, StatusCheckFailureDisconnects) {
    answer("GET", "/status", 503);
    EXPECT_FALSE(api->getStatus());
    EXPECT_EQ(api->getLastError(), "Status check failed");
    EXPECT_FALSE(api->isConnected());
}

TEST_F(DriverApiRequests, ReadsWithoutADriverKeepTheProbeText) {
    driver->stop();
    api->disconnect();
    EXPECT_EQ(api->connect(), ConnectResult::NotFound);
    EXPECT_FALSE(api->getState());
    EXPECT_EQ(api->getLastError(), "Driver not listening on any port (ECONNREFUSED on all ports)");
    EXPECT_FALSE(api->getStatus());
    EXPECT_EQ(api->getLastError(), "Driver not listening on any port (ECONNREFUSED on all ports)");
}

TEST_F(DriverApiRequests, PutSettingsSendsTheSettingsDocument) {
    const auto result = api->putSettings(core::AppConfig{});
    EXPECT_EQ(result.status, RequestStatus::Ok);
    const auto request = lastRequest(*driver);
    EXPECT_EQ(request.method, "PUT");
    EXPECT_EQ(request.path, "/settings");
    EXPECT_EQ(request.contentType, "application/json");
    EXPECT_EQ(
        request.body,
        R"({"audio":{"bufferSizeMs":10,"deviceId":""},)"
        R"("detection":{"cooldownMs":300,"fftSize":2048,"minDurationMs":300,"sensitivity":0.699999988079071},)"
        R"("shownTrayNotification":false,)"
        R"("steamvr":{"customActionBinding":"","dashboardClickEnabled":true},)"
        R"("training":{"dataFile":"training_data.bin"},"version":1})");
}

TEST_F(DriverApiRequests, TrainingRequestBodies) {
    api->recomputeThresholds(0.7f);
    EXPECT_EQ(lastRequest(*driver).body, R"({"sensitivity":0.699999988079071})");

    api->finalizeTraining(false, 0.5f, 0.25f);
    EXPECT_EQ(lastRequest(*driver).body, R"({"confirm":false,"sensitivity":0.5,"threshold":0.25})");

    api->finalizeTraining(true, std::nullopt, std::nullopt);
    EXPECT_EQ(lastRequest(*driver).body, R"({"confirm":true})");

    api->finalizeTraining(true, std::nullopt, 1.0f);
    EXPECT_EQ(lastRequest(*driver).body, R"({"confirm":true,"threshold":1.0})");

    for (const auto& call : std::vector<std::pair<const char*, std::function<void()>>>{
             {"/training/start", [&] { api->startTraining(); }},
             {"/training/cancel", [&] { api->cancelTraining(); }},
             {"/state/clear-error", [&] { api->clearError(); }}}) {
        call.second();
        const auto request = lastRequest(*driver);
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.path, call.first);
        EXPECT_EQ(request.contentType, "application/json");
        EXPECT_EQ(request.body, "");
    }
}

// What each write makes of each answer.
struct WriteCase {
    const char* operation;
    int status;
    const char* body;
    RequestStatus expected;
    const char* lastError; // nullptr: unchanged
    std::optional<std::string> detail;
    std::optional<std::string> reason;
};

TEST_F(DriverApiRequests, WritesMapEveryAnswer) {
    const std::string rejected = R"({"field":"detection.minDurationMs","reason":"too short"})";
    const std::string conflict = R"({"error":"training_in_progress","reason":"busy"})";
    const std::string disabled = R"({"error":"audio_disabled"})";
    const WriteCase cases[] = {
        {"put", 200, "", RequestStatus::Ok, nullptr, {}, {}},
        {"put", 400, rejected.c_str(), RequestStatus::ValidationRejected,
         "PUT /settings: 400 validation rejected", "detection.minDurationMs", "too short"},
        {"put",
         400,
         "not json",
         RequestStatus::ValidationRejected,
         "PUT /settings: 400 validation rejected",
         {},
         {}},
        {"put",
         400,
         R"({"field":5,"reason":"r"})",
         RequestStatus::ValidationRejected,
         "PUT /settings: 400 validation rejected",
         {},
         "r"},
        {"put", 409, conflict.c_str(), RequestStatus::Failed, "PUT /settings: HTTP 409", {}, {}},
        {"put", 503, disabled.c_str(), RequestStatus::Failed, "PUT /settings: HTTP 503", {}, {}},
        {"start", 409, conflict.c_str(), RequestStatus::Conflict, "POST /training/start: 409 conflict",
         "training_in_progress", "busy"},
        {"start",
         503,
         disabled.c_str(),
         RequestStatus::Failed,
         "POST /training/start: 503 service unavailable",
         "audio_disabled",
         {}},
        {"start", 400, rejected.c_str(), RequestStatus::ValidationRejected,
         "POST /training/start: 400 validation rejected", "detection.minDurationMs", "too short"},
        {"start", 500, "", RequestStatus::Failed, "POST /training/start: HTTP 500", {}, {}},
        {"finalize", 409, conflict.c_str(), RequestStatus::Conflict, "POST /training/finalize: 409 conflict",
         "training_in_progress", "busy"},
        {"finalize",
         503,
         disabled.c_str(),
         RequestStatus::Failed,
         "POST /training/finalize: HTTP 503",
         {},
         {}},
        {"recompute", 400, R"({"field":"sensitivity","reason":"range"})", RequestStatus::ValidationRejected,
         "POST /training/recompute: 400 validation rejected", "sensitivity", "range"},
        {"cancel", 400, rejected.c_str(), RequestStatus::Failed, "POST /training/cancel: HTTP 400", {}, {}},
        {"cancel", 409, conflict.c_str(), RequestStatus::Failed, "POST /training/cancel: HTTP 409", {}, {}},
        {"cancel", 200, "", RequestStatus::Ok, nullptr, {}, {}},
    };
    const std::map<std::string, std::pair<std::string, std::string>> routes = {
        {"put", {"PUT", "/settings"}},
        {"start", {"POST", "/training/start"}},
        {"finalize", {"POST", "/training/finalize"}},
        {"recompute", {"POST", "/training/recompute"}},
        {"cancel", {"POST", "/training/cancel"}},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + " " + std::to_string(c.status) + " " + c.body);
        const auto& route = routes.at(c.operation);
        answer(route.first, route.second, c.status, c.body);
        const std::string before = api->getLastError();

        RequestStatus status = RequestStatus::Failed;
        std::optional<std::string> detail;
        std::optional<std::string> reason;
        const std::string op = c.operation;
        if (op == "put") {
            const auto r = api->putSettings(core::AppConfig{});
            status = r.status, detail = r.field, reason = r.reason;
        } else {
            const auto r = op == "start"       ? api->startTraining()
                           : op == "finalize"  ? api->finalizeTraining(true, std::nullopt, std::nullopt)
                           : op == "recompute" ? api->recomputeThresholds(0.5f)
                                               : api->cancelTraining();
            status = r.status, detail = r.error, reason = r.reason;
        }
        EXPECT_EQ(status, c.expected);
        EXPECT_EQ(detail, c.detail);
        EXPECT_EQ(reason, c.reason);
        EXPECT_EQ(api->getLastError(), c.lastError ? std::string(c.lastError) : before);
        EXPECT_TRUE(api->isConnected());
    }
}

TEST_F(DriverApiRequests, WritesReportTransportFailures) {
    driver->forceReply(droppedConnection("PUT", "/settings"));
    driver->forceReply(droppedConnection("POST", "/training/cancel"));
    EXPECT_EQ(api->putSettings(core::AppConfig{}).status, RequestStatus::Failed);
    EXPECT_EQ(api->getLastError(), "PUT /settings: transport error");
    EXPECT_EQ(api->cancelTraining().status, RequestStatus::Failed);
    EXPECT_EQ(api->getLastError(), "POST /training/cancel: transport error");
    EXPECT_TRUE(api->isConnected());

    // The driver went away while the client still counts as connected.
    driver->stop();
    EXPECT_EQ(api->putSettings(core::AppConfig{}).status, RequestStatus::NotConnected);
    EXPECT_EQ(api->getLastError(), "PUT /settings: connection refused");
    EXPECT_EQ(api->startTraining().status, RequestStatus::NotConnected);
    EXPECT_EQ(api->getLastError(), "POST /training/start: transport error");
    EXPECT_FALSE(api->clearError());
    EXPECT_EQ(api->getLastError(), "POST /state/clear-error failed");
    EXPECT_TRUE(api->isConnected());

    // Once disconnected, every write reports that it could not connect.
    api->disconnect();
    EXPECT_EQ(api->recomputeThresholds(0.5f).status, RequestStatus::NotConnected);
    EXPECT_EQ(api->getLastError(), "POST /training/recompute: not connected");
    EXPECT_EQ(api->putSettings(core::AppConfig{}).status, RequestStatus::NotConnected);
    EXPECT_EQ(api->getLastError(), "PUT /settings: not connected");
    EXPECT_FALSE(api->clearError());
    EXPECT_EQ(api->getLastError(), "POST /state/clear-error: not connected");
}

TEST_F(DriverApiRequests, ClearErrorFailureKeepsTheConnection) {
    answer("POST", "/state/clear-error", 500);
    EXPECT_FALSE(api->clearError());
    EXPECT_EQ(api->getLastError(), "POST /state/clear-error failed");
    EXPECT_TRUE(api->isConnected());
}

TEST_F(DriverApiRequests, SlowAnswerTimesOutAsATransportError) {
    sim::ForcedReply slow = forcedStatus("GET", "/state", 200, "{}");
    slow.delay = std::chrono::milliseconds(1500);
    driver->forceReply(slow);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(api->getState());
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(200));
    EXPECT_LT(elapsed, std::chrono::milliseconds(1200));
    EXPECT_EQ(api->getLastError(), "GET /state failed");
    EXPECT_TRUE(api->isConnected()) << "a read that timed out leaves that to the health read";
}

TEST_F(DriverApiRequests, OperationsFromSeveralThreadsAtOnce) {
    constexpr int kRounds = 15;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            if (!api->tap()) {
                ++failures;
            }
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            if (!api->getState() || !api->getTelemetryLevel()) {
                ++failures;
            }
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            if (!api->getHealth() || !api->getTrainingProgress()) {
                ++failures;
            }
            api->isDetectionActive();
            api->getLastError();
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            if (api->connect() != ConnectResult::Connected || !api->isConnected()) {
                ++failures;
            }
        }
    });
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(driver->tapCount(), static_cast<std::size_t>(kRounds));
    EXPECT_EQ(api->getLastError(), "");
}

TEST_F(DriverApiRequests, ASlowRequestHoldsUpNoOtherThread) {
    // The driver keeps the tap's answer back for a while (the tap waits up to
    // 2 s for it); a read on another thread meanwhile gets its answer at once.
    sim::ForcedReply slowTap;
    slowTap.method = "POST";
    slowTap.path = "/button";
    slowTap.delay = std::chrono::milliseconds(1800);
    slowTap.remaining = 1;
    driver->forceReply(slowTap);

    using Clock = std::chrono::steady_clock;
    std::atomic<Clock::rep> tapReturnedAt{Clock::time_point::max().time_since_epoch().count()};
    std::thread tapper([&] {
        api->tap();
        tapReturnedAt = Clock::now().time_since_epoch().count();
    });
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (countRequests(*driver, "POST", "/button") == 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(countRequests(*driver, "POST", "/button"), 1u); // the tap is in the driver's hands

    api->getLastError();
    api->isConnected();
    EXPECT_TRUE(readWithRetry([&] { return api->getState(); }));
    const auto readReturnedAt = Clock::now().time_since_epoch().count();
    tapper.join();
    EXPECT_LT(readReturnedAt, tapReturnedAt.load());
}

TEST(DriverApiTimeouts, EachOperationWaitsItsReadTimeoutForAnAnswer) {
    using std::chrono::milliseconds;
    using Call = std::function<void(steamvr::IDriverApi&)>;
    const struct {
        const char* method;
        const char* path;
        milliseconds readTimeout;
        Call call;
    } cases[] = {
        // Longest first, so that each batch below waits about as long as its slowest.
        {"POST", "/button", milliseconds(2000), [](auto& a) { a.tap(); }},
        {"GET", "/status", milliseconds(2000), [](auto& a) { a.getStatus(); }},
        {"GET", "/health", milliseconds(2000), [](auto& a) { a.isDetectionActive(); }},
        {"POST", "/training/finalize", milliseconds(1000),
         [](auto& a) { a.finalizeTraining(true, std::nullopt, std::nullopt); }},
        {"GET", "/settings", milliseconds(500), [](auto& a) { a.getSettings(); }},
        {"GET", "/devices", milliseconds(500), [](auto& a) { a.getDevices(); }},
        {"PUT", "/settings", milliseconds(500), [](auto& a) { a.putSettings(core::AppConfig{}); }},
        {"POST", "/training/start", milliseconds(500), [](auto& a) { a.startTraining(); }},
        {"POST", "/training/cancel", milliseconds(500), [](auto& a) { a.cancelTraining(); }},
        {"POST", "/training/recompute", milliseconds(500), [](auto& a) { a.recomputeThresholds(0.5f); }},
        {"GET", "/health", milliseconds(250), [](auto& a) { a.getHealth(); }},
        {"GET", "/state", milliseconds(250), [](auto& a) { a.getState(); }},
        {"GET", "/telemetry/level", milliseconds(250), [](auto& a) { a.getTelemetryLevel(); }},
        {"GET", "/training/progress", milliseconds(250), [](auto& a) { a.getTrainingProgress(); }},
        {"POST", "/state/clear-error", milliseconds(250), [](auto& a) { a.clearError(); }},
    };
    auto driver = startSimDriver(kFirstPort);

    // One connected client per operation, so that one client giving up on its
    // answer never changes what another one does.
    std::vector<std::unique_ptr<steamvr::IDriverApi>> clients;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        clients.push_back(steamvr::createDriverApi("127.0.0.1", kFirstPort, kFirstPort));
        ASSERT_TRUE(connectWithRetry(*clients.back()));
    }
    // Then the driver holds every answer back for longer than any client waits.
    for (const auto& c : cases) {
        sim::ForcedReply late;
        late.method = c.method;
        late.path = c.path;
        late.delay = milliseconds(4000);
        driver->forceReply(late);
    }

    // A few requests at a time: the server's listen queue is short, and a
    // connection that waits in it would be cut by the connection timeout.
    constexpr std::size_t kBatch = 4;
    std::vector<milliseconds> waited(std::size(cases));
    for (std::size_t first = 0; first < std::size(cases); first += kBatch) {
        std::vector<std::thread> threads;
        for (std::size_t i = first; i < std::min(first + kBatch, std::size(cases)); ++i) {
            threads.emplace_back([&, i] {
                const auto start = std::chrono::steady_clock::now();
                cases[i].call(*clients[i]);
                waited[i] =
                    std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(std::string(cases[i].method) + " " + cases[i].path);
        EXPECT_GE(waited[i], cases[i].readTimeout - milliseconds(50));
        EXPECT_LT(waited[i], milliseconds(4000)); // gave up before the answer came
    }
}

} // namespace
} // namespace tessun::test
