// Port probe, tap and the detection query of the driver client, against
// simulated drivers and decoy servers on loopback.
#include "tests/driver/DriverTestSupport.h"

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/Logger.h"
#include "core/AppConfig.h"
#include "sim/ports/DroppingPorts.h"
#include "steamvr/DriverApi.h"
#include "tests/support/LogCapture.h"

namespace tessun::test {
namespace {

using steamvr::ConnectResult;
using steamvr::createDriverApi;

constexpr const char* kNotListening = "Driver not listening on any port (ECONNREFUSED on all ports)";
constexpr const char* kRespondedBadly = "Driver responded slowly (timeout) on at least one port";

TEST(DriverApiProbe, FindsTheDriverPastDecoys) {
    // The first port answers 404, the second never answers, the third and
    // fourth answer 200 with bodies that are not the driver's health, the
    // fifth is the driver.
    auto notFound = startSimDriver(kFirstPort);
    notFound->forceReply(forcedStatus("GET", "/health", 404));
    SilentPort silent(kFirstPort + 1);
    auto webPage = startSimDriver(kFirstPort + 2);
    webPage->forceReply(forcedStatus("GET", "/health", 200, "<html><body>OK</body></html>"));
    auto otherJson = startSimDriver(kFirstPort + 3);
    otherJson->forceReply(
        forcedStatus("GET", "/health", 200, R"({"status":"ok","driver_detection_active":"false"})"));
    auto driver = startSimDriver(kFirstPort + 4);

    auto api = createDriverApi("127.0.0.1", kFirstPort, kLastPort);
    EXPECT_TRUE(connectWithRetry(*api));
    EXPECT_TRUE(api->isConnected());
    EXPECT_EQ(api->getPort(), kFirstPort + 4);

    // Later requests go to the driver only; no decoy sees a tap.
    EXPECT_TRUE(api->tap());
    EXPECT_EQ(driver->tapCount(), 1u);
    for (const auto* decoy : {notFound.get(), webPage.get(), otherJson.get()}) {
        const auto requests = decoy->receivedRequests();
        EXPECT_FALSE(requests.empty());
        EXPECT_EQ(countRequests(*decoy, "GET", "/health"), requests.size());
    }
}

TEST(DriverApiProbe, NothingListeningIsNotFound) {
    auto api = createDriverApi("127.0.0.1", kFirstPort, kLastPort);
    EXPECT_EQ(api->connect(), ConnectResult::NotFound);
    EXPECT_FALSE(api->isConnected());
    EXPECT_EQ(api->getPort(), 0);
    EXPECT_EQ(api->getLastError(), kNotListening);
}

TEST(DriverApiProbe, AServerThatIsNotTheDriverIsNeverTakenForIt) {
    const struct {
        int status;
        const char* body;
    } answers[] = {
        {404, ""},
        {500,
         R"({"driver_detection_active":false,"driver_training_active":false,"driver_audio_enabled":true})"},
        {200, "<html><body>It works!</body></html>"},
        {200, "[]"},
        {200, R"({"status":"ok"})"},
        {200, R"({"driver_detection_active":false,"driver_training_active":false})"},
        {200, R"({"driver_detection_active":0,"driver_training_active":false,"driver_audio_enabled":true})"},
    };
    auto server = startSimDriver(kFirstPort + 3);
    for (const auto& answer : answers) {
        SCOPED_TRACE(std::to_string(answer.status) + " " + answer.body);
        server->clearForcedReplies();
        server->forceReply(forcedStatus("GET", "/health", answer.status, answer.body));
        auto api = createDriverApi("127.0.0.1", kFirstPort, kLastPort);
        EXPECT_EQ(api->connect(), ConnectResult::Timeout);
        EXPECT_EQ(api->getLastError(), kRespondedBadly);
        EXPECT_FALSE(api->isConnected());
        EXPECT_FALSE(api->tap());
        EXPECT_EQ(server->tapCount(), 0u);
    }
}

TEST(DriverApiProbe, PortThatNeverAnswersIsTimeoutWithinTheProbeBound) {
    SilentPort silent(kFirstPort + 5);
    auto api = createDriverApi("127.0.0.1", kFirstPort, kLastPort);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(api->connect(), ConnectResult::Timeout);
    // Eleven ports at up to 200 ms each, with room for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5000));
    EXPECT_EQ(api->getLastError(), kRespondedBadly);
}

// Ports that drop connection attempts, as Windows' ports without a listener
// behave toward a client: each costs a connect its timeout, and a range of
// them is NotFound, as a range that refuses is.
TEST(DriverApiProbe, PortsThatDropConnectionAttemptsAreNotFound) {
    using std::chrono::milliseconds;
    sim::DroppingPorts dropping;
    std::string error;
    ASSERT_TRUE(dropping.open("127.0.0.1", kFirstPort, kLastPort, &error)) << error;
    const TimedExchange single =
        timedRequest(kFirstPort + 4, steamvr::Method::Get, "/health", {milliseconds(100), milliseconds(100)});
    EXPECT_EQ(single.exchange.outcome, steamvr::Exchange::Outcome::ConnectTimeout);
    EXPECT_GE(single.took, milliseconds(90)) << "the connect waited out its timeout";

    auto api = createDriverApi("127.0.0.1", kFirstPort, kLastPort);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(api->connect(), ConnectResult::NotFound);
    EXPECT_GE(std::chrono::steady_clock::now() - start, (kLastPort - kFirstPort + 1) * milliseconds(90));
    EXPECT_EQ(api->getLastError(), kNotListening);
}

TEST(DriverApiProbe, EmptyRangeSendsNothing) {
    auto driver = startSimDriver(kFirstPort);
    auto api = createDriverApi("127.0.0.1", kFirstPort + 1, kFirstPort);
    EXPECT_EQ(api->connect(), ConnectResult::NotFound);
    EXPECT_EQ(api->getLastError(), kNotListening);
    EXPECT_TRUE(driver->receivedRequests().empty());
}

TEST(DriverApiProbe, ConnectWhileConnectedSendsNothing) {
    auto driver = startSimDriver(kFirstPort + 1);
    auto api = createDriverApi("127.0.0.1", kFirstPort, kLastPort);
    ASSERT_TRUE(connectWithRetry(*api));
    EXPECT_EQ(api->getPort(), kFirstPort + 1);
    const auto before = driver->receivedRequests().size();

    LogCapture log(common::LogLevel::Debug);
    EXPECT_EQ(api->connect(), ConnectResult::Connected);
    EXPECT_EQ(driver->receivedRequests().size(), before);
    EXPECT_TRUE(log.records().empty());
}

TEST(DriverApiProbe, DisconnectClearsThePortOnlyWhenConnected) {
    auto driver = startSimDriver(kFirstPort);
    auto api = createDriverApi("127.0.0.1", kFirstPort, kFirstPort);
    {
        LogCapture log(common::LogLevel::Info);
        api->disconnect();
        EXPECT_TRUE(log.records().empty());
    }
    ASSERT_TRUE(connectWithRetry(*api));
    LogCapture log(common::LogLevel::Info);
    api->disconnect();
    EXPECT_FALSE(api->isConnected());
    EXPECT_EQ(api->getPort(), 0);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Disconnecting from Tessun driver"});
}

TEST(DriverApiProbe, RepeatedOutcomesAreLoggedOnlyWhenTheyChange) {
    LogCapture log(common::LogLevel::Info);
    auto api = createDriverApi("127.0.0.1", kFirstPort, kFirstPort + 2);
    const auto visible = [&log] {
        std::vector<std::string> lines;
        for (const auto& record : log.records()) {
            // The simulated drivers log into the same logger; keep the client's lines.
            const bool fromClient = record.message.rfind("Connect", 0) == 0 ||
                                    record.message.rfind("Driver ", 0) == 0 ||
                                    record.message.rfind("Disconnecting", 0) == 0;
            if (record.level >= common::LogLevel::Info && fromClient) {
                lines.push_back(record.message);
            }
        }
        return lines;
    };

    EXPECT_EQ(api->connect(), ConnectResult::NotFound);
    EXPECT_EQ(api->connect(), ConnectResult::NotFound);
    EXPECT_EQ(api->connect(), ConnectResult::NotFound);
    EXPECT_EQ(visible(), (std::vector<std::string>{"Connecting to Tessun driver...", kNotListening}));

    {
        auto decoy = startSimDriver(kFirstPort);
        decoy->forceReply(forcedStatus("GET", "/health", 500));
        EXPECT_EQ(api->connect(), ConnectResult::Timeout); // a change of failure kind
        EXPECT_EQ(api->connect(), ConnectResult::Timeout);
    }
    {
        auto driver = startSimDriver(kFirstPort + 2);
        // Recovery. A retry that a busy machine may need repeats the previous
        // outcome and so stays out of the visible lines.
        EXPECT_TRUE(connectWithRetry(*api));
    }
    api->disconnect();
    EXPECT_EQ(visible(),
              (std::vector<std::string>{
                  "Connecting to Tessun driver...", kNotListening, "Connecting to Tessun driver...",
                  kRespondedBadly, "Connecting to Tessun driver...",
                  "Connected to Tessun driver on port " + std::to_string(kFirstPort + 2),
                  "Disconnecting from Tessun driver"}));
    const auto all = log.records();
    const auto warnings = std::count_if(all.begin(), all.end(), [](const LogRecord& r) {
        return r.level == common::LogLevel::Warn && r.message.rfind("Driver ", 0) == 0;
    });
    EXPECT_EQ(warnings, 2);
}

// Only connect probes. Every request made while the client is not connected
// fails at once, as a failed probe would, and reaches no port, although a
// probe would find the driver: a read keeps the last probe's text, a write
// says that it is not connected.
TEST(DriverApiProbe, NoRequestProbesWhileNotConnected) {
    using Fails = std::function<bool(steamvr::IDriverApi&)>;
    const struct {
        const char* request;
        Fails failsAsNotConnected;
        const char* text; // null: the last text (the probe's) stays
    } cases[] = {
        {"GET /status", [](auto& a) { return !a.getStatus(); }, nullptr},
        {"GET /health", [](auto& a) { return !a.getHealth(); }, nullptr},
        {"GET /state", [](auto& a) { return !a.getState(); }, nullptr},
        {"GET /settings", [](auto& a) { return !a.getSettings(); }, nullptr},
        {"GET /devices", [](auto& a) { return !a.getDevices(); }, nullptr},
        {"GET /telemetry/level", [](auto& a) { return !a.getTelemetryLevel(); }, nullptr},
        {"GET /training/progress", [](auto& a) { return !a.getTrainingProgress(); }, nullptr},
        {"PUT /settings",
         [](auto& a) {
             return a.putSettings(core::AppConfig{}).status == steamvr::RequestStatus::NotConnected;
         },
         "PUT /settings: not connected"},
        {"POST /state/clear-error", [](auto& a) { return !a.clearError(); },
         "POST /state/clear-error: not connected"},
        {"POST /training/start",
         [](auto& a) { return a.startTraining().status == steamvr::RequestStatus::NotConnected; },
         "POST /training/start: not connected"},
        {"POST /training/finalize",
         [](auto& a) {
             return a.finalizeTraining(true, std::nullopt, std::nullopt).status ==
                    steamvr::RequestStatus::NotConnected;
         },
         "POST /training/finalize: not connected"},
        {"POST /training/recompute",
         [](auto& a) { return a.recomputeThresholds(0.5f).status == steamvr::RequestStatus::NotConnected; },
         "POST /training/recompute: not connected"},
        {"POST /training/cancel",
         [](auto& a) { return a.cancelTraining().status == steamvr::RequestStatus::NotConnected; },
         "POST /training/cancel: not connected"},
        {"GET /health (detection)", [](auto& a) { return !a.isDetectionActive(); }, nullptr},
        {"POST /button", [](auto& a) { return !a.tap(); }, "Not connected to driver"},
    };
    auto api = createDriverApi("127.0.0.1", kFirstPort, kLastPort);
    ASSERT_EQ(api->connect(), ConnectResult::NotFound);
    ASSERT_EQ(api->getLastError(), kNotListening);
    auto driver = startSimDriver(kFirstPort + 3); // where the next probe would find it
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        const std::string before = api->getLastError();
        EXPECT_TRUE(c.failsAsNotConnected(*api));
        EXPECT_EQ(api->getLastError(), c.text != nullptr ? std::string(c.text) : before);
        EXPECT_FALSE(api->isConnected());
    }
    EXPECT_TRUE(driver->receivedRequests().empty()) << "nothing reached the driver's port";
    EXPECT_TRUE(connectWithRetry(*api)) << "a probe finds it";
}

TEST(DriverApiTap, SendsTheTapBodyAsJson) {
    auto driver = startSimDriver(kFirstPort + 2);
    auto api = createDriverApi("127.0.0.1", kFirstPort, kLastPort);
    ASSERT_TRUE(connectWithRetry(*api));
    EXPECT_TRUE(api->tap());
    EXPECT_EQ(driver->tapCount(), 1u);
    const auto request = lastRequest(*driver);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/button");
    EXPECT_EQ(request.contentType, "application/json");
    EXPECT_EQ(request.body, R"({"kind":"tap"})");
}

TEST(DriverApiTap, ErrorStatusKeepsTheConnection) {
    auto driver = startSimDriver(kFirstPort);
    driver->forceReply(forcedStatus("POST", "/button", 503));
    auto api = createDriverApi("127.0.0.1", kFirstPort, kLastPort);
    ASSERT_TRUE(connectWithRetry(*api));
    const auto probes = countRequests(*driver, "GET", "/health");

    EXPECT_FALSE(api->tap());
    EXPECT_EQ(api->getLastError(), "Server returned status 503");
    EXPECT_TRUE(api->isConnected());
    EXPECT_FALSE(api->tap());
    EXPECT_EQ(countRequests(*driver, "GET", "/health"), probes); // no second probe
    EXPECT_EQ(countRequests(*driver, "POST", "/button"), 2u);
}

// The tap never connects: after a tap without an answer the next one fails
// at once, without a probe, until something else has connected again.
TEST(DriverApiTap, NoAnswerDisconnectsAndTheNextTapWaitsForAConnection) {
    auto driver = startSimDriver(kFirstPort);
    driver->forceReply(droppedConnection("POST", "/button", 1));
    auto api = createDriverApi("127.0.0.1", kFirstPort, kLastPort);
    ASSERT_TRUE(connectWithRetry(*api));
    const auto probes = countRequests(*driver, "GET", "/health");

    EXPECT_FALSE(api->tap());
    EXPECT_EQ(api->getLastError(), "HTTP request failed");
    EXPECT_FALSE(api->isConnected());
    EXPECT_EQ(api->getPort(), kFirstPort);

    LogCapture log(common::LogLevel::Info);
    EXPECT_FALSE(api->tap());
    EXPECT_EQ(api->getLastError(), "Not connected to driver");
    EXPECT_EQ(log.messages(), std::vector<std::string>({"DriverApi::tap() failed: Not connected to driver"}));
    EXPECT_EQ(countRequests(*driver, "GET", "/health"), probes) << "no probe";
    EXPECT_EQ(countRequests(*driver, "POST", "/button"), 1u);

    ASSERT_TRUE(connectWithRetry(*api));
    EXPECT_TRUE(api->tap());
    EXPECT_EQ(driver->tapCount(), 1u);
}

TEST(DriverApiTap, WithoutADriverReportsNotConnected) {
    LogCapture log(common::LogLevel::Info);
    auto api = createDriverApi("127.0.0.1", kFirstPort, kFirstPort + 1);
    EXPECT_FALSE(api->tap());
    EXPECT_EQ(api->getLastError(), "Not connected to driver");
    EXPECT_EQ(log.messages().back(), "DriverApi::tap() failed: Not connected to driver");
}

// A driver on the range that a probe would find: a tap of a client that is
// not connected reaches no port of the range, it does not look for one.
TEST(DriverApiTap, NeverProbesThePortRange) {
    auto driver = startSimDriver(kFirstPort + 3);
    auto api = createDriverApi("127.0.0.1", kFirstPort, kLastPort);
    EXPECT_FALSE(api->tap());
    EXPECT_TRUE(driver->receivedRequests().empty());
    EXPECT_FALSE(api->isConnected());
}

TEST(DriverApiDetection, AnswerIsCachedForOneSecond) {
    auto driver = startSimDriver(kFirstPort);
    driver->setDetectionActive(true);
    auto api = createDriverApi("127.0.0.1", kFirstPort, kLastPort);
    ASSERT_TRUE(connectWithRetry(*api));
    const auto probes = countRequests(*driver, "GET", "/health");

    EXPECT_TRUE(api->isDetectionActive());
    driver->setDetectionActive(false);
    api->disconnect();
    EXPECT_TRUE(api->isDetectionActive());                           // cached, even though disconnected
    EXPECT_EQ(countRequests(*driver, "GET", "/health"), probes + 1); // one query
}

TEST(DriverApiDetection, AsksAgainOnceTheSecondHasPassed) {
    auto driver = startSimDriver(kFirstPort);
    driver->setDetectionActive(true);
    auto api = createDriverApi("127.0.0.1", kFirstPort, kLastPort);
    ASSERT_TRUE(connectWithRetry(*api));
    const auto probes = countRequests(*driver, "GET", "/health");
    EXPECT_TRUE(api->isDetectionActive());

    driver->setDetectionActive(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(1050));
    EXPECT_FALSE(api->isDetectionActive());
    EXPECT_EQ(countRequests(*driver, "GET", "/health"), probes + 2);
}

TEST(DriverApiDetection, NotConnectedGivesFalseAndIsCachedToo) {
    auto driver = startSimDriver(kFirstPort);
    driver->setDetectionActive(true);
    auto api = createDriverApi("127.0.0.1", kFirstPort, kLastPort);
    EXPECT_FALSE(api->isDetectionActive());
    EXPECT_TRUE(driver->receivedRequests().empty()); // never probes

    ASSERT_TRUE(connectWithRetry(*api));
    const auto probes = countRequests(*driver, "GET", "/health");
    EXPECT_FALSE(api->isDetectionActive());
    EXPECT_EQ(countRequests(*driver, "GET", "/health"), probes);
}

TEST(DriverApiDetection, OnlyABooleanTrueCounts) {
    const struct {
        const char* body;
        int status;
        bool expected;
    } cases[] = {
        {R"({"driver_detection_active":true})", 200, true},
        {R"({"driver_detection_active":"true"})", 200, false},
        {R"({"driver_detection_active":1})", 200, false},
        {R"({})", 200, false},
        {R"([true])", 200, false},
        {"not json", 200, false},
        {R"({"driver_detection_active":true})", 500, false},
    };
    auto driver = startSimDriver(kFirstPort);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto api = createDriverApi("127.0.0.1", kFirstPort, kFirstPort);
        ASSERT_TRUE(connectWithRetry(*api));
        const std::string before = api->getLastError();
        driver->forceReply(forcedStatus("GET", "/health", c.status, c.body));
        EXPECT_EQ(api->isDetectionActive(), c.expected);
        driver->clearForcedReplies();
        EXPECT_TRUE(api->isConnected());
        EXPECT_EQ(api->getLastError(), before);
    }
}

} // namespace
} // namespace tessun::test
