// The simulated driver as a program: its command line, and a whole training
// run whose profile file the noise detector loads back.
#include <winsock2.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "detection/NoiseDetector.h"
#include "steamvr/DriverApi.h"
#include "tests/driver/DriverTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

namespace tessun::test {
namespace {

using std::chrono::milliseconds;
using steamvr::ConnectResult;
using steamvr::RequestStatus;

constexpr int kPort = kFirstPort;

// Connects the client once the driver program answers (it takes a while to start).
bool connects(steamvr::IDriverApi& api) {
    return waitUntil([&api] { return api.connect() == ConnectResult::Connected; }, std::chrono::seconds(20),
                     milliseconds(50));
}

// The simulated driver with `arguments` and no port, as a user starts it.
ChildProcess simDriverWith(const std::wstring& arguments, const std::filesystem::path& outputFile) {
    ChildProcess::Options options;
    options.arguments = {arguments};
    return ChildProcess(SimDriverProgram::path(), options, outputFile);
}

TEST(SimDriverProgram, HelpDescribesTheCommandLine) {
    const TempDir temp{"tessun-simproc"};
    const std::filesystem::path& dir = temp.path();
    ChildProcess child = simDriverWith(L"--help", dir / "out.txt");
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.waitForExit(milliseconds(15000)), std::optional<DWORD>(0));
    const std::string text = child.output();
    for (const char* option :
         {"--port", "--training-file", "--collect-ms", "--compute-ms", "--no-sample-timeout-ms",
          "--request-log", "--settings", "--delay", "--unresponsive", "--help"}) {
        EXPECT_NE(text.find(option), std::string::npos) << option;
    }
}

TEST(SimDriverProgram, RejectsBadArguments) {
    const TempDir temp{"tessun-simproc"};
    const std::filesystem::path& dir = temp.path();
    const struct {
        const wchar_t* arguments;
        const char* message;
    } cases[] = {
        {L"--bogus", "unknown option --bogus"}, {L"--port", "--port needs"},
        {L"--port 70000", "--port needs"},      {L"--collect-ms soon", "--collect-ms needs"},
        {L"--target 2", "--target needs"},      {L"--delay devices 600", "--delay needs"},
        {L"--delay /devices", "--delay needs"}, {L"--delay /devices soon", "--delay needs"},
        {L"--settings", "--settings needs"},    {L"--settings no-such-file.json", "--settings needs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        ChildProcess child = simDriverWith(c.arguments, dir / "out.txt");
        ASSERT_TRUE(child.started());
        EXPECT_EQ(child.waitForExit(milliseconds(15000)), std::optional<DWORD>(2));
        EXPECT_NE(child.output().find(c.message), std::string::npos) << child.output();
    }
}

TEST(SimDriverProgram, WholeTrainingRunWritesAProfileTheDetectorLoads) {
    const TempDir temp{"tessun-simproc"};
    const std::filesystem::path& dir = temp.path();
    const auto profile = dir / "training_data.bin";
    const auto requestLog = dir / "requests.jsonl";
    SimDriverProgram child(kPort,
                           {L"--training-file", quoted(profile.wstring()),
                            L"--collect-ms 400 --compute-ms 100", L"--request-log",
                            quoted(requestLog.wstring())},
                           dir / "out.txt");
    ASSERT_TRUE(child.started());

    auto api = steamvr::createDriverApi("127.0.0.1", kPort, kPort + 10);
    ASSERT_TRUE(connects(*api)) << child.output();
    EXPECT_EQ(api->getPort(), kPort);

    ASSERT_EQ(api->startTraining().status, RequestStatus::Ok);
    std::vector<std::string> states;
    std::optional<steamvr::TrainingProgress> progress;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        progress = api->getTrainingProgress();
        if (!progress) {
            continue; // a missed 250 ms timeout on a busy machine; the client reconnects
        }
        if (states.empty() || states.back() != progress->state) {
            states.push_back(progress->state);
        }
        if (progress->state == "ready") {
            break;
        }
        std::this_thread::sleep_for(milliseconds(25));
    }
    ASSERT_TRUE(progress);
    ASSERT_EQ(states.back(), "ready");
    EXPECT_EQ(states.front(), "collecting");
    EXPECT_EQ(progress->samplesCollected, 100u);
    ASSERT_TRUE(progress->thresholdsPreview);
    EXPECT_EQ(progress->thresholdsPreview->spectralProfileSummary.size, 1025u);

    ASSERT_EQ(api->recomputeThresholds(0.4f).status, RequestStatus::Ok);
    EXPECT_FLOAT_EQ(readWithRetry([&] { return api->getTrainingProgress(); })->thresholdsPreview->sensitivity,
                    0.4f);
    EXPECT_FALSE(std::filesystem::exists(profile));
    ASSERT_EQ(api->finalizeTraining(true, std::nullopt, std::nullopt).status, RequestStatus::Ok);
    EXPECT_EQ(readWithRetry([&] { return api->getTrainingProgress(); })->state, "finalized");

    auto detector = detection::createNoiseDetector(48000, 2048);
    ASSERT_TRUE(detector->loadTrainingData(profile));
    EXPECT_TRUE(detector->isTrained());
    EXPECT_EQ(detector->profile().spectrum.size(), 1025u);
    EXPECT_EQ(detector->profile().sampleRate, 48000u);
    EXPECT_GT(detector->profile().energyThreshold, 1e-5f);
    EXPECT_FLOAT_EQ(detector->profile().correlationThreshold, 0.3f + (1.0f - 0.4f) * 0.5f);

    EXPECT_TRUE(api->tap());

    httplib::Client control("127.0.0.1", kPort);
    const auto shutdown = control.Post("/sim/shutdown", "", "application/json");
    ASSERT_TRUE(shutdown);
    EXPECT_EQ(shutdown->status, 200);
    EXPECT_EQ(child.process().waitForExit(milliseconds(10000)), std::optional<DWORD>(0));

    // Every request reached the request log, the tap among them.
    std::ifstream log(requestLog);
    std::size_t taps = 0;
    for (std::string line; std::getline(log, line);) {
        const auto entry = nlohmann::json::parse(line);
        EXPECT_NE(entry["path"].get<std::string>().rfind("/sim/", 0), 0u);
        taps += entry["path"] == "/button" ? 1 : 0;
    }
    EXPECT_EQ(taps, 1u);
    EXPECT_NE(child.output().find("POST /button -> 200"), std::string::npos);
}

// A GET to the driver program, with timeouts longer than any the tests ask for.
TimedExchange timedGet(int port, const char* path) {
    return timedRequest(port, steamvr::Method::Get, path, {milliseconds(2000), milliseconds(2000)});
}

TEST(SimDriverProgram, DelayHoldsBackTheAnswersOfOnePath) {
    const TempDir temp{"tessun-simproc"};
    SimDriverProgram child(kPort + 4, {L"--delay /devices 600"}, temp.path() / "out.txt");
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.waitUntilUp(milliseconds(20000))) << child.output();

