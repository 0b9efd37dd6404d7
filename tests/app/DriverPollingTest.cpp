// The main loop's driver poll against the simulated driver, on the harness
// clock: the indicator flags, the periods, slow mode and the following of a
// training.
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sim/ports/DroppingPorts.h"
#include "tests/app/AppTestSupport.h"
#include "tests/driver/DriverTestSupport.h"
#include "tests/support/LogCapture.h"

namespace tessun::apptest {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::size_t reads(const AppHarness& h, const std::string& path) {
    return test::countRequests(*h.driver, "GET", path);
}

std::string progressBody(const std::string& state, std::optional<std::string> lastError = std::nullopt) {
    return json{{"state", state},
                {"samples_collected", 42},
                {"target", 100},
                {"last_error", lastError ? json(*lastError) : json(nullptr)}}
        .dump();
}

std::string healthBody(bool trainingActive) {
    return json{{"driver_detection_active", false},
                {"driver_training_active", trainingActive},
                {"driver_audio_enabled", true}}
        .dump();
}

void setIndicators(apps::TessunApp& app, bool value) {
    app.driverLoaded = value;
    app.steamvrRunning = value;
    app.driverAudioEnabled = value;
    app.driverTrainingActive = value;
}

// ---------------------------------------------------------------- health and indicators

// The main thread never probes: the first call starts a probe on a thread of
// its own and shows the driver as not loaded until a probe has found it; the
// health step after the probe reads everything.
TEST(DriverPolling, TheFirstCallStartsAProbeAndTheNextHealthStepReadsEverything) {
    AppHarness h;
    h.driver->setLastError(std::string("mic_unplugged"));
    ASSERT_TRUE(h.initialize());
    h.poll();
    EXPECT_TRUE(h.app.connectFuture.valid()) << "a probe was started";
    EXPECT_FALSE(h.app.driverLoaded) << "no probe had finished";
    h.finishProbe();
    EXPECT_EQ(reads(h, "/state"), 0u);
    // The probe's 100 ms timeouts can be missed on a busy machine: the next
    // health step a second later starts another.
    for (int attempt = 0; attempt < 5 && !h.app.driverLoaded; ++attempt) {
        h.clock.advance(1000ms);
        h.poll();
        h.finishProbe();
    }

    EXPECT_TRUE(h.app.driverClient->isConnected()) << "the probe connected";
    EXPECT_TRUE(h.app.driverLoaded);
    EXPECT_TRUE(h.app.steamvrRunning);
    EXPECT_TRUE(h.app.driverAudioEnabled);
    EXPECT_FALSE(h.app.driverTrainingActive);
    EXPECT_EQ(reads(h, "/state"), 1u);
    EXPECT_EQ(reads(h, "/telemetry/level"), 1u);
    EXPECT_EQ(reads(h, "/training/progress"), 0u);
    {
        std::lock_guard<std::mutex> lock(h.app.statusMutex);
        EXPECT_EQ(h.app.detectionState, "idle");
        EXPECT_EQ(h.app.lastError, std::optional<std::string>("mic_unplugged"));
        EXPECT_EQ(h.app.audioDeviceState, "ok");
    }
    EXPECT_GT(h.app.driverLevelDb, -60.0f);
    EXPECT_GT(h.app.driverLevel, 0.0f);
}

TEST(DriverPolling, WithoutADriverClientNothingHappens) {
    apps::TessunApp app;
    app.pollDriverHealth();
    EXPECT_FALSE(app.driverLoaded);
    EXPECT_EQ(app.lastHealthCheck, std::chrono::steady_clock::time_point{});
}

enum class Reached { Driver, Nothing, SilentPort };

struct IndicatorCase {
    const char* name;
    Reached reached;
    bool before;       // all four flags before the call
    bool loaded;       // driverLoaded and steamvrRunning after it
    bool healthFlags;  // driverAudioEnabled and driverTrainingActive after it
    bool statusCopied; // the state read ran
};

TEST(DriverPolling, IndicatorsFollowTheConnectStatus) {
    const IndicatorCase cases[] = {
        {"Connected: from the health answer", Reached::Driver, true, true, false, true},
        {"NotFound: all cleared", Reached::Nothing, true, false, false, false},
        {"a single Timeout: all kept", Reached::SilentPort, true, true, true, false},
    };
    for (const IndicatorCase& c : cases) {
        SCOPED_TRACE(c.name);
        AppHarnessOptions options;
        options.driver->audioEnabled = false;
        if (c.reached != Reached::Driver) {
            options.driver.reset();
        }
        AppHarness h(options);
        std::unique_ptr<test::SilentPort> silent;
        if (c.reached == Reached::SilentPort) {
            silent = std::make_unique<test::SilentPort>(kFirstPort);
        }
        ASSERT_TRUE(h.initialize());
        setIndicators(h.app, c.before);
        h.app.detectionState = "detecting";
        if (c.reached == Reached::Driver) {
            ASSERT_TRUE(test::connectWithRetry(*h.app.driverClient));
        } else {
            // Not connected: the status comes from a probe that has finished.
            h.poll();
            EXPECT_TRUE(h.app.driverLoaded) << "kept while no probe has finished";
            EXPECT_TRUE(h.app.driverAudioEnabled);
            h.finishProbe();
            h.clock.advance(1000ms);
        }

        h.poll();
        EXPECT_EQ(h.app.driverLoaded, c.loaded);
        EXPECT_EQ(h.app.steamvrRunning, c.loaded);
        EXPECT_EQ(h.app.driverAudioEnabled, c.healthFlags);
        EXPECT_EQ(h.app.driverTrainingActive, c.healthFlags);
        EXPECT_EQ(h.app.detectionState, c.statusCopied ? "idle" : "detecting")
            << "the last state stays while the driver is not read";
    }
}

// The driver's port stops answering as the driver: its next health answer is
// lost (the client lets the driver go), and from then on it answers 404, which
// a probe reports as Timeout.
void answerAsSomethingElse(sim::SimDriver& driver) {
    driver.clearForcedReplies();
    driver.forceReply(test::droppedConnection("GET", "/health", 1));
    driver.forceReply(test::forcedStatus("GET", "/health", 404));
}

// Health steps a second apart, each with the probe it starts run to its end.
void healthStepsFor(AppHarness& h, int seconds) {
    for (int second = 0; second < seconds; ++second) {
        h.clock.advance(1000ms);
        h.poll();
        h.finishProbe();
    }
}

// A port that answers without being the driver keeps the indicators for a
// short while only: once Timeout results have lasted 5 s with no Connected
// between them, the driver counts as gone.
TEST(DriverPolling, TimeoutsLasting5sClearTheIndicators) {
    AppHarness h;
    ASSERT_TRUE(h.initialize());
    ASSERT_TRUE(test::connectWithRetry(*h.app.driverClient));
    h.poll();
    ASSERT_TRUE(h.app.driverLoaded);
    ASSERT_TRUE(h.app.driverAudioEnabled);

    answerAsSomethingElse(*h.driver);
    healthStepsFor(h, 1); // the client still counted as connected: its health read fails
    ASSERT_FALSE(h.app.driverClient->isConnected());
    ASSERT_TRUE(h.app.driverLoaded);

    for (int second = 0; second < 5; ++second) {
        healthStepsFor(h, 1);
        EXPECT_TRUE(h.app.driverLoaded) << second << " s into the timeouts";
        EXPECT_TRUE(h.app.steamvrRunning);
        EXPECT_TRUE(h.app.driverAudioEnabled);
    }
    healthStepsFor(h, 1);
    EXPECT_FALSE(h.app.driverLoaded) << "5 s of timeouts";
    EXPECT_FALSE(h.app.steamvrRunning);
    EXPECT_FALSE(h.app.driverAudioEnabled);
    EXPECT_FALSE(h.app.driverTrainingActive);
}

TEST(DriverPolling, AConnectedResultStartsTheTimeoutRunAfresh) {
    AppHarness h;
    ASSERT_TRUE(h.initialize());
    ASSERT_TRUE(test::connectWithRetry(*h.app.driverClient));
    h.poll();
    ASSERT_TRUE(h.app.driverLoaded);

    answerAsSomethingElse(*h.driver);
    healthStepsFor(h, 1); // the failed health read of the still-connected client
    healthStepsFor(h, 4); // Timeout at 0 to 3 s
    ASSERT_TRUE(h.app.driverLoaded);

    h.driver->clearForcedReplies();
    ASSERT_TRUE(test::connectWithRetry(*h.app.driverClient));
    healthStepsFor(h, 1); // Connected

    answerAsSomethingElse(*h.driver);
    healthStepsFor(h, 1);
    healthStepsFor(h, 5); // Timeout at 0 to 4 s of the new run
    EXPECT_TRUE(h.app.driverLoaded) << "the run began again after the Connected";
    healthStepsFor(h, 1);
    EXPECT_FALSE(h.app.driverLoaded);
}

// Every port of the range drops connection attempts, as Windows' ports
// without a listener do, so that a probe takes its connection timeouts on
// each: the health step returns while its probe still runs, starts no second
// one meanwhile, and takes the probe's NotFound once it has finished. With
// the driver behind three such ports, the probe finds it.
TEST(DriverPolling, TheHealthStepNeverWaitsForItsProbe) {
    const struct {
        const char* name;
        int droppingPorts; // from kFirstPort
        bool found;
    } cases[] = {
        {"no driver", kLastPort - kFirstPort + 1, false},
        {"the driver behind three ports", 3, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppHarnessOptions options;
        options.driver.reset();
        AppHarness h(options);
        sim::DroppingPorts dropping;
        std::string error;
        ASSERT_TRUE(dropping.open("127.0.0.1", kFirstPort, kFirstPort + c.droppingPorts - 1, &error))
            << error;
        if (c.found) {
            h.driver = test::startSimDriver(kFirstPort + c.droppingPorts);
        }
        test::LogCapture logs;
        ASSERT_TRUE(h.initialize());
        setIndicators(h.app, true);

        h.poll();
        ASSERT_TRUE(h.app.connectFuture.valid()) << "no probe was started";
        EXPECT_EQ(h.app.connectFuture.wait_for(0s), std::future_status::timeout)
            << "the probe still runs: the call did not wait for it";
        h.clock.advance(1000ms);
        h.poll();
        EXPECT_TRUE(h.app.driverLoaded) << "kept while no probe has finished";
        h.finishProbe();
        EXPECT_EQ(
            logs.countStartingWith(common::LogLevel::Debug, "Trying port " + std::to_string(kFirstPort)), 1u)
            << "one probe at a time";

        // The next health step takes the probe's result; on a busy machine the
        // probe may have missed the driver's 100 ms and another one follows.
        healthStepsFor(h, 1);
        for (int attempt = 0; attempt < 5 && h.app.driverLoaded != c.found; ++attempt) {
            healthStepsFor(h, 1);
        }
        EXPECT_EQ(h.app.driverLoaded, c.found);
        EXPECT_EQ(h.app.driverAudioEnabled, c.found);
        EXPECT_EQ(h.app.driverClient->isConnected(), c.found);
        if (c.found) {
            EXPECT_EQ(h.app.driverClient->getPort(), kFirstPort + c.droppingPorts);
            EXPECT_GE(reads(h, "/state"), 1u);
        }
    }
}

// Every read is made on the reading thread: a pass hands it over and returns
// before the driver has answered (here within the read's timeouts, slowly
// enough that a pass waiting for it would have its answer), and a later pass
// takes the answer.
TEST(DriverPolling, APassNeverWaitsForTheDriversAnswers) {
    const struct {
        const char* path;
        std::function<bool(apps::TessunApp&)> answered;
    } cases[] = {
        {"/health", [](apps::TessunApp& app) { return app.driverTrainingActive.load(); }},
        {"/state",
         [](apps::TessunApp& app) {
             std::lock_guard<std::mutex> lock(app.statusMutex);
             return app.lastError == std::optional<std::string>("mic_unplugged");
         }},
        {"/telemetry/level", [](apps::TessunApp& app) { return app.driverLevel > 0.0f; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        AppHarness h;
        ASSERT_TRUE(h.initialize());
        ASSERT_TRUE(test::connectWithRetry(*h.app.driverClient));
        h.app.driverLoaded = true;
        h.app.steamvrRunning = true;
        h.driver->setLastError(std::string("mic_unplugged"));
        sim::ForcedReply slow; // the driver's own answer, late
        slow.method = "GET";
        slow.path = c.path;
        if (slow.path == "/health") {
            slow.status = 200;
            slow.body = healthBody(true);
        }
        slow.delay = 150ms; // within the read's 250 ms timeouts
        h.driver->forceReply(slow);

        h.app.pollDriverHealth();
        EXPECT_FALSE(c.answered(h.app)) << "the pass returned before the answer came";
        h.app.waitForDriverReads();
        EXPECT_GE(reads(h, c.path), 1u);
        EXPECT_FALSE(c.answered(h.app)) << "answers are taken by the main thread's passes only";
        h.app.pollDriverHealth();
        EXPECT_TRUE(c.answered(h.app)) << "the next pass took the answer";
        EXPECT_TRUE(h.app.driverClient->isConnected());
    }
}

// ---------------------------------------------------------------- periods

struct PeriodStep {
    int atMs;                         // since the first call
    std::size_t health, state, level; // reads so far
};

TEST(DriverPolling, EachReadRunsWhenItsPeriodHasPassed) {
    const std::vector<PeriodStep> shown = {
        {0, 1, 1, 1},   {199, 1, 1, 1}, {200, 1, 1, 2},  {499, 1, 1, 3},
        {500, 1, 2, 3}, {999, 1, 2, 4}, {1000, 2, 3, 4}, {1000, 2, 3, 4},
    };
    const std::vector<PeriodStep> slow = {
        {0, 1, 1, 1},    {500, 1, 1, 1},  {1000, 2, 1, 1}, {1999, 2, 1, 1},
        {2000, 3, 2, 2}, {3999, 4, 2, 2}, {4000, 4, 3, 3},
    };
    for (const bool hidden : {false, true}) {
        SCOPED_TRACE(hidden ? "hidden" : "shown");
        AppHarness h;
        ASSERT_TRUE(h.initialize());
        ASSERT_TRUE(test::connectWithRetry(*h.app.driverClient));
        const std::size_t probes = reads(h, "/health");
        h.app.hidden = hidden;
        const auto start = h.clock.now();
        for (const PeriodStep& step : hidden ? slow : shown) {
            SCOPED_TRACE(step.atMs);
            h.clock.advance(start + std::chrono::milliseconds(step.atMs) - h.clock.now());
            h.poll();
            EXPECT_EQ(reads(h, "/health") - probes, step.health) << "a connected client is not probed";
            EXPECT_EQ(reads(h, "/state"), step.state);
            EXPECT_EQ(reads(h, "/telemetry/level"), step.level);
        }
    }
}

TEST(DriverPolling, AMinimisedWindowPollsSlowly) {
    AppHarness h;
    ASSERT_TRUE(h.initialize());
    ASSERT_TRUE(test::connectWithRetry(*h.app.driverClient));
    h.app.hwnd = CreateWindowExW(0, L"STATIC", L"tessun-test", WS_OVERLAPPEDWINDOW, 0, 0, 200, 200, nullptr,
                                 nullptr, GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(h.app.hwnd, nullptr);
    ShowWindow(h.app.hwnd, SW_SHOWMINNOACTIVE);
    ASSERT_TRUE(IsIconic(h.app.hwnd));
    h.poll();
    h.clock.advance(500ms);
    h.poll();
    EXPECT_EQ(reads(h, "/state"), 1u) << "2000 ms while minimised";
    EXPECT_EQ(reads(h, "/telemetry/level"), 1u);

    ShowWindow(h.app.hwnd, SW_RESTORE);
    ASSERT_FALSE(IsIconic(h.app.hwnd));
    h.poll();
    EXPECT_EQ(reads(h, "/state"), 2u);
    EXPECT_EQ(reads(h, "/telemetry/level"), 2u);
    DestroyWindow(h.app.hwnd);
    h.app.hwnd = nullptr;
}

// ---------------------------------------------------------------- failing reads

// Moves the harness clock in 100 ms passes over `span` and returns when
// (since `start`) a request to `path` reached the driver.
std::vector<int> readTimes(AppHarness& h, const std::string& path, std::chrono::milliseconds span) {
    std::vector<int> times;
    const auto start = h.clock.now();
    std::size_t seen = reads(h, path);
    for (auto at = 0ms; at < span; at += 100ms) {
        h.clock.advance(start + at - h.clock.now());
        h.poll();
        for (const std::size_t now = reads(h, path); seen < now; ++seen) {
            times.push_back(static_cast<int>(at.count()));
        }
    }
    return times;
}

// A read that keeps failing is tried again 1 s, 2 s, 4 s and then every 8 s
// after the attempt before, while the other reads keep their periods; once it
// answers again it is back at its own period.
TEST(DriverPolling, AFailingReadBacksOffWhileTheOthersKeepTheirPeriods) {
    const struct {
        const char* path;
        int ownPeriodMs;
        const char* other; // a read that keeps its period meanwhile
        int otherPeriodMs;
    } cases[] = {
        {"/telemetry/level", 200, "/state", 500},
        {"/state", 500, "/telemetry/level", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        AppHarness h;
        ASSERT_TRUE(h.initialize());
        ASSERT_TRUE(test::connectWithRetry(*h.app.driverClient));
        h.driver->forceReply(test::forcedStatus("GET", c.path, 503));
        const std::size_t others = reads(h, c.other);

        EXPECT_EQ(readTimes(h, c.path, 39100ms),
                  (std::vector<int>{0, 1000, 3000, 7000, 15000, 23000, 31000, 39000}));
        EXPECT_EQ(reads(h, c.other) - others, static_cast<std::size_t>(39000 / c.otherPeriodMs + 1))
            << "the other read kept its period";
        EXPECT_TRUE(h.app.driverClient->isConnected());

        // The driver answers again: the next attempt, 8 s after the last,
        // brings the read back to its own period.
        h.driver->clearForcedReplies();
        const std::vector<int> after = readTimes(h, c.path, 10s);
        ASSERT_GE(after.size(), 2u);
        EXPECT_EQ(after[0], 8000);
        EXPECT_EQ(after[1] - after[0], c.ownPeriodMs);
    }
}

// A slow endpoint times out without throwing the connection away: the poll's
// other reads still bring their values, and the slow one is tried rarely.
TEST(DriverPolling, ASlowLevelReadLeavesTheStateComingAndTheClientConnected) {
    AppHarness h;
    ASSERT_TRUE(h.initialize());
    ASSERT_TRUE(test::connectWithRetry(*h.app.driverClient));
    sim::ForcedReply slow;
    slow.method = "GET";
    slow.path = "/telemetry/level";
    slow.delay = 600ms; // past the read's 250 ms timeouts
    h.driver->forceReply(slow);
    h.driver->setLastError(std::string("mic_unplugged"));
    const std::size_t probes = reads(h, "/health");

    const std::vector<int> levelReads = readTimes(h, "/telemetry/level", 5s);
    EXPECT_EQ(levelReads, (std::vector<int>{0, 1000, 3000}));
    EXPECT_TRUE(h.app.driverClient->isConnected()) << "a read that timed out keeps the connection";
    EXPECT_EQ(reads(h, "/health") - probes, 5u) << "one health read a second, and no probe";
    std::lock_guard<std::mutex> lock(h.app.statusMutex);
    EXPECT_EQ(h.app.lastError, std::optional<std::string>("mic_unplugged")) << "the state still comes";
}

// A new connection to the driver (it was restarted) starts every back-off
// over: the reads that failed before run in the pass that connects.
TEST(DriverPolling, ANewConnectionStartsTheBackOffsOver) {
    AppHarness h;
    ASSERT_TRUE(h.initialize());
    ASSERT_TRUE(test::connectWithRetry(*h.app.driverClient));
    h.driver->forceReply(test::forcedStatus("GET", "/telemetry/level", 503));
    readTimes(h, "/telemetry/level", 16s); // failed at 0, 1, 3, 7 and 15 s: the next waits 8 s
    h.app.devicesBackoff.record(false);    // and a failed fetch of the device list

    // The driver goes away and comes back on the same port.
    h.driver->stop();
    healthStepsFor(h, 1); // the health read finds nothing: disconnected
    ASSERT_FALSE(h.app.driverClient->isConnected());
    h.driver = test::startSimDriver(kFirstPort);
    for (int attempt = 0; attempt < 5 && reads(h, "/telemetry/level") == 0; ++attempt) {
        healthStepsFor(h, 1); // connects (the probe may miss its 100 ms on a busy machine)
    }
    EXPECT_TRUE(h.app.driverClient->isConnected());
    EXPECT_EQ(reads(h, "/telemetry/level"), 1u) << "read in the pass that connected";
    EXPECT_EQ(h.app.devicesBackoff.wait(), 0ms) << "the device list is fetched at once too";
}

// ---------------------------------------------------------------- first-launch flag

// The balloon's flag reaches the driver from the health step once the driver
// is connected, on the driver's own settings, and only once.
TEST(DriverPolling, TheFirstLaunchFlagGoesToTheDriverOnceItIsConnected) {
    AppHarnessOptions options;
    options.driver->settings = {{"detection", {{"minDurationMs", 550}, {"cooldownMs", 800}}}};
    AppHarness h(options);
    ASSERT_TRUE(h.initialize());
    h.installDetector();
    ASSERT_EQ(h.app.configManager->loadOutcome(), core::ConfigLoadOutcome::Missing);
    h.app.configManager->config().shownTrayNotification = true;
    h.app.firstLaunchWrite.request(); // as the balloon does

    h.app.completeFirstLaunch();
    EXPECT_TRUE(h.driver->receivedRequests().empty()) << "not connected: no request, no probe";

    ASSERT_TRUE(test::connectWithRetry(*h.app.driverClient));
    h.poll();
    EXPECT_EQ(test::countRequests(*h.driver, "GET", "/settings"), 1u);
    EXPECT_EQ(test::countRequests(*h.driver, "PUT", "/settings"), 1u);
    EXPECT_FALSE(h.app.firstLaunchWrite.pending());
    const json settings = h.driver->settingsDocument();
    EXPECT_EQ(settings["detection"].value("minDurationMs", 0), 550) << settings.dump();
    EXPECT_EQ(settings.value("shownTrayNotification", false), true) << settings.dump();
    EXPECT_EQ(h.app.configManager->config().detection.minDurationMs, 550);
    // The driver's values apply as an accepted change in the window would.
    EXPECT_EQ(h.app.detectionTimeMs, 550);
    {
        std::lock_guard<std::mutex> lock(h.app.audioMutex);
        ASSERT_TRUE(h.app.detector);
        EXPECT_EQ(h.app.detector->minDetectionDuration(), 550);
        EXPECT_EQ(h.app.stateMachine->config().cooldown, 800ms);
    }

    for (int pass = 0; pass < 5; ++pass) {
        h.clock.advance(1000ms);
        h.poll();
    }
    EXPECT_EQ(test::countRequests(*h.driver, "GET", "/settings"), 1u);
    EXPECT_EQ(test::countRequests(*h.driver, "PUT", "/settings"), 1u);
}

// ---------------------------------------------------------------- training

class FollowedTraining : public ::testing::Test {
protected:
    void SetUp() override { startWith(AppHarnessOptions{}); }

    void startWith(AppHarnessOptions options) {
        harness.reset(); // its driver's port first
        harness = std::make_unique<AppHarness>(std::move(options));
        ASSERT_TRUE(harness->initialize());
        ASSERT_TRUE(test::connectWithRetry(*harness->app.driverClient));
        harness->poll();
        ASSERT_TRUE(harness->app.driverLoaded);
    }

    // What the window does when "Train Pattern" is accepted.
    void follow() {
        harness->app.training.trainingActive = true;
        harness->app.training.progress = steamvr::TrainingProgress{};
        harness->app.training.progress.state = "collecting";
        harness->app.lastProgressPoll = harness->clock.now() - 200ms;
        harness->app.progressBackoff.reset();
    }

    void forceProgress(const std::string& body) {
        harness->driver->forceReply(test::forcedStatus("GET", "/training/progress", 200, body));
    }

    // One main-loop pass a period later.
    void pass() {
        harness->clock.advance(200ms);
        harness->poll();
    }

    // Starts a training in the driver as "Train Pattern" does and follows it
    // until the driver shows its preview.
    void trainToReady() {
        apps::TessunApp& app = harness->app;
        ASSERT_EQ(app.driverClient->startTraining().status, steamvr::RequestStatus::Ok);
        follow();
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        std::size_t lastCollected = 0;
        while (app.training.progress.state != "ready" && std::chrono::steady_clock::now() < deadline) {
            pass();
            ASSERT_TRUE(app.training.trainingActive) << "state " << app.training.progress.state;
            EXPECT_GE(app.training.progress.samplesCollected, lastCollected);
            lastCollected = app.training.progress.samplesCollected;
            std::this_thread::sleep_for(20ms); // the simulated training runs on real time
        }
        ASSERT_EQ(app.training.progress.state, "ready");
        EXPECT_TRUE(app.training.progress.thresholdsPreview.has_value());
    }

    // "Confirm & Save", accepted by the driver, as the window records it.
    void confirm() {
        ASSERT_EQ(harness->app.driverClient->finalizeTraining(true, std::nullopt, std::nullopt).status,
                  steamvr::RequestStatus::Ok);
        harness->app.training.finalizeAccepted = true;
    }

    std::unique_ptr<AppHarness> harness;
};

// A whole training, started as the window starts it and confirmed: the poll
// reloads the profile that the driver wrote into the configuration folder.
TEST_F(FollowedTraining, ToFinalizedReloadsTheProfileTheDriverWrote) {
    apps::TessunApp& app = harness->app;
    harness->installDetector();
    ASSERT_FALSE(app.detector->isTrained());
    ASSERT_FALSE(std::filesystem::exists(harness->profilePath()));

    ASSERT_NO_FATAL_FAILURE(trainToReady());
    ASSERT_NO_FATAL_FAILURE(confirm());
    pass();
    EXPECT_EQ(app.training.progress.state, "finalized");
    EXPECT_FALSE(app.training.trainingActive);
    EXPECT_TRUE(std::filesystem::exists(harness->profilePath()));
    EXPECT_TRUE(app.detector->isTrained()) << "the profile was reloaded";
    EXPECT_TRUE(app.profileTrained);
    EXPECT_EQ(app.training.toastText, "Profile saved");
    EXPECT_EQ(app.training.toastExpiry, harness->clock.now() + 3s);

    // The driver's health may still say "training" until its next read; a
    // finished training is not followed again.
    pass();
    pass();
    EXPECT_FALSE(app.training.trainingActive);
}

TEST_F(FollowedTraining, FinalizedWithoutADetectorStillSaysSaved) {
    ASSERT_EQ(harness->app.detector, nullptr);
    follow();
    forceProgress(progressBody("finalized"));
    pass();
    EXPECT_FALSE(harness->app.training.trainingActive);
    EXPECT_TRUE(harness->app.profileTrained);
    EXPECT_EQ(harness->app.training.toastText, "Profile saved");
}

struct FollowCase {
    const char* name;
    std::optional<std::string> body; // empty: the read fails
    bool stillFollowed;
    std::string storedState;
};

// Following ends on "finalized", "cancelled" and "idle" (a driver that is idle
// runs no training any more: it timed out, or finished while the window was
// hidden, and following it would never end); a single failed read does not
// end it.
TEST_F(FollowedTraining, WhichAnswersEndTheFollowing) {
    const FollowCase cases[] = {
        {"collecting", progressBody("collecting"), true, "collecting"},
        {"computing", progressBody("computing"), true, "computing"},
        {"ready", progressBody("ready"), true, "ready"},
        {"an unknown state", progressBody("warming_up"), true, "warming_up"},
        {"cancelled", progressBody("cancelled"), false, "cancelled"},
        {"idle", progressBody("idle"), false, "idle"},
        {"no answer", std::nullopt, true, "computing"},
    };
    for (const FollowCase& c : cases) {
        SCOPED_TRACE(c.name);
        follow();
        harness->app.training.progress.state = "computing";
        harness->driver->clearForcedReplies();
        if (c.body) {
            forceProgress(*c.body);
        } else {
            harness->driver->forceReply(test::forcedStatus("GET", "/training/progress", 500));
        }
        pass();
        EXPECT_EQ(harness->app.training.trainingActive, c.stillFollowed);
        EXPECT_EQ(harness->app.training.progress.state, c.storedState);
        EXPECT_FALSE(harness->app.profileTrained);
        EXPECT_TRUE(harness->app.training.toastText.empty());
    }
}

// Failed progress reads back off (1 s, then 2 s) and end the following once
// they have lasted 2 s in a row: at the third, 3 s after the first. An answer
// between them starts the run afresh, at the progress period again. Without a
// confirmed training nothing is loaded.
TEST_F(FollowedTraining, FailedReadsEndTheFollowingOnceTheyHaveLasted2s) {
    apps::TessunApp& app = harness->app;
    const auto failReads = [this] {
        harness->driver->clearForcedReplies();
        harness->driver->forceReply(test::forcedStatus("GET", "/training/progress", 500));
    };
    follow();
    failReads();
    EXPECT_EQ(readTimes(*harness, "/training/progress", 2900ms), (std::vector<int>{0, 1000}));
    ASSERT_TRUE(app.training.trainingActive) << "failed for 1 s";

    // The read due at 3 s (200 ms on) is answered: the run of failures is over.
    harness->driver->clearForcedReplies();
    forceProgress(progressBody("collecting"));
    EXPECT_EQ(readTimes(*harness, "/training/progress", 300ms), (std::vector<int>{200}));
    ASSERT_TRUE(app.training.trainingActive);

    // A new run: its first read a period after the answer, then 1 s and 2 s on.
    failReads();
    EXPECT_EQ(readTimes(*harness, "/training/progress", 5s), (std::vector<int>{200, 1200, 3200}));
    EXPECT_FALSE(app.training.trainingActive);
    EXPECT_EQ(app.training.progress.state, "collecting") << "the last stored progress stays";
    EXPECT_FALSE(app.profileTrained);
    EXPECT_TRUE(app.training.toastText.empty());
}

// The 2 s measure counts failed reads made without a pause between them. A
// failed read before a pause (the window hidden, or the driver's port
// answering as something else for a while, so that the client had no
// connection to read over) and one after it do not end the following; the
// reads that fail for 2 s after the pause do.
TEST_F(FollowedTraining, AFailedReadAPauseAndAFailedReadDoNotEndTheFollowing) {
    const struct {
        const char* name;
        std::function<void(AppHarness&)> pause; // 3 s of passes without a progress read
    } cases[] = {
        {"window hidden",
         [](AppHarness& h) {
             h.app.hidden = true;
             for (int hiddenPass = 0; hiddenPass < 15; ++hiddenPass) {
                 h.clock.advance(200ms);
                 h.poll();
             }
             h.app.hidden = false;
         }},
        {"no connection to the driver",
         [](AppHarness& h) {
             answerAsSomethingElse(*h.driver);
             healthStepsFor(h, 3);
             ASSERT_FALSE(h.app.driverClient->isConnected());
             ASSERT_TRUE(h.app.driverLoaded) << "within the Timeout results' grace";
             h.driver->clearForcedReplies();
             h.driver->forceReply(test::forcedStatus("GET", "/training/progress", 500));
             for (int step = 0; step < 5 && !h.app.driverClient->isConnected(); ++step) {
                 healthStepsFor(h, 1); // the probe finds the driver again
             }
             ASSERT_TRUE(h.app.driverClient->isConnected());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(startWith(AppHarnessOptions{}));
        apps::TessunApp& app = harness->app;
        follow();
        harness->driver->forceReply(test::forcedStatus("GET", "/training/progress", 500));
        pass();
        ASSERT_EQ(reads(*harness, "/training/progress"), 1u);
        ASSERT_TRUE(app.training.trainingActive);

        ASSERT_NO_FATAL_FAILURE(c.pause(*harness));
        ASSERT_EQ(reads(*harness, "/training/progress"), 1u) << "no read during the pause";
        std::size_t made = 1;
        for (int shownPass = 0; shownPass < 10 && made == 1; ++shownPass) {
            pass();
            made = reads(*harness, "/training/progress");
        }
        ASSERT_EQ(made, 2u) << "a read after the pause";
        EXPECT_TRUE(app.training.trainingActive) << "one failed read on each side of a pause";

        const auto firstAfter = harness->clock.now();
        while (app.training.trainingActive && harness->clock.now() - firstAfter < 10s) {
            pass();
        }
        EXPECT_FALSE(app.training.trainingActive);
        EXPECT_GE(harness->clock.now() - firstAfter, 2s) << "the reads after the pause failed for 2 s";
    }
}

// A driver that goes away while the window follows its training counts as
// gone once a probe has not found it: the following ends as after failed
// reads, so the section offers "Train Pattern" again, and a profile whose
// save the driver had confirmed is loaded from the file.
TEST_F(FollowedTraining, ADriverThatGoesAwayEndsTheFollowing) {
    const struct {
        const char* name;
        bool confirmed; // "Confirm & Save" accepted just before the driver went
    } cases[] = {{"while computing", false}, {"right after a confirmed save", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(startWith(AppHarnessOptions{}));
        apps::TessunApp& app = harness->app;
        harness->installDetector();
        if (c.confirmed) {
            ASSERT_NO_FATAL_FAILURE(trainToReady());
            ASSERT_NO_FATAL_FAILURE(confirm());
        } else {
            follow();
            forceProgress(progressBody("computing"));
            pass();
            ASSERT_EQ(app.training.progress.state, "computing");
        }

        harness->driver->stop();
        for (int second = 0; second < 10 && app.training.trainingActive; ++second) {
            for (int step = 0; step < 5; ++step) {
                pass();
            }
            harness->finishProbe();
        }
        EXPECT_FALSE(app.training.trainingActive);
        EXPECT_FALSE(app.driverLoaded);
        EXPECT_EQ(app.detector->isTrained(), c.confirmed);
        EXPECT_EQ(app.profileTrained, c.confirmed);
        EXPECT_EQ(app.training.toastText, c.confirmed ? "Profile saved" : "");
        EXPECT_FALSE(app.training.finalizeAccepted);
    }
}

// A progress endpoint slower than its read's time-out holds up the window
// once in a while, not on every pass: a followed training's reads back off,
// and so does the look for a training that the driver still runs once the
// following has ended. The connection and the other reads carry on.
TEST_F(FollowedTraining, ASlowProgressReadBacksOffAndLeavesTheOtherReadsComing) {
    apps::TessunApp& app = harness->app;
    ASSERT_EQ(app.driverClient->startTraining().status, steamvr::RequestStatus::Ok);
    follow();
    sim::ForcedReply slow;
    slow.method = "GET";
    slow.path = "/training/progress";
    slow.delay = 600ms; // past the read's 250 ms timeouts
    harness->driver->forceReply(slow);
    const std::size_t stateReads = reads(*harness, "/state");

    EXPECT_EQ(readTimes(*harness, "/training/progress", 10s), (std::vector<int>{0, 1000, 3000, 7000}));
    EXPECT_FALSE(app.training.trainingActive) << "ended by the reads that failed for 3 s";
    EXPECT_TRUE(app.driverTrainingActive) << "the driver still trains: looked for, backing off";
    EXPECT_TRUE(app.driverClient->isConnected());
    EXPECT_EQ(reads(*harness, "/state") - stateReads, 19u) << "the state kept its period (500 ms)";
}

struct ConfirmedCase {
    const char* name;
    std::size_t lostAnswers;         // progress answers the driver drops after the finalize
    std::optional<std::string> then; // the state it reports after the confirm; empty: its own
    bool hiddenMeanwhile;            // the window is hidden for 2 s right after the confirm
    bool loaded;
};

// Once the driver has accepted "Confirm & Save" its profile is on disk: it
// reaches the detector however the following ends, unless the driver reports
// the training cancelled; lost answers, an idle driver and a hidden window
// included.
TEST_F(FollowedTraining, AConfirmedProfileReachesTheDetectorUnlessCancelled) {
    const ConfirmedCase cases[] = {
        {"one answer lost, then finalized", 1, std::nullopt, false, true},
        {"two answers lost, then finalized", 2, std::nullopt, false, true},
        {"every answer lost", 100000, std::nullopt, false, true},
        {"idle after the confirm", 0, std::string("idle"), false, true},
        {"cancelled after the confirm", 0, std::string("cancelled"), false, false},
        {"idle by the time the window shows again", 0, std::string("idle"), true, true},
        {"answers lost while hidden and after", 100000, std::nullopt, true, true},
    };
    for (const ConfirmedCase& c : cases) {
        SCOPED_TRACE(c.name);
        AppHarnessOptions options;
        options.driver->progressDropsAfterFinalize = c.lostAnswers;
        ASSERT_NO_FATAL_FAILURE(startWith(options));
        apps::TessunApp& app = harness->app;
        harness->installDetector();
        ASSERT_FALSE(app.detector->isTrained());
        ASSERT_NO_FATAL_FAILURE(trainToReady());
        ASSERT_NO_FATAL_FAILURE(confirm());
        if (c.then) {
            forceProgress(progressBody(*c.then));
        }

        if (c.hiddenMeanwhile) {
            app.hidden = true;
            const std::size_t readsBefore = reads(*harness, "/training/progress");
            for (int hiddenPass = 0; hiddenPass < 10; ++hiddenPass) {
                pass();
            }
            EXPECT_EQ(reads(*harness, "/training/progress"), readsBefore);
            EXPECT_TRUE(app.training.trainingActive) << "still followed while hidden";
            EXPECT_FALSE(app.detector->isTrained());
            app.hidden = false;
        }
        for (int shownPass = 0; shownPass < 100 && app.training.trainingActive; ++shownPass) {
            pass();
        }
        EXPECT_FALSE(app.training.trainingActive);
        EXPECT_EQ(app.detector->isTrained(), c.loaded);
        EXPECT_EQ(app.profileTrained, c.loaded);
        EXPECT_EQ(app.training.toastText, c.loaded ? "Profile saved" : "");
        EXPECT_FALSE(app.training.finalizeAccepted) << "the next training starts unconfirmed";
    }
}

// Every answer lost after the confirm: the profile is loaded once the reads
// have failed for 2 s (at the third, backing off, 3 s after the first), not on
// the first failure.
TEST_F(FollowedTraining, AConfirmedProfileIsLoadedAfter2sOfLostAnswers) {
    AppHarnessOptions options;
    options.driver->progressDropsAfterFinalize = 100000;
    ASSERT_NO_FATAL_FAILURE(startWith(options));
    apps::TessunApp& app = harness->app;
    harness->installDetector();
    ASSERT_NO_FATAL_FAILURE(trainToReady());
    ASSERT_NO_FATAL_FAILURE(confirm());

    const std::size_t readsBefore = reads(*harness, "/training/progress");
    pass();
    ASSERT_EQ(reads(*harness, "/training/progress"), readsBefore + 1);
    ASSERT_TRUE(app.training.trainingActive) << "one lost answer does not end the following";
    const auto firstFailure = harness->clock.now();
    while (app.training.trainingActive && harness->clock.now() - firstFailure < 10s) {
        EXPECT_FALSE(app.detector->isTrained());
        pass();
    }
    EXPECT_FALSE(app.training.trainingActive);
    EXPECT_EQ(harness->clock.now() - firstFailure, 3s);
    EXPECT_TRUE(app.detector->isTrained());
    EXPECT_EQ(app.training.toastText, "Profile saved");
}

// The time-out message of the training section reads the stored progress:
// an idle answer that ends the following keeps it.
TEST_F(FollowedTraining, AnIdleAnswerKeepsItsLastError) {
    follow();
    forceProgress(progressBody("idle", std::string("training_timed_out_no_samples")));
    pass();
    EXPECT_FALSE(harness->app.training.trainingActive);
    EXPECT_EQ(harness->app.training.progress.lastError,
              std::optional<std::string>("training_timed_out_no_samples"));
}

// A training that runs in the driver without the window following it is
// looked for at the progress period, and followed once it is under way.
TEST_F(FollowedTraining, ATrainingStartedElsewhereIsLookedForAtTheProgressPeriod) {
    apps::TessunApp& app = harness->app;
    harness->driver->forceReply(test::forcedStatus("GET", "/health", 200, healthBody(true)));
    forceProgress(progressBody("finalized"));
    harness->clock.advance(1000ms);
    harness->poll();
    ASSERT_TRUE(app.driverTrainingActive);
    EXPECT_EQ(reads(*harness, "/training/progress"), 1u);
    EXPECT_FALSE(app.training.trainingActive) << "a finished training is not followed";

    for (int pass = 0; pass < 20; ++pass) {
        harness->poll();
    }
    harness->clock.advance(199ms);
    harness->poll();
    EXPECT_EQ(reads(*harness, "/training/progress"), 1u) << "not on every pass";
    harness->clock.advance(1ms);
    harness->poll();
    EXPECT_EQ(reads(*harness, "/training/progress"), 2u);

    harness->driver->clearForcedReplies();
    harness->driver->forceReply(test::forcedStatus("GET", "/health", 200, healthBody(true)));
    forceProgress(progressBody("collecting"));
    harness->clock.advance(200ms);
    harness->poll();
    EXPECT_TRUE(app.training.trainingActive);
    EXPECT_EQ(app.training.progress.state, "collecting");
    EXPECT_EQ(app.training.progress.samplesCollected, 42u);
    EXPECT_EQ(app.lastProgressPoll, harness->clock.now());
    EXPECT_EQ(reads(*harness, "/training/progress"), 3u);

    // From here the followed training's own period applies.
    harness->poll();
    EXPECT_EQ(reads(*harness, "/training/progress"), 3u);
    harness->clock.advance(200ms);
    harness->poll();
    EXPECT_EQ(reads(*harness, "/training/progress"), 4u);
}

// A progress answer asked for before the following ended ("Cancel Training"
// while the read was under way) is not taken: it would show the cancelled
// training again.
TEST_F(FollowedTraining, AnAnswerToAReadMadeBeforeTheFollowingEndedIsNotTaken) {
    apps::TessunApp& app = harness->app;
    follow();
    sim::ForcedReply slow = test::forcedStatus("GET", "/training/progress", 200, progressBody("computing"));
    slow.delay = 100ms;
    harness->driver->forceReply(slow);
    harness->clock.advance(200ms);
    app.pollDriverHealth(); // the read is handed over
    app.stopFollowingTraining(apps::TessunApp::TrainingEnd::Cancelled);
    app.waitForDriverReads();
    ASSERT_EQ(reads(*harness, "/training/progress"), 1u);
    harness->poll();
    EXPECT_FALSE(app.training.trainingActive);
    EXPECT_EQ(app.training.progress.state, "collecting") << "the stale answer was not taken";
}

TEST_F(FollowedTraining, IsNotReadWhileTheWindowIsHidden) {
    follow();
    forceProgress(progressBody("finalized"));
    harness->app.hidden = true;
    pass();
    EXPECT_EQ(reads(*harness, "/training/progress"), 0u);
    EXPECT_TRUE(harness->app.training.trainingActive);
    harness->app.hidden = false;
    pass();
    EXPECT_EQ(reads(*harness, "/training/progress"), 1u);
    EXPECT_FALSE(harness->app.training.trainingActive);
    EXPECT_TRUE(harness->app.profileTrained);
}

TEST_F(FollowedTraining, NoneIsLookedForWhileTheWindowIsHidden) {
    harness->driver->forceReply(test::forcedStatus("GET", "/health", 200, healthBody(true)));
    forceProgress(progressBody("collecting"));
    harness->app.hidden = true;
    harness->clock.advance(1000ms);
    harness->poll();
    ASSERT_TRUE(harness->app.driverTrainingActive);
    EXPECT_EQ(reads(*harness, "/training/progress"), 0u);
    EXPECT_FALSE(harness->app.training.trainingActive);
}

} // namespace
} // namespace tessun::apptest
