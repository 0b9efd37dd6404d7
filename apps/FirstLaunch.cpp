#include "apps/FirstLaunch.h"

#include <chrono>
#include <mutex>

#include "apps/TessunApp.h"
#include "common/Log.h"

namespace tessun::apps {

void FirstLaunchDriverWrite::attempt(steamvr::IDriverApi& driver, core::IConfigManager& config,
                                     Clock::time_point now) {
    if (!pending_ || !backoff_.due(now, lastAttempt_, std::chrono::milliseconds(0))) {
        return;
    }
    lastAttempt_ = now;

    const std::optional<core::AppConfig> settings = driver.getSettings();
    if (!settings) {
        backoff_.record(false);
        common::logWarn("first_launch_balloon: ", driver.getLastError(), "; flag still flipped in-memory");
        return;
    }
    core::AppConfig flagged = *settings;
    flagged.shownTrayNotification = true;
    // A driver that already keeps the flag is not asked to keep it again.
    if (!settings->shownTrayNotification) {
        const steamvr::PutSettingsResult result = driver.putSettings(flagged);
        if (result.status != steamvr::RequestStatus::Ok) {
            backoff_.record(false);
            common::logWarn("first_launch_balloon: PUT /settings non-Ok (status=",
                            static_cast<int>(result.status), "); flag still flipped in-memory");
            return;
        }
    }
    pending_ = false;
    adoptDriverSettings(config.config(), flagged);
}

void adoptDriverSettings(core::AppConfig& live, const core::AppConfig& accepted) {
    live.audio.deviceId = accepted.audio.deviceId;
    live.audio.bufferSizeMs = accepted.audio.bufferSizeMs;
    live.detection.sensitivity = accepted.detection.sensitivity;
    live.detection.minDurationMs = accepted.detection.minDurationMs;
    live.detection.cooldownMs = accepted.detection.cooldownMs;
    live.steamvr = accepted.steamvr;
    live.shownTrayNotification = accepted.shownTrayNotification;
}

void TessunApp::completeFirstLaunch() {
    // Only on a connection that is there: this write never looks for the driver itself.
    if (!firstLaunchWrite.pending() || !driverClient || !configManager || !driverClient->isConnected()) {
        return;
    }
    const core::AppConfig before = configManager->config();
    firstLaunchWrite.attempt(*driverClient, *configManager, steadyNow());
    if (firstLaunchWrite.pending()) {
        return;
    }
    // The settings taken from the driver apply as an accepted change in the
    // window would: the detection time to the slider and the detector, the
    // cooldown to the trigger, and the driver's device to the capture's watch.
    const core::AppConfig& adopted = configManager->config();
    if (adopted.detection.minDurationMs != before.detection.minDurationMs) {
        detectionTimeMs = adopted.detection.minDurationMs;
        std::lock_guard<std::mutex> lock(audioMutex);
        if (detector) {
            detector->setMinDetectionDuration(adopted.detection.minDurationMs);
        }
    }
    if (adopted.detection.cooldownMs != before.detection.cooldownMs && stateMachine) {
        core::StateMachineConfig trigger = stateMachine->config();
        trigger.cooldown = std::chrono::milliseconds(adopted.detection.cooldownMs);
        std::lock_guard<std::mutex> lock(audioMutex);
        stateMachine->configure(trigger);
    }
    if (adopted.audio.deviceId != before.audio.deviceId) {
        restartDeviceLooks();
    }
}

} // namespace tessun::apps
