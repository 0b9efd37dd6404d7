// Fixtures for the configuration store tests: field-by-field record comparison
// and a record that differs from the defaults everywhere.
#pragma once

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "core/AppConfig.h"
#include "core/ConfigManager.h"
#include "tests/support/TempDir.h"

namespace tessun::test {

// Checks each field with EXPECT_EQ, so one call reports every differing field instead of stopping
// at the first. A field added to AppConfig is not compared until it is added here.
inline void expectSameConfig(const core::AppConfig& actual, const core::AppConfig& expected) {
    EXPECT_EQ(actual.version, expected.version);
    EXPECT_EQ(actual.audio.deviceNamePattern, expected.audio.deviceNamePattern);
    EXPECT_EQ(actual.audio.deviceId, expected.audio.deviceId);
    EXPECT_EQ(actual.audio.bufferSizeMs, expected.audio.bufferSizeMs);
    EXPECT_EQ(actual.detection.sensitivity, expected.detection.sensitivity);
    EXPECT_EQ(actual.detection.minDurationMs, expected.detection.minDurationMs);
    EXPECT_EQ(actual.detection.cooldownMs, expected.detection.cooldownMs);
    EXPECT_EQ(actual.detection.fftSize, expected.detection.fftSize);
    EXPECT_EQ(actual.steamvr.dashboardClickEnabled, expected.steamvr.dashboardClickEnabled);
    EXPECT_EQ(actual.steamvr.customActionBinding, expected.steamvr.customActionBinding);
    EXPECT_EQ(actual.training.dataFile, expected.training.dataFile);
    EXPECT_EQ(actual.training.lastTrainedTimestamp, expected.training.lastTrainedTimestamp);
    EXPECT_EQ(actual.shownTrayNotification, expected.shownTrayNotification);
}

// A record that differs from the defaults in every field.
inline core::AppConfig nonDefaultConfig() {
    core::AppConfig c;
    // Wide strings containing characters outside ASCII.
    c.audio.deviceNamePattern = L"Headset \u00e9\u4e2d";
    c.audio.deviceId = L"{0.0.1.00000000}.{3a4b-\u00fc}";
    c.audio.bufferSizeMs = 20;
    c.detection.sensitivity = 0.5f;
    c.detection.minDurationMs = 450;
    c.detection.cooldownMs = 1200;
    c.detection.fftSize = 4096;
    c.steamvr.dashboardClickEnabled = false;
    // Contains quotes and backslashes, which a text format has to escape.
    c.steamvr.customActionBinding = "/actions/main/in/\"tap\"\\x";
    c.training.dataFile = "profile.bin";
    // A whole number of seconds after the clock's epoch.
    c.training.lastTrainedTimestamp = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    c.shownTrayNotification = true;
    return c;
}

} // namespace tessun::test
