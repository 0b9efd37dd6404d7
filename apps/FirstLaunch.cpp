#include "apps/FirstLaunch.h"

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
    firstLaunchWrite.attempt(*driverClient, *configManager, steadyNow());
}

} // namespace tessun::apps
