// The simulated driver's behaviour as the driver client sees it: training
// states, refusals, settings validation and its own port choice.
#include "tests/driver/DriverTestSupport.h"
#include "tests/support/TempDir.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "core/AppConfig.h"
#include "core/ConfigManager.h"
#include "steamvr/DriverApi.h"
#include "steamvr/DriverSettings.h"

namespace tessun::test {
namespace {

using std::chrono::milliseconds;
using steamvr::ConnectResult;
using steamvr::RequestStatus;

class SimDriverTraining : public ::testing::Test {
protected:
    void start(sim::SimDriverOptions options = {}) {
        if (options.profileDirectory.empty()) {
            options.trainingFile = dir / "profile.bin";
        } else {
            options.profileDirectory = dir;
        }
        if (options.collectDuration == sim::SimDriverOptions{}.collectDuration) {
            options.collectDuration = milliseconds(150);
        }
        options.computeDuration = milliseconds(30);
        options.trainingTarget = 20;
        driver = startSimDriver(kFirstPort, options);
        api = steamvr::createDriverApi("127.0.0.1", kFirstPort, kLastPort);
        ASSERT_TRUE(connectWithRetry(*api));
    }

    // Polls the progress until it reaches `state` or 5 s pass.
    std::optional<steamvr::TrainingProgress> waitForState(const std::string& state) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        std::optional<steamvr::TrainingProgress> progress;
        while (std::chrono::steady_clock::now() < deadline) {
            progress = api->getTrainingProgress();
            if (progress && progress->state == state) {
                return progress;
            }
            std::this_thread::sleep_for(milliseconds(20));
        }
        ADD_FAILURE() << "never reached " << state << ", last state "
                      << (progress ? progress->state : std::string("(none)"));
        return std::nullopt;
    }

    TempDir temp{"tessun-sim"};
    const std::filesystem::path dir = temp.path();
    std::unique_ptr<sim::SimDriver> driver;
    std::unique_ptr<steamvr::IDriverApi> api;
};

TEST_F(SimDriverTraining, RefusesWhatDoesNotFitARunningTraining) {
    sim::SimDriverOptions options;
    options.collectDuration = std::chrono::seconds(60); // stays collecting
    start(options);
    EXPECT_EQ(api->startTraining().status, RequestStatus::Ok);
    const auto health = readWithRetry([&] { return api->getHealth(); });
    ASSERT_TRUE(health);
    EXPECT_TRUE(health->driverTrainingActive);
    EXPECT_EQ(readWithRetry([&] { return api->getState(); })->detectionState, "training");
    EXPECT_EQ(readWithRetry([&] { return api->getTrainingProgress(); })->state, "collecting");

    const auto second = api->startTraining();
    EXPECT_EQ(second.status, RequestStatus::Conflict);
    EXPECT_TRUE(second.error.has_value());
    EXPECT_EQ(api->finalizeTraining(true, std::nullopt, std::nullopt).status,
              RequestStatus::Conflict); // nothing to save yet
    EXPECT_EQ(api->recomputeThresholds(0.5f).status, RequestStatus::Conflict);

    EXPECT_EQ(api->cancelTraining().status, RequestStatus::Ok);
    EXPECT_EQ(readWithRetry([&] { return api->getTrainingProgress(); })->state, "cancelled");
    EXPECT_FALSE(readWithRetry([&] { return api->getHealth(); })->driverTrainingActive);
    EXPECT_EQ(api->cancelTraining().status, RequestStatus::Failed); // nothing left to cancel
    EXPECT_FALSE(std::filesystem::exists(dir / "profile.bin"));
}

TEST_F(SimDriverTraining, ReadyPreviewCanBeRecomputedWithinRange) {
    start();
    ASSERT_EQ(api->startTraining().status, RequestStatus::Ok);
    const auto ready = waitForState("ready");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->samplesCollected, 20u);
    EXPECT_EQ(ready->target, 20u);
    ASSERT_TRUE(ready->thresholdsPreview);
    EXPECT_FLOAT_EQ(ready->thresholdsPreview->sensitivity, 0.7f);
    EXPECT_GT(ready->thresholdsPreview->energyThreshold, 0.0f);
    EXPECT_EQ(ready->thresholdsPreview->spectralProfileSummary.size, 1025u);
    EXPECT_GT(ready->thresholdsPreview->spectralProfileSummary.mean, 0.0f);