    const TimedExchange devices = timedGet(kPort + 4, "/devices");
    ASSERT_TRUE(devices.exchange.answered()) << child.output();
    EXPECT_EQ(devices.exchange.status, 200);
    EXPECT_NE(devices.exchange.body.find("Headset Microphone"), std::string::npos) << "the usual answer";
    EXPECT_GE(devices.took, milliseconds(600));
    const TimedExchange health = timedGet(kPort + 4, "/health");
    ASSERT_TRUE(health.exchange.answered());
    EXPECT_LT(health.took, milliseconds(600));
}

TEST(SimDriverProgram, UnresponsiveTakesConnectionsAndNeverAnswers) {
    const TempDir temp{"tessun-simproc"};
    SimDriverProgram child(kPort + 5, {L"--unresponsive"}, temp.path() / "out.txt");
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(waitUntil([&] { return child.output().find("listening on") != std::string::npos; },
                          std::chrono::seconds(20)))
        << child.output();

    const TimedExchange health = timedGet(kPort + 5, "/health");
    EXPECT_FALSE(health.exchange.answered());
    EXPECT_NE(health.exchange.outcome, steamvr::Exchange::Outcome::Refused) << "the connection was taken";
    EXPECT_GE(health.took, milliseconds(1500)) << "the read timeout passed without a byte";
    auto api = steamvr::createDriverApi("127.0.0.1", kPort + 5, kPort + 5);
    EXPECT_EQ(api->connect(), ConnectResult::Timeout);
    child.process().kill(); // it does not answer a shutdown request either
}

