// Making and stopping the application object's services and threads.
#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "tests/app/AppTestSupport.h"
#include "tests/driver/DriverTestSupport.h"
#include "tests/support/LogCapture.h"

namespace tessun::apptest {
namespace {

using namespace std::chrono_literals;
using common::LogLevel;

bool isReady(const std::future<void>& future) {
    return future.valid() && future.wait_for(0s) == std::future_status::ready;
}

TEST(AppLifecycle, WithoutACaptureNothingButTheConfigurationIsMade) {
    AppHarnessOptions options;
    options.configJson = R"({"detection": {"minDurationMs": 400}})";
    AppHarness h(options);
    apps::ServiceFactories factories = h.factories();
    factories.audioCapture = [] { return std::unique_ptr<audio::IAudioCapture>(); };
    EXPECT_FALSE(h.app.initialize(factories));

    ASSERT_NE(h.app.configManager, nullptr);
    EXPECT_EQ(h.app.configManager->config().detection.minDurationMs, 400) << "the configuration was loaded";
    EXPECT_EQ(h.app.audioCapture, nullptr);
    EXPECT_EQ(h.app.detector, nullptr);
    EXPECT_EQ(h.app.driverClient, nullptr);
    EXPECT_EQ(h.app.vrInput, nullptr);
    EXPECT_EQ(h.app.registrar, nullptr);
    EXPECT_EQ(h.app.stateMachine, nullptr);
    EXPECT_FALSE(h.app.manifestWatcher.joinable()) << "no thread was started";
}

// No capture device at all: the application runs without a detector and
// without capture; everything else is made.
TEST(AppLifecycle, WithoutADeviceEverythingElseIsMade) {
    AppHarnessOptions options;
    options.configJson = R"({"detection": {"minDurationMs": 250}})";
    AppHarness h(options);
    ASSERT_TRUE(writeNoiseProfile(h.profilePath()));
    ASSERT_TRUE(h.initialize());

    EXPECT_TRUE(h.app.audioDevices.empty());
    EXPECT_EQ(h.app.audioCapture->currentDevice().sampleRate, 0u);
    EXPECT_EQ(h.app.detector, nullptr);
    EXPECT_TRUE(h.detectorsMade().empty());
    EXPECT_FALSE(h.app.audioCapture->isCapturing());
    EXPECT_FALSE(h.app.profileTrained);
    EXPECT_EQ(h.app.detectionTimeMs, 250);
    EXPECT_NE(h.app.driverClient, nullptr);
    EXPECT_FALSE(h.app.driverClient->isConnected()) << "connecting is the start-up thread's work";
    EXPECT_EQ(h.driver->receivedRequests().size(), 0u);
    EXPECT_NE(h.app.vrInput, nullptr);
    EXPECT_FALSE(h.app.vrInput->isInitialized());
    EXPECT_NE(h.app.registrar, nullptr);
    EXPECT_NE(h.app.stateMachine, nullptr);
    EXPECT_TRUE(h.app.manifestWatcher.joinable());
    EXPECT_TRUE(h.app.running);
}

TEST(AppLifecycle, ShutdownStopsEverythingAndActsOnce) {
    AppHarnessOptions options;
    options.steamvr = test::StandInSettings{};
    AppHarness h(options);
    ASSERT_TRUE(h.initialize());
    h.installDetector();
    h.app.startStartupTasks();
    ASSERT_EQ(h.app.vrInitFuture.wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(test::connectWithRetry(*h.app.driverClient));
    ASSERT_TRUE(h.app.vrInput->isInitialized());

    test::LogCapture logs;
    h.app.shutdown();
    EXPECT_FALSE(h.app.running);
    EXPECT_FALSE(h.app.manifestWatcher.joinable());
    EXPECT_FALSE(h.app.startupThread.joinable());
    EXPECT_TRUE(isReady(h.app.connectFuture));
    EXPECT_TRUE(isReady(h.app.vrInitFuture));
    EXPECT_EQ(h.app.detector, nullptr);
    EXPECT_FALSE(h.app.driverClient->isConnected());
    EXPECT_FALSE(h.app.vrInput->isInitialized());
    EXPECT_EQ(h.steamvr->count("Cleanup"), 1u);
    EXPECT_EQ(h.steamvr->callTexts().back(), "unload") << "SteamVR's library is freed";
    EXPECT_EQ(logs.countStartingWith(LogLevel::Info, "Disconnecting from Tessun driver"), 1u);
    EXPECT_EQ(logs.countStartingWith(LogLevel::Info, "Shutting down OpenVR input"), 1u);
    // The VR input's Shutdown event is ignored.
    EXPECT_EQ(h.app.stateMachine->state(), core::TriggerState::Idle);

    // A second call does nothing: what it would stop stays as it is.
    ASSERT_TRUE(test::connectWithRetry(*h.app.driverClient));
    logs.clear();
    h.app.shutdown();
    EXPECT_TRUE(h.app.driverClient->isConnected());
    EXPECT_TRUE(logs.records().empty());
}

// The program makes one application object; tests make several, and each
// one's shutdown acts once.
TEST(AppLifecycle, EachApplicationObjectShutsDownOnce) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        AppHarness h;
        ASSERT_TRUE(h.initialize());
        ASSERT_TRUE(test::connectWithRetry(*h.app.driverClient));
        test::LogCapture logs;
        h.app.shutdown();
        EXPECT_FALSE(h.app.driverClient->isConnected());
        EXPECT_EQ(logs.countStartingWith(LogLevel::Info, "Disconnecting from Tessun driver"), 1u);
    }
}

// Every port of the range accepts connections and never answers: the
// start-up connect runs out its timeouts, and shutdown waits for it, then
// returns with no thread left.
TEST(AppLifecycle, ShutdownWaitsForUnfinishedAttemptsWithoutHanging) {
    AppHarnessOptions options;
    options.driver.reset();
    AppHarness h(options);
    const auto ports = test::silentPorts(kFirstPort, kLastPort);
    ASSERT_TRUE(h.initialize());
    h.app.startStartupTasks();
    ASSERT_EQ(h.app.connectFuture.wait_for(0s), std::future_status::timeout) << "the probe takes its time";
    h.app.shutdown();
    EXPECT_FALSE(h.app.startupThread.joinable());
    EXPECT_FALSE(h.app.manifestWatcher.joinable());
    EXPECT_TRUE(isReady(h.app.connectFuture));
    EXPECT_TRUE(isReady(h.app.vrInitFuture));
    EXPECT_FALSE(h.app.driverClient->isConnected());
}

// The start-up tasks look at the stop request when they begin: after
// shutdown they do nothing.
TEST(AppLifecycle, StartupTasksAfterShutdownDoNothing) {
    AppHarnessOptions options;
    options.steamvr = test::StandInSettings{};
    AppHarness h(options);
    ASSERT_TRUE(h.initialize());
    h.app.shutdown();
    h.app.connectTask();
    h.app.vrInitTask();
    EXPECT_FALSE(h.app.driverClient->isConnected());
    EXPECT_EQ(h.driver->receivedRequests().size(), 0u);
    EXPECT_FALSE(h.app.vrInput->isInitialized());
}

TEST(AppLifecycle, ShutdownRemovesATrayIconThatWasAdded) {
    AppHarness h;
    ASSERT_TRUE(h.initialize());
    h.app.trayIcon.cbSize = sizeof(NOTIFYICONDATAW);
    h.app.trayIcon.uID = 1;
    test::LogCapture logs;
    h.app.shutdown();
    EXPECT_EQ(h.app.trayIcon.cbSize, 0u) << "no icon any more, whatever the shell said";
    // There is no window behind the record, so the shell cannot delete it.
    EXPECT_EQ(logs.countStartingWith(LogLevel::Warn,
                                     "Shell_NotifyIconW(NIM_DELETE) failed; tray icon may persist until "
                                     "explorer restart (GetLastError="),
              1u);
}

} // namespace
} // namespace tessun::apptest