    EXPECT_EQ(api->recomputeThresholds(1.5f).status, RequestStatus::ValidationRejected);
    EXPECT_EQ(api->recomputeThresholds(-0.1f).status, RequestStatus::ValidationRejected);
    EXPECT_EQ(api->recomputeThresholds(0.3f).status, RequestStatus::Ok);
    EXPECT_FLOAT_EQ(readWithRetry([&] { return api->getTrainingProgress(); })->thresholdsPreview->sensitivity,
                    0.3f);
    EXPECT_EQ(api->finalizeTraining(true, 2.0f, std::nullopt).status, RequestStatus::ValidationRejected);
    EXPECT_EQ(readWithRetry([&] { return api->getTrainingProgress(); })->state, "ready");
    EXPECT_FALSE(std::filesystem::exists(dir / "profile.bin"));
}

TEST_F(SimDriverTraining, ConfirmedTrainingIsWrittenBeforeItIsFinalized) {
    start();
    ASSERT_EQ(api->startTraining().status, RequestStatus::Ok);
    ASSERT_TRUE(waitForState("ready"));
    EXPECT_FALSE(std::filesystem::exists(dir / "profile.bin"));
    EXPECT_EQ(api->finalizeTraining(true, 0.6f, std::nullopt).status, RequestStatus::Ok);
    EXPECT_EQ(readWithRetry([&] { return api->getTrainingProgress(); })->state, "finalized");
    EXPECT_EQ(std::filesystem::file_size(dir / "profile.bin"), 56u + 4u * 1025u);
    EXPECT_FLOAT_EQ(readWithRetry([&] { return api->getSettings(); })->detection.sensitivity, 0.6f);

    // A new training may start after a finished one.
    EXPECT_EQ(api->startTraining().status, RequestStatus::Ok);
}

// Without a training file the driver writes the settings' data file where the
// program's configuration store looks for it, whatever letters its name has.
TEST_F(SimDriverTraining, WithoutATrainingFileWritesTheSettingsDataFileWhereTheProgramReadsIt) {
    sim::SimDriverOptions options;
    options.profileDirectory = "set by the fixture";
    start(options);
    for (const char* name : {"custom_profile.bin", "pr\u00f3fil \u6d4b\u8bd5.bin"}) {
        SCOPED_TRACE(name);
        core::ConfigManagerImpl program(dir);
        program.config().training.dataFile = name;
        ASSERT_EQ(api->putSettings(program.config()).status, RequestStatus::Ok);
        ASSERT_EQ(api->startTraining().status, RequestStatus::Ok);
        ASSERT_TRUE(waitForState("ready"));
        EXPECT_EQ(api->finalizeTraining(true, std::nullopt, std::nullopt).status, RequestStatus::Ok);
        EXPECT_EQ(TempDir::entriesOf(dir),
                  std::vector<std::wstring>{program.trainingDataPath().filename().wstring()});
        std::filesystem::remove(program.trainingDataPath());
    }
}

TEST_F(SimDriverTraining, DeclinedFinalizeDiscardsThePreview) {
    start();
    ASSERT_EQ(api->startTraining().status, RequestStatus::Ok);
    ASSERT_TRUE(waitForState("ready"));
    EXPECT_EQ(api->finalizeTraining(false, std::nullopt, std::nullopt).status, RequestStatus::Ok);
    EXPECT_EQ(readWithRetry([&] { return api->getTrainingProgress(); })->state, "cancelled");
    EXPECT_FALSE(std::filesystem::exists(dir / "profile.bin"));
}

// Told to lose progress answers after a finalize, the driver closes the
// connection of exactly that many progress requests once a training is
// confirmed, and answers again afterwards.
TEST_F(SimDriverTraining, LosesProgressAnswersAfterAConfirmedFinalize) {
    sim::SimDriverOptions options;
    options.progressDropsAfterFinalize = 2;
    start(options);
    ASSERT_EQ(api->startTraining().status, RequestStatus::Ok);
    ASSERT_TRUE(waitForState("ready")) << "answered before the finalize";
    ASSERT_EQ(api->finalizeTraining(true, std::nullopt, std::nullopt).status, RequestStatus::Ok);
    for (int lost = 1; lost <= 2; ++lost) {
        httplib::Client client("127.0.0.1", kFirstPort);
        const httplib::Result answer = client.Get("/training/progress");
        EXPECT_FALSE(answer) << "answer " << lost << " closed without one, status "
                             << (answer ? answer->status : 0);
    }
    const auto progress = api->getTrainingProgress();
    ASSERT_TRUE(progress);
    EXPECT_EQ(progress->state, "finalized");
}

TEST_F(SimDriverTraining, SilentMicrophoneTimesOut) {
    sim::SimDriverOptions options;
    options.microphoneSilent = true;
    options.noSampleTimeout = milliseconds(200);
    start(options);
    ASSERT_EQ(api->startTraining().status, RequestStatus::Ok);
    const auto ended = waitForState("cancelled");
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->samplesCollected, 0u);
    EXPECT_EQ(ended->lastError, std::optional<std::string>("training_timed_out_no_samples"));
    EXPECT_EQ(readWithRetry([&] { return api->getState(); })->lastError,
              std::optional<std::string>("training_timed_out_no_samples"));

    EXPECT_TRUE(api->clearError());
    EXPECT_FALSE(readWithRetry([&] { return api->getState(); })->lastError);
}

