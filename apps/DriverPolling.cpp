// Keeps the application's picture of the driver current: once per pass of the
// main loop, on the main thread, which never waits for the driver's answers.
#include "apps/TessunApp.h"

#include <utility>

#include "common/Log.h"

namespace tessun::apps {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kHealthInterval{1000};
constexpr milliseconds kStateInterval{500};
constexpr milliseconds kLevelInterval{200};
constexpr milliseconds kSlowInterval{2000};
constexpr milliseconds kProgressInterval{200};
// How long Timeout results may follow each other before the driver counts as gone.
constexpr milliseconds kTimeoutGrace{5000};
constexpr std::chrono::seconds kToastDuration{3};
// How long progress reads of a followed training may fail in a row before the
// following ends: a dropped answer or two must not lose a confirmed profile.
// The reads back off meanwhile (1 s, then 2 s), so the failed read that ends it
// comes 3 s after the first.
constexpr milliseconds kProgressFailureLimit{2000};

} // namespace

void TessunApp::pollDriverHealth() {
    if (!driverClient) {
        return;
    }
    const auto now = steadyNow();
    const bool slow = hidden || (hwnd != nullptr && IsIconic(hwnd));

    takeDriverAnswers(now, slow);

    if (now - lastHealthCheck >= kHealthInterval) {
        lastHealthCheck = now;
        checkDriverHealth(now);
    }

    // The reads need the driver loaded and a connection to it (without one
    // they would fail at once, without a request). A pause in the reads
    // starts a followed training's failure measure afresh.
    if (!driverLoaded || !driverClient->isConnected()) {
        progressFailingSince_.reset();
        return;
    }
    steamvr::IDriverApi* const client = driverClient.get();

    // Each read runs on the reading thread, one of a kind at a time; a read
    // that failed waits its back-off before the next, so that a driver that
    // stopped answering is not asked again and again.
    if (!stateRead_.pending() &&
        stateBackoff.due(now, lastStatePoll, slow ? kSlowInterval : kStateInterval)) {
        lastStatePoll = now;
        stateRead_.start(driverReads_, [client] { return client->getState(); });
    }

    if (!levelRead_.pending() &&
        levelBackoff.due(now, lastLevelPoll, slow ? kSlowInterval : kLevelInterval)) {
        lastLevelPoll = now; // marks the attempt, answered or not
        levelRead_.start(driverReads_, [client] { return client->getTelemetryLevel(); });
    }

    if (slow) {
        progressFailingSince_.reset();
        return; // a training is followed only while the window shows it
    }
    if (progressRead_.pending() || !progressBackoff.due(now, lastProgressPoll, kProgressInterval)) {
        return;
    }
    // The progress of the followed training, or a look for a training that
    // runs in the driver without being followed (started elsewhere, or found
    // after a restart), at the progress period.
    if (training.trainingActive || driverTrainingActive) {
        lastProgressPoll = now;
        progressReadFollows_ = training.trainingActive;
        progressRead_.start(driverReads_, [client] { return client->getTrainingProgress(); });
    }
}

void TessunApp::waitForDriverReads() {
    driverReads_.waitIdle();
}

void TessunApp::fetchDriverDevices() {
    if (auto devices = devicesRead_.take()) {
        devicesBackoff.record(devices->has_value());
        if (*devices && driverLoaded) {
            std::lock_guard<std::mutex> lock(driverDevicesMutex);
            driverDevices = std::move(**devices);
            driverDevicesLoaded = true;
        }
    }
    bool fetched = false;
    {
        std::lock_guard<std::mutex> lock(driverDevicesMutex);
        fetched = driverDevicesLoaded;
    }
    const auto now = steadyNow();
    if (fetched || !driverLoaded || !driverClient || devicesRead_.pending() ||
        !devicesBackoff.due(now, lastDevicesFetch, milliseconds(0))) {
        return;
    }
    lastDevicesFetch = now;
    steamvr::IDriverApi* const client = driverClient.get();
    devicesRead_.start(driverReads_, [client] { return client->getDevices(); });
}

void TessunApp::forgetStateRead() {
    stateRead_.forget();
}

void TessunApp::takeDriverAnswers(std::chrono::steady_clock::time_point now, bool slow) {
    // An answer that comes after the driver stopped counting as loaded is
    // not shown: the indicators were cleared since it was asked for.
    if (auto health = healthRead_.take()) {
        if (*health && driverLoaded) {
            driverAudioEnabled = (*health)->driverAudioEnabled;
            driverTrainingActive = (*health)->driverTrainingActive;
        } else if (!*health && !driverClient->isConnected()) {
            // The health read without an answer let the driver go: look for
            // it again at once rather than at the next health step.
            startDriverAttempt([this] { probeDriver(); });
        }
    }
    if (auto state = stateRead_.take()) {
        stateBackoff.record(state->has_value());
        if (*state && driverLoaded) {
            std::lock_guard<std::mutex> lock(statusMutex);
            detectionState = std::move((*state)->detectionState);
            lastTriggerAt = (*state)->lastTriggerAt;
            lastError = std::move((*state)->lastError);
            audioDeviceState = std::move((*state)->audioDeviceState);
        }
    }
    if (auto level = levelRead_.take()) {
        levelBackoff.record(level->has_value());
        if (*level && driverLoaded) {
            driverLevelDb = (*level)->dbfs;
            driverLevel = (*level)->rmsNormalized;
        }
    }
    takeProgressAnswer(now, slow);
}

