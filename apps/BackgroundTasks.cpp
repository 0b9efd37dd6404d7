// Work off the main thread that keeps the program connected: the start-up
// thread, the reconnect tasks of the main loop, the manifest watcher, and the
// handler of the VR input's events.
#include "apps/TessunApp.h"

#include <utility>

#include "apps/AppMessages.h"
#include "common/Log.h"

namespace tessun::apps {

namespace {

constexpr int kReconnectPassesShown = 40;
constexpr int kReconnectPassesHidden = 100;

const char* connectResultName(steamvr::ConnectResult result) {
    switch (result) {
    case steamvr::ConnectResult::NotFound:
        return "NotFound";
    case steamvr::ConnectResult::Timeout:
        return "Timeout";
    default:
        return "OtherError";
    }
}

// No state yet, or the attempt behind it has finished.
bool isFree(const std::future<void>& future) {
    return !future.valid() || future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

} // namespace

void runStartupTasks(std::packaged_task<void()> connectTask, std::packaged_task<void()> vrInitTask) {
    connectTask();
    vrInitTask();
}

void TessunApp::startStartupTasks() {
    std::packaged_task<void()> connect([this] { connectTask(); });
    std::packaged_task<void()> vrInit([this] { vrInitTask(); });
    connectFuture = connect.get_future();
    vrInitFuture = vrInit.get_future();
    startupThread = std::thread(runStartupTasks, std::move(connect), std::move(vrInit));
}

void TessunApp::connectTask() {
    if (startupStop || !driverClient) {
        return;
    }
    const steamvr::ConnectResult result = probeDriver();
    if (result != steamvr::ConnectResult::Connected) {
        common::logWarn("driverClient->connect() returned non-Connected: ", connectResultName(result));
    }
}

steamvr::ConnectResult TessunApp::probeDriver() {
    const steamvr::ConnectResult result = driverClient->connect();
    std::lock_guard<std::mutex> lock(probeResultMutex_);
    lastProbeResult_ = result;
    return result;
}

void TessunApp::startDriverAttempt(std::function<void()> attempt) {
    if (isFree(connectFuture)) {
        connectFuture = std::async(std::launch::async, std::move(attempt));
    }
}

void TessunApp::vrInitTask() {
    if (startupStop) {
        return;
    }
    if (vrInput) {
        vrInput->initialize(); // a failure is retried by the reconnect check
    }
}

void TessunApp::reconnectCheck() {
    ++reconnectCounter_;
    if (reconnectCounter_ < (hidden ? kReconnectPassesHidden : kReconnectPassesShown)) {
        return;
    }
    reconnectCounter_ = 0;
    // The futures also hold the start-up thread's first attempts, so an
    // attempt that still runs is never doubled.
    if (driverClient && !driverClient->isConnected()) {
        startDriverAttempt([this] { reconnectDriver(); });
    }
    if (vrInput && !vrInput->isInitialized() && isFree(vrInitFuture)) {
        vrInitFuture = std::async(std::launch::async, [this] { reconnectVRInput(); });
    }
}

void TessunApp::reconnectDriver() {
    const steamvr::ConnectResult result = probeDriver();
    if (result != steamvr::ConnectResult::Connected) {
        common::logDebug("reconnect: connect() returned non-Connected (", connectResultName(result), ")");
    }
}

void TessunApp::reconnectVRInput() {
    vrInput->initialize();
}

void TessunApp::manifestWatcherLoop() {
    const ManifestWatcherTimings& timings = factories.manifestWatcherTimings;
    while (!manifestWatcherStop) {
        bool ready = false;
        for (int check = 0; check < timings.checks; ++check) {
            if (manifestWatcherStop) {
                break;
            }
            if (vrInput && vrInput->isInitialized()) {
                ready = true;
                break;
            }
            std::this_thread::sleep_for(timings.checkInterval);
        }
        if (manifestWatcherStop) {
            return;
        }
        if (ready && registrar && registrar->ensureRegistered() == steamvr::ManifestResult::Ok) {
            return; // registered once per run of the program
        }
        for (int step = 0; step < timings.pauseSteps && !manifestWatcherStop; ++step) {
            std::this_thread::sleep_for(timings.pauseStep);
        }
    }
}

void TessunApp::onVREvent(const steamvr::VREvent& event) {
    if (event.kind != steamvr::VREventKind::QuitRequested) {
        return;
    }
    running = false;
    if (hwnd != nullptr) {
        // Wakes a main loop that waits in its message drain.
        PostMessageA(hwnd, WM_STOP_REQUEST, 0, 0);
    }
}

} // namespace tessun::apps
