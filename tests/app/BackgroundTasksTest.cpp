// The start-up thread, the main loop's reconnect check, the manifest watcher
// and the VR event handler, against the simulated driver and the simulated
// SteamVR runtime.
#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apps/AppMessages.h"
#include "tests/app/AppTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Wait.h"
#include "tests/driver/DriverTestSupport.h"

namespace tessun::apptest {
namespace {

using namespace std::chrono_literals;
using common::LogLevel;

constexpr const char* kAppKey = "corvane.tessun";

void waitFor(const std::future<void>& future) {
    if (future.valid()) {
        // An invalid future means no task was started, so it returns at once. A fatal assertion
        // here ends only this helper, not the calling test.
        ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    }
}

// SteamVR installed but not running: every initialise fails.
test::StandInSettings steamVRNotRunning() {
    test::StandInSettings settings;
    settings.initError = static_cast<std::int32_t>(vrruntime::InitError::NoServerForBackgroundApp);
    return settings;
}

TEST(StartupTasks, ConnectTheDriverThenInitialiseTheVRInput) {
    AppHarnessOptions options;
    options.steamvr = test::StandInSettings{};
    AppHarness h(options);
    ASSERT_TRUE(h.initialize());
    h.app.startStartupTasks();
    waitFor(h.app.connectFuture);
    waitFor(h.app.vrInitFuture);
    EXPECT_TRUE(h.app.driverClient->isConnected());
    EXPECT_TRUE(h.app.vrInput->isInitialized());
    EXPECT_EQ(h.steamvr->count("Init"), 1u);
    EXPECT_TRUE(h.app.running) << "the Initialized event is ignored";
}

TEST(StartupTasks, AMissingDriverIsWarnedOnceAndRetriedQuietly) {
    AppHarnessOptions options;
    options.driver.reset();
    AppHarness h(options);
    test::LogCapture logs;
    ASSERT_TRUE(h.initialize());
    h.app.startStartupTasks();
    waitFor(h.app.connectFuture);
    waitFor(h.app.vrInitFuture);
    EXPECT_EQ(
        logs.countStartingWith(LogLevel::Warn, "driverClient->connect() returned non-Connected: NotFound"),
        1u);

    // Forty checks reach the shown period once, so exactly one retry runs; its NotFound result is
    // logged at Debug rather than Warn.
    for (int pass = 0; pass < 40; ++pass) {
        h.app.reconnectCheck();
    }
    waitFor(h.app.connectFuture);
    EXPECT_EQ(
        logs.countStartingWith(LogLevel::Debug, "reconnect: connect() returned non-Connected (NotFound)"),
        1u);
    EXPECT_EQ(logs.countStartingWith(LogLevel::Warn, "driverClient->connect() returned non-Connected"), 1u)
        << "no further warning";
}

// The reconnect check comes on the 40th pass, or the 100th while hidden, and
// starts an attempt for each service that is down.
TEST(ReconnectCheck, ComesEvery40PassesShownAnd100Hidden) {
    // Each mode gets a fresh harness with both services down.
    for (const bool hidden : {false, true}) {
        SCOPED_TRACE(hidden ? "hidden" : "shown");
        AppHarnessOptions options;
        options.driver.reset();
        options.steamvr = steamVRNotRunning();
        AppHarness h(options);
        ASSERT_TRUE(h.initialize());
        h.app.hidden = hidden;
        test::LogCapture logs;
        const int period = hidden ? 100 : 40;
        for (int round = 1; round <= 2; ++round) {
            // The first period − 1 checks of a round start nothing. In shown mode, round 1 covers
            // checks 1 to 39 with Init still at 0, and round 2 covers checks 41 to 79 with Init at
            // 1.
            for (int pass = 1; pass < period; ++pass) {
                h.app.reconnectCheck();
            }
            waitFor(h.app.connectFuture);
            waitFor(h.app.vrInitFuture);
            EXPECT_EQ(h.steamvr->count("Init"), static_cast<std::size_t>(round - 1));
            EXPECT_EQ(logs.countStartingWith(LogLevel::Debug, "reconnect: connect()"),
                      static_cast<std::size_t>(round - 1));

            // The period-th check (40 or 80 when shown, 100 or 200 when hidden) starts one attempt
            // for each service, so both counts go up by one.
            h.app.reconnectCheck();
            waitFor(h.app.connectFuture);
            waitFor(h.app.vrInitFuture);
            EXPECT_EQ(h.steamvr->count("Init"), static_cast<std::size_t>(round)) << "round " << round;
            EXPECT_EQ(logs.countStartingWith(LogLevel::Debug, "reconnect: connect()"),
                      static_cast<std::size_t>(round));
        }
        // Only the first VR init failure is logged at Error; the later failure is logged at Debug.
        EXPECT_EQ(logs.countStartingWith(LogLevel::Error, "Failed to initialize OpenVR"), 1u)
            << "a repeated failure is DEBUG";
    }
}

TEST(ReconnectCheck, ServicesThatAreUpAreLeftAlone) {
    AppHarnessOptions options;
    options.steamvr = test::StandInSettings{};
    AppHarness h(options);
    ASSERT_TRUE(h.initialize());
    // Both services are brought up directly, without the start-up thread, so any future a check
    // creates comes from reconnectCheck alone.
    ASSERT_TRUE(test::connectWithRetry(*h.app.driverClient));
    ASSERT_TRUE(h.app.vrInput->initialize());
    const std::size_t requests = h.driver->receivedRequests().size();
    // Eighty checks span two shown periods; invalid futures show that no attempt was launched at
    // either.
    for (int pass = 0; pass < 80; ++pass) {
        h.app.reconnectCheck();
    }
    EXPECT_FALSE(h.app.connectFuture.valid());
    EXPECT_FALSE(h.app.vrInitFuture.valid());
    EXPECT_EQ(h.steamvr->count("Init"), 1u);
    EXPECT_EQ(h.driver->receivedRequests().size(), requests);
}

// Every port accepts and never answers, so a connect attempt runs out its
// timeouts on each of them: checks that come meanwhile start nothing, the
// start-up thread's attempt included.
TEST(ReconnectCheck, AnAttemptThatStillRunsIsNeverDoubled) {
    AppHarnessOptions options;
    options.driver.reset();
    AppHarness h(options);
    // These ports accept connections and never answer. The variable keeps them open for the whole
    // test, so each attempt waits out its timeouts.
    const auto ports = test::silentPorts(kFirstPort, kLastPort);
    test::LogCapture logs;
    ASSERT_TRUE(h.initialize());
    h.app.startStartupTasks();
    for (int pass = 0; pass < 80; ++pass) {
        // These checks come while the start-up attempt still runs, so none starts a second one.
        h.app.reconnectCheck();
    }
    ASSERT_EQ(h.app.connectFuture.wait_for(0s), std::future_status::timeout)
        << "the start-up attempt should still run";
    waitFor(h.app.connectFuture);
    // Exactly one sweep of the ports has run so far.
    EXPECT_EQ(logs.countStartingWith(LogLevel::Debug, "Trying port " + std::to_string(kFirstPort)), 1u);
    EXPECT_EQ(
        logs.countStartingWith(LogLevel::Warn, "driverClient->connect() returned non-Connected: Timeout"),
        1u);

    // Once it has finished, the next check starts a new one.
    for (int pass = 0; pass < 40; ++pass) {
        // The first 40 checks after the start-up attempt ends reach the period and start a new
        // attempt, which is still running at the assertion.
        h.app.reconnectCheck();
    }
    ASSERT_EQ(h.app.connectFuture.wait_for(0s), std::future_status::timeout);
    for (int pass = 0; pass < 40; ++pass) {
        // These checks fall during the second attempt and add none; afterwards there have been two
        // sweeps, and only one of them came from a reconnect check.
        h.app.reconnectCheck();
    }
    waitFor(h.app.connectFuture);
    EXPECT_EQ(logs.countStartingWith(LogLevel::Debug, "Trying port " + std::to_string(kFirstPort)), 2u);
    EXPECT_EQ(
        logs.countStartingWith(LogLevel::Debug, "reconnect: connect() returned non-Connected (Timeout)"), 1u);
}

// ---------------------------------------------------------------- manifest watcher

apps::ManifestWatcherTimings quickWatcher() {
    // Same 10 ms intervals as the harness default, with smaller counts than its 30s.
    return {10ms, 5, 10ms, 3};
}

TEST(ManifestWatcher, RegistersOnceTheVRInputIsUpAndThenStops) {
    AppHarnessOptions options;
    options.steamvr = test::StandInSettings{};
    options.watcherTimings = quickWatcher();
    AppHarness h(options);
    ASSERT_TRUE(h.initialize());

    // Several rounds of looking for the input, and nothing is asked of the runtime.
    std::this_thread::sleep_for(300ms);
    // The VR input has not been initialised, so the watcher makes no call to the runtime.
    EXPECT_EQ(h.steamvr->count("IsApplicationInstalled"), 0u);
    EXPECT_EQ(h.steamvr->count("AddApplicationManifest"), 0u);

    ASSERT_TRUE(h.app.vrInput->initialize());
    EXPECT_TRUE(test::waitUntil([&h] { return h.steamvr->isAutoLaunchEnabled(kAppKey); }, 5s));
    EXPECT_TRUE(h.steamvr->isApplicationListed(kAppKey));
    // Registration happens once, after the input comes up.
    EXPECT_EQ(h.steamvr->count("AddApplicationManifest"), 1u);

    // Registered once per run: no further calls, rounds later.
    const std::size_t calls = h.steamvr->callTexts().size();
    std::this_thread::sleep_for(300ms);
    // No runtime call of any kind is made after registration.
    EXPECT_EQ(h.steamvr->callTexts().size(), calls);
}

TEST(ManifestWatcher, AFailedRegistrationIsRetriedAfterThePause) {
    AppHarnessOptions options;
    options.steamvr = test::StandInSettings{};
    // With this error set, every AddApplicationManifest fails and the app stays unlisted.
    options.steamvr->addError = vrruntime::app_error::IPCFailed;
    options.watcherTimings = quickWatcher();
    AppHarness h(options);
    ASSERT_TRUE(h.initialize());
    ASSERT_TRUE(h.app.vrInput->initialize());
    // A second call shows that the watcher retried after the failure.
    EXPECT_TRUE(test::waitUntil([&h] { return h.steamvr->count("AddApplicationManifest") >= 2; }, 5s));
    EXPECT_FALSE(h.steamvr->isApplicationListed(kAppKey));

    // Clearing the error lets the next retry succeed and enable auto-launch.
    h.steamvr->adjust([](test::StandInSettings& settings) { settings.addError = 0; });
    EXPECT_TRUE(test::waitUntil([&h] { return h.steamvr->isAutoLaunchEnabled(kAppKey); }, 5s));
}

// With the real pacing, a shutdown that comes while the watcher pauses does
// not wait for the pause to run out.
TEST(ManifestWatcher, ShutdownEndsItDuringItsPause) {
    AppHarnessOptions options;
    options.watcherTimings = apps::ManifestWatcherTimings{};
    // Real timings with a single check, so the watcher reaches its long pause almost at once.
    options.watcherTimings.checks = 1; // straight into the pause
    AppHarness h(options);
    ASSERT_TRUE(h.initialize());
    // This gives the watcher thread time to enter the pause before shutdown.
    std::this_thread::sleep_for(50ms);
    const auto before = std::chrono::steady_clock::now();
    h.app.shutdown();
    EXPECT_FALSE(h.app.manifestWatcher.joinable());
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s) << "a 30 s pause was waited out";
}

// ---------------------------------------------------------------- VR events

TEST(VREvents, QuitFromTheRuntimeStopsTheMainLoopAndWakesIt) {
    AppHarnessOptions options;
    options.steamvr = test::StandInSettings{};
    AppHarness h(options);
    ASSERT_TRUE(h.initialize());
    // A message-only window (HWND_MESSAGE) gives a target for the posted stop request without
    // showing anything.
    HWND window = CreateWindowExW(0, L"STATIC", L"tessun-test", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(window, nullptr);
    h.app.hwnd = window;

    ASSERT_TRUE(h.app.vrInput->initialize());
    // The event queue is empty, so polling changes nothing.
    h.app.vrInput->pollEvents();
    EXPECT_TRUE(h.app.running) << "nothing to act on yet";

    h.steamvr->queueEvent(vrruntime::kEventQuit);
    h.app.vrInput->pollEvents(); // the main loop's pump
    EXPECT_FALSE(h.app.running);
    EXPECT_EQ(h.steamvr->count("AcknowledgeQuit_Exiting"), 1u);
    MSG message{};
    // The quit is acknowledged to the runtime, and WM_STOP_REQUEST is posted with both parameters
    // zero to wake the main loop.
    EXPECT_TRUE(PeekMessageW(&message, window, apps::WM_STOP_REQUEST, apps::WM_STOP_REQUEST, PM_REMOVE));
    EXPECT_EQ(message.wParam, 0u);
    EXPECT_EQ(message.lParam, 0);
    // app.hwnd is cleared before the window is destroyed, so the later shutdown holds no handle to
    // a dead window.
    h.app.hwnd = nullptr;
    DestroyWindow(window);
}

TEST(VREvents, InitialisedAndShutdownAreIgnored) {
    AppHarnessOptions options;
    options.steamvr = test::StandInSettings{};
    AppHarness h(options);
    ASSERT_TRUE(h.initialize());
    ASSERT_TRUE(h.app.vrInput->initialize());
    // The input is shut down, so the events below reach only onVREvent, called directly.
    h.app.vrInput->shutdown();
    EXPECT_TRUE(h.app.running);
    h.app.onVREvent(steamvr::VREvent{steamvr::VREventKind::Initialized, 0});
    h.app.onVREvent(steamvr::VREvent{steamvr::VREventKind::Shutdown, 0});
    EXPECT_TRUE(h.app.running);
    h.app.onVREvent(steamvr::VREvent{steamvr::VREventKind::QuitRequested, 0});
    // With hwnd null, a quit only clears running and posts nothing.
    EXPECT_FALSE(h.app.running) << "no window: the flag alone";
}

} // namespace
} // namespace tessun::apptest
