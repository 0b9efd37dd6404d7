// Settings a driver has saved of its own, none of them the program's
// defaults: for tests that tell the driver's settings from the program's.
#pragma once

#include <nlohmann/json.hpp>

namespace tessun::test {

// As GET /settings answers them. The device is the simulated driver's second.
inline nlohmann::json driversOwnSettings() {
    return {
        {"audio",
         {{"bufferSizeMs", 20}, {"deviceId", "{0.0.1.00000000}.{9a4e2c7b-1d3f-4b8a-8e22-5f0d7c9b1a02}"}}},
        {"detection", {{"cooldownMs", 700}, {"fftSize", 4096}, {"minDurationMs", 550}, {"sensitivity", 0.5}}},
        {"shownTrayNotification", false},
        {"steamvr", {{"customActionBinding", "/actions/main/in/tap"}, {"dashboardClickEnabled", false}}},
        {"training", {{"dataFile", "profile.bin"}}},
        {"version", 1}};
}

} // namespace tessun::test
