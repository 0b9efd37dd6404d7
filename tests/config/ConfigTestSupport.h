// Fixtures for the configuration store tests: a private temporary directory,
// whole-file reads and writes, and field-by-field record comparison.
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

namespace tessun::test {

// A fresh directory under the system's temporary folder, removed with the object.
class TempDir {
public:
    TempDir()
    {
        const std::filesystem::path base = std::filesystem::temp_directory_path();
        static unsigned counter = 0;
        for (;;) {
            path_ = base / (L"tessun-config-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(++counter));
            if (std::filesystem::create_directory(path_)) {
                break;
            }
        }
    }
    ~TempDir()
    {
        std::error_code ec;
        clearReadOnly(path_);
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

    // Names of the entries directly inside the directory, sorted.
    std::vector<std::wstring> entries() const { return entriesOf(path_); }

    static std::vector<std::wstring> entriesOf(const std::filesystem::path& dir)
    {
        std::vector<std::wstring> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            names.push_back(entry.path().filename().wstring());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    static void clearReadOnly(const std::filesystem::path& dir)
    {
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            SetFileAttributesW(it->path().c_str(), FILE_ATTRIBUTE_NORMAL);
        }
    }

    std::filesystem::path path_;
};

inline void writeBytes(const std::filesystem::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    ASSERT_TRUE(out.is_open()) << core::pathToUtf8(path);
    out << bytes;
}

inline std::string readBytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.is_open()) << core::pathToUtf8(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void expectSameConfig(const core::AppConfig& actual, const core::AppConfig& expected)
{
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
inline core::AppConfig nonDefaultConfig()
{
    core::AppConfig c;
    c.audio.deviceNamePattern = L"Headset \u00e9\u4e2d";
    c.audio.deviceId = L"{0.0.1.00000000}.{3a4b-\u00fc}";
    c.audio.bufferSizeMs = 20;
    c.detection.sensitivity = 0.5f;
    c.detection.minDurationMs = 450;
    c.detection.cooldownMs = 1200;
    c.detection.fftSize = 4096;
    c.steamvr.dashboardClickEnabled = false;
    c.steamvr.customActionBinding = "/actions/main/in/\"tap\"\\x";
    c.training.dataFile = "profile.bin";
    c.training.lastTrainedTimestamp = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    c.shownTrayNotification = true;
    return c;
}

} // namespace tessun::test