void TessunApp::takeProgressAnswer(std::chrono::steady_clock::time_point now, bool slow) {
    auto answer = progressRead_.take();
    if (!answer) {
        return;
    }
    progressBackoff.record(answer->has_value());
    // An answer that comes during a pause is not counted: the following
    // measures only the reads of a shown window and a loaded driver. Nor is
    // one asked for before the window started or stopped following.
    if (slow || !driverLoaded || progressReadFollows_ != training.trainingActive) {
        return;
    }
    std::optional<steamvr::TrainingProgress>& progress = *answer;
    if (!progressReadFollows_) {
        if (progress && progress->state != "idle" && progress->state != "finalized" &&
            progress->state != "cancelled") {
            training.trainingActive = true;
            training.progress = std::move(*progress);
        }
        return;
    }
    if (!progress) {
        if (!progressFailingSince_) {
            progressFailingSince_ = now;
        }
        if (now - *progressFailingSince_ >= kProgressFailureLimit) {
            stopFollowingTraining(TrainingEnd::Other); // the last stored progress stays
        }
        return;
    }
    progressFailingSince_.reset();
    training.progress = std::move(*progress);
    const std::string& state = training.progress.state;
    if (state == "finalized") {
        stopFollowingTraining(TrainingEnd::Finalized);
    } else if (state == "cancelled") {
        stopFollowingTraining(TrainingEnd::Cancelled);
    } else if (state == "idle") {
        // The driver is no longer training (timed out, or finished while
        // nobody looked); following it any longer would never end.
        stopFollowingTraining(TrainingEnd::Other);
    }
}

void TessunApp::checkDriverHealth(std::chrono::steady_clock::time_point now) {
    const std::optional<steamvr::ConnectResult> status = connectStatus();
    const auto clearIndicators = [this] {
        driverLoaded = false;
        steamvrRunning = false;
        driverAudioEnabled = false;
        driverTrainingActive = false;
        if (training.trainingActive) {
            // No progress will come from a driver that is gone: the training
            // ends as after failed reads (a confirmed profile is loaded).
            stopFollowingTraining(TrainingEnd::Other);
        }
    };
    if (!status) {
        // No probe has finished since the connection was lost (or since the start).
        common::logDebug("pollDriverHealth: probe under way (keeping prior indicator state)");
    } else {
        switch (*status) {
        case steamvr::ConnectResult::Connected:
            timeoutSince_.reset();
            driverLoaded = true;
            steamvrRunning = true;
            if (!connectedAtHealthCheck_) {
                // A new connection: the reads that failed before it run at once.
                stateBackoff.reset();
                levelBackoff.reset();
                progressBackoff.reset();
                devicesBackoff.reset();
            }
            break;
        case steamvr::ConnectResult::NotFound:
            timeoutSince_.reset();
            common::logDebug("pollDriverHealth: NotFound (ECONNREFUSED)");
            clearIndicators();
            break;
        case steamvr::ConnectResult::Timeout:
            // A short run of timeouts keeps the picture; a port that keeps
            // answering without being the driver does not.
            if (!timeoutSince_) {
                timeoutSince_ = now;
            }
            if (now - *timeoutSince_ >= kTimeoutGrace) {
                common::logDebug("pollDriverHealth: Timeout for 5 s (treating as red)");
                clearIndicators();
            } else {
                common::logDebug("pollDriverHealth: Timeout (keeping prior indicator state)");
            }
            break;
        default:
            timeoutSince_.reset();
            common::logDebug("pollDriverHealth: OtherError (treating as red)");
            clearIndicators();
            break;
        }
    }
    completeFirstLaunch();
    if (driverLoaded && driverClient->isConnected() && !healthRead_.pending()) {
        // Its answer comes on a later pass; a read without one lets the driver go.
        steamvr::IDriverApi* const client = driverClient.get();
        healthRead_.start(driverReads_, [client] { return client->getHealth(); });
    }
    connectedAtHealthCheck_ = driverClient->isConnected();
    if (!connectedAtHealthCheck_) {
        // The probe runs on a thread of its own, never here: it may take 100 ms
        // a port or more. Its result is the next health step's status.
        startDriverAttempt([this] { probeDriver(); });
    }
}

std::optional<steamvr::ConnectResult> TessunApp::connectStatus() {
    const bool connected = driverClient->isConnected();
    std::lock_guard<std::mutex> lock(probeResultMutex_);
    if (connected) {
        lastProbeResult_.reset(); // it describes the time before this connection
        return steamvr::ConnectResult::Connected;
    }
    if (lastProbeResult_ == steamvr::ConnectResult::Connected) {
        return std::nullopt; // that connection has been lost since
    }
    return lastProbeResult_;
}

void TessunApp::stopFollowingTraining(TrainingEnd end) {
    const bool completed =
        end == TrainingEnd::Finalized || (end == TrainingEnd::Other && training.finalizeAccepted);
    training.trainingActive = false;
    training.finalizeAccepted = false;
    progressFailingSince_.reset();
    if (progressReadFollows_) {
        progressRead_.forget(); // its answer belongs to the following that ended
    }
    if (!completed) {
        return;
    }
    if (detector) {
        // The capture thread holds the lock for each block it handles.
        std::lock_guard<std::mutex> lock(audioMutex);
        loadStoredProfile(*detector);
    }
    profileTrained = true;
    training.toastText = "Profile saved";
    training.toastExpiry = steadyNow() + kToastDuration;
}

} // namespace tessun::apps