TEST_F(SimDriverTraining, DisabledAudioRefusesToTrain) {
    sim::SimDriverOptions options;
    options.audioEnabled = false;
    start(options);
    const auto result = api->startTraining();
    EXPECT_EQ(result.status, RequestStatus::Failed);
    EXPECT_EQ(result.error, std::optional<std::string>("audio_disabled"));
    EXPECT_FALSE(readWithRetry([&] { return api->getHealth(); })->driverAudioEnabled);
    EXPECT_EQ(readWithRetry([&] { return api->getState(); })->audioDeviceState, "disabled");
}

TEST_F(SimDriverTraining, SettingsAreValidatedAndKept) {
    start();
    const struct {
        const char* field;
        std::function<void(core::AppConfig&)> change;
    } rejected[] = {
        {"detection.minDurationMs", [](core::AppConfig& c) { c.detection.minDurationMs = 50; }},
        {"detection.cooldownMs", [](core::AppConfig& c) { c.detection.cooldownMs = 2001; }},
        {"detection.fftSize", [](core::AppConfig& c) { c.detection.fftSize = 1000; }},
        {"detection.sensitivity", [](core::AppConfig& c) { c.detection.sensitivity = 1.5f; }},
        {"audio.bufferSizeMs", [](core::AppConfig& c) { c.audio.bufferSizeMs = 4; }},
        {"audio.deviceId", [](core::AppConfig& c) { c.audio.deviceId = L"no such device"; }},
        {"training.dataFile", [](core::AppConfig& c) { c.training.dataFile.clear(); }},
        {"training.dataFile", [](core::AppConfig& c) { c.training.dataFile = "..\\evil.bin"; }},
        {"training.dataFile", [](core::AppConfig& c) { c.training.dataFile = "C:/evil.bin"; }},
    };
    for (const auto& c : rejected) {
        SCOPED_TRACE(c.field);
        core::AppConfig config;
        c.change(config);
        const auto result = api->putSettings(config);
        EXPECT_EQ(result.status, RequestStatus::ValidationRejected);
        EXPECT_EQ(result.field, std::optional<std::string>(c.field));
        EXPECT_TRUE(result.reason.has_value());
    }
    EXPECT_EQ(readWithRetry([&] { return api->getSettings(); })->detection.minDurationMs, 300);

    const auto devices = readWithRetry([&] { return api->getDevices(); });
    ASSERT_TRUE(devices && devices->size() > 1);
    core::AppConfig config;
    config.detection.minDurationMs = 450;
    config.steamvr.customActionBinding = "/actions/main/in/tap";
    config.audio.deviceId = std::wstring((*devices)[1].id.begin(), (*devices)[1].id.end());
    EXPECT_EQ(api->putSettings(config).status, RequestStatus::Ok);
    const auto stored = readWithRetry([&] { return api->getSettings(); });
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->detection.minDurationMs, 450);
    EXPECT_EQ(stored->steamvr.customActionBinding, "/actions/main/in/tap");
    EXPECT_EQ(stored->audio.deviceId, config.audio.deviceId);
    EXPECT_EQ(readWithRetry([&] { return api->getState(); })->audioDeviceId, (*devices)[1].id);
    EXPECT_EQ(driver->settingsDocument()["audio"]["deviceId"], (*devices)[1].id);
}

// A driver that has saved settings of its own: what it is given over its
// defaults, taken as a settings write takes it.
TEST(SimDriverSettings, StartsWithTheSettingsItIsGiven) {
    sim::SimDriverOptions options;
    options.port = kFirstPort;
    options.settings = nlohmann::json::parse(
        R"({"detection": {"minDurationMs": 550, "unknown": 1}, "shownTrayNotification": true, "other": 5})");
    sim::SimDriver driver(options);
    ASSERT_TRUE(driver.start());

    nlohmann::json expected = steamvr::settingsToJson(core::AppConfig{});
    expected["detection"]["minDurationMs"] = 550;
    expected["shownTrayNotification"] = true;
    EXPECT_EQ(driver.settingsDocument(), expected);
}

TEST(SimDriverPorts, TakesTheFirstFreePortOfItsRange) {
    SilentPort taken(kFirstPort);
    sim::SimDriverOptions options;
    options.portMin = kFirstPort;
    options.portMax = kFirstPort + 2;
    sim::SimDriver driver(options);
    ASSERT_TRUE(driver.start());
    EXPECT_EQ(driver.port(), kFirstPort + 1);

    sim::SimDriverOptions sameFixedPort;
    sameFixedPort.port = kFirstPort + 1;
    sim::SimDriver second(sameFixedPort);
    EXPECT_FALSE(second.start());
}

