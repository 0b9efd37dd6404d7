// The driver's copy of the first-launch flag. The balloon sets
// shownTrayNotification in memory at start, when the driver is usually not
// reachable yet; the driver, which keeps the settings, is told once it is
// connected. The flag goes to the driver on the driver's own settings, never
// on the program's record, so that the program's defaults never replace what
// the driver has saved.
#pragma once

#include <chrono>

#include "apps/ReadBackoff.h"
#include "core/ConfigManager.h"
#include "steamvr/IDriverApi.h"

namespace tessun::apps {

// After a failed attempt the write waits 5 s, then twice as long after each
// further failure, up to 5 minutes: the flag reaches a driver that comes
// right eventually, without a request on every pass of the poll.
inline constexpr ReadBackoff kFirstLaunchWriteBackoff{std::chrono::seconds(5), std::chrono::minutes(5)};

// Main thread only.
class FirstLaunchDriverWrite {
public:
    using Clock = std::chrono::steady_clock;

    // The balloon's flag is to reach the driver.
    void request() { pending_ = true; }
    bool pending() const { return pending_; }

    // With `driver` connected: while the write is pending and its back-off
    // allows, reads the driver's settings (GET "/settings"), sets
    // shownTrayNotification in them and writes them back (PUT "/settings"),
    // unless the driver has the flag already.
    // Once the driver accepts them the write is done, and the live record of
    // `config` takes the driver's values of the settings that the program
    // only passes on (adoptDriverSettings). A failed read or write is logged
    // at WARN and tried again after the back-off.
    void attempt(steamvr::IDriverApi& driver, core::IConfigManager& config, Clock::time_point now);

private:
    bool pending_ = false;
    Clock::time_point lastAttempt_{};
    ReadBackoff backoff_ = kFirstLaunchWriteBackoff;
};

// The live record takes from settings the driver accepted what the program
// built nothing from after start-up: the device identifier (the one the
// window shows as chosen), the buffer size, sensitivity, detection and
// cooldown times and the SteamVR settings, so that a later change in the
// window sends them back as the driver has them. The FFT size and the
// training-data file stay, since new detectors and profile reloads use them
// and they were checked when config.json was read; so do the program's own
// version, device-name pattern and last-trained time, which the driver's
// settings do not carry.
void adoptDriverSettings(core::AppConfig& live, const core::AppConfig& accepted);

} // namespace tessun::apps