TEST(SimDriverProgram, TestControlsOverHttp) {
    const TempDir temp{"tessun-simproc"};
    const std::filesystem::path& dir = temp.path();
    SimDriverProgram child(kPort + 3, {}, dir / "out.txt");
    ASSERT_TRUE(child.started());
    auto api = steamvr::createDriverApi("127.0.0.1", kPort + 3, kPort + 3);
    ASSERT_TRUE(connects(*api)) << child.output();

    httplib::Client control("127.0.0.1", kPort + 3);
    const auto post = [&control](const char* path, const nlohmann::json& body) {
        const auto result = control.Post(path, body.dump(), "application/json");
        return result ? result->status : -1;
    };

    // A forced status for one request, then the normal answer again.
    EXPECT_EQ(post("/sim/fault", {{"method", "POST"}, {"path", "/button"}, {"status", 503}, {"count", 1}}),
              200);
    EXPECT_FALSE(api->tap());
    EXPECT_EQ(api->getLastError(), "Server returned status 503");
    EXPECT_TRUE(api->tap());

    // Health flags.
    EXPECT_EQ(post("/sim/health", {{"driver_audio_enabled", false}, {"driver_detection_active", true}}), 200);
    const auto health = readWithRetry([&] { return api->getHealth(); });
    ASSERT_TRUE(health);
    EXPECT_FALSE(health->driverAudioEnabled);
    EXPECT_TRUE(health->driverDetectionActive);
    EXPECT_EQ(api->startTraining().error, std::optional<std::string>("audio_disabled"));

    // A closed connection and a delay.
    EXPECT_EQ(post("/sim/fault", {{"method", "GET"}, {"path", "/state"}, {"close", true}}), 200);
    EXPECT_FALSE(api->getState());
    EXPECT_TRUE(api->isConnected()) << "only a health read without an answer lets the driver go";
    EXPECT_EQ(post("/sim/faults/clear", nlohmann::json::object()), 200);
    EXPECT_EQ(post("/sim/fault", {{"method", "GET"}, {"path", "/devices"}, {"delay_ms", 800}}), 200);
    EXPECT_FALSE(api->getDevices());
    EXPECT_EQ(api->getLastError(), "GET /devices failed");

    const auto recorded = control.Get("/sim/requests");
    ASSERT_TRUE(recorded);
    const auto document = nlohmann::json::parse(recorded->body);
    EXPECT_EQ(document["taps"], 1);
    EXPECT_FALSE(document["requests"].empty());

    EXPECT_EQ(post("/sim/shutdown", nlohmann::json::object()), 200);
    EXPECT_EQ(child.process().waitForExit(milliseconds(10000)), std::optional<DWORD>(0));

    // One log line per request, the dropped one included.
    const std::string output = child.output();
    std::size_t stateLines = 0;
    for (auto at = output.find("GET /state -> "); at != std::string::npos;
         at = output.find("GET /state -> ", at + 1)) {
        ++stateLines;
    }
    EXPECT_EQ(stateLines, 1u) << output;
    EXPECT_NE(output.find("GET /state -> connection dropped"), std::string::npos) << output;
}

} // namespace
} // namespace tessun::test