// Longer than any answer the tests hold back.
constexpr steamvr::RequestTimeouts kPatient{milliseconds(2000), milliseconds(3000)};

TEST(SimDriverFaults, ADelayWithoutAMethodHoldsBackEveryMethodOfItsPathOnly) {
    auto driver = startSimDriver(kFirstPort);
    sim::ForcedReply delay;
    delay.path = "/settings";
    delay.delay = milliseconds(600);
    driver->forceReply(delay);

    for (const auto method : {steamvr::Method::Get, steamvr::Method::Put}) {
        const TimedExchange settings = timedRequest(kFirstPort, method, "/settings", kPatient);
        ASSERT_TRUE(settings.exchange.answered());
        EXPECT_NE(settings.exchange.status, 0);
        EXPECT_GE(settings.took, milliseconds(600)) << "held back, then answered as usual";
    }
    const TimedExchange health = timedRequest(kFirstPort, steamvr::Method::Get, "/health", kPatient);
    ASSERT_TRUE(health.exchange.answered());
    EXPECT_EQ(health.exchange.status, 200);
    EXPECT_LT(health.took, milliseconds(600)) << "another path is not held back";
}

// A driver that hangs: its port takes the connection, and nothing comes back.
TEST(SimDriverUnresponsive, TakesConnectionsButNeverAnswers) {
    sim::SimDriverOptions options;
    options.port = kFirstPort;
    options.unresponsive = true;
    sim::SimDriver driver(options);
    ASSERT_TRUE(driver.start());
    EXPECT_EQ(driver.port(), kFirstPort);

    const TimedExchange health = timedRequest(kFirstPort, steamvr::Method::Get, "/health", kPatient);
    EXPECT_FALSE(health.exchange.answered());
    EXPECT_NE(health.exchange.outcome, steamvr::Exchange::Outcome::Refused) << "the connection was taken";
    EXPECT_NE(health.exchange.outcome, steamvr::Exchange::Outcome::ConnectTimeout);
    EXPECT_GE(health.took, milliseconds(2500)) << "the whole read timeout passed without a byte";
    EXPECT_FALSE(timedRequest(kFirstPort, steamvr::Method::Get, "/sim/ping", kPatient).exchange.answered())
        << "its test controls do not answer either";

    auto api = steamvr::createDriverApi("127.0.0.1", kFirstPort, kFirstPort);
    EXPECT_EQ(api->connect(), ConnectResult::Timeout);

    driver.stop();
    driver.wait(); // returns once stopped
    EXPECT_EQ(timedRequest(kFirstPort, steamvr::Method::Get, "/health", kPatient).exchange.outcome,
              steamvr::Exchange::Outcome::Refused)
        << "the port is closed";
}

TEST(SimDriverRecording, RecordsEveryTapInItsRequestLog) {
    const TempDir temp{"tessun-sim"};
    const std::filesystem::path& dir = temp.path();
    sim::SimDriverOptions options;
    options.requestLogFile = dir / "requests.jsonl";
    auto driver = startSimDriver(kFirstPort, options);
    auto api = steamvr::createDriverApi("127.0.0.1", kFirstPort, kFirstPort);
    ASSERT_TRUE(connectWithRetry(*api));
    EXPECT_TRUE(api->tap());
    EXPECT_TRUE(api->tap());
    driver->stop();

    std::ifstream log(dir / "requests.jsonl");
    std::vector<nlohmann::json> lines;
    for (std::string line; std::getline(log, line);) {
        lines.push_back(nlohmann::json::parse(line));
    }
    ASSERT_GE(lines.size(), 3u); // the probe and two taps
    EXPECT_EQ(lines.front()["path"], "/health");
    for (std::size_t i = lines.size() - 2; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i]["method"], "POST");
        EXPECT_EQ(lines[i]["path"], "/button");
        EXPECT_EQ(lines[i]["body"], R"({"kind":"tap"})");
    }
    EXPECT_EQ(driver->tapCount(), 2u);
}

TEST(SimDriverRecording, KeepsOnlyTheMostRecentRequestsButCountsEveryTap) {
    sim::SimDriverOptions options;
    options.keptRequests = 3;
    auto driver = startSimDriver(kFirstPort, options);
    auto api = steamvr::createDriverApi("127.0.0.1", kFirstPort, kFirstPort);
    ASSERT_TRUE(connectWithRetry(*api));
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(api->tap());
    }
    const auto requests = driver->receivedRequests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.path, "/button");
    }
    EXPECT_EQ(driver->tapCount(), 4u);
}

} // namespace
} // namespace tessun::test
