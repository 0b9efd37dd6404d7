#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/AppConfig.h"
#include "steamvr/DriverSettings.h"

namespace {

using nlohmann::json;
using tessun::core::AppConfig;
using tessun::steamvr::parseIsoUtcSeconds;
using tessun::steamvr::parseIsoUtcTimestamp;
using tessun::steamvr::settingsFromJson;
using tessun::steamvr::settingsToJson;

constexpr const char* kDefaultDocument =
    R"({"audio":{"bufferSizeMs":10,"deviceId":""},)"
    R"("detection":{"cooldownMs":300,"fftSize":2048,"minDurationMs":300,"sensitivity":0.699999988079071},)"
    R"("shownTrayNotification":false,)"
    R"("steamvr":{"customActionBinding":"","dashboardClickEnabled":true},)"
    R"("training":{"dataFile":"training_data.bin"},"version":1})";

TEST(DriverSettingsDocument, DefaultRecordGivesTheKnownCompactText) {
    EXPECT_EQ(settingsToJson(AppConfig{}).dump(), kDefaultDocument);
}

TEST(DriverSettingsDocument, WritesEveryFieldWithItsJsonType) {
    AppConfig config;
    config.audio.deviceId = L"{0.0.1}.{Mikr\u00f6fon-\u30de\u30a4\u30af}";
    config.audio.deviceNamePattern = L"Other";
    config.audio.bufferSizeMs = 20;
    config.detection.sensitivity = 1.0f;
    config.detection.cooldownMs = 500;
    config.detection.fftSize = 4096;
    config.detection.minDurationMs = 250;
    config.steamvr.dashboardClickEnabled = false;
    config.steamvr.customActionBinding = "/actions/main/in/tap";
    config.training.dataFile = "profile.bin";
    config.training.lastTrainedTimestamp = std::chrono::system_clock::now();
    config.shownTrayNotification = true;
    config.version = 3;

    const std::string text = settingsToJson(config).dump();
    EXPECT_EQ(text, "{\"audio\":{\"bufferSizeMs\":20,\"deviceId\":\"{0.0.1}.{Mikr\xc3\xb6"
                    "fon-\xe3\x83\x9e\xe3\x82\xa4\xe3\x82\xaf}\"},"
                    "\"detection\":{\"cooldownMs\":500,\"fftSize\":4096,\"minDurationMs\":250,"
                    "\"sensitivity\":1.0},\"shownTrayNotification\":true,"
                    "\"steamvr\":{\"customActionBinding\":\"/actions/main/in/tap\","
                    "\"dashboardClickEnabled\":false},\"training\":{\"dataFile\":\"profile.bin\"},"
                    "\"version\":3}");

    config.detection.sensitivity = 0.0f;
    EXPECT_EQ(settingsToJson(config)["detection"].dump(),
              R"({"cooldownMs":500,"fftSize":4096,"minDurationMs":250,"sensitivity":0.0})");
}

TEST(DriverSettingsDocument, RoundTripKeepsEveryCarriedField) {
    AppConfig config;
    config.audio.deviceId = L"{0.0.1.00000000}.{3a4b-\u00fc\u4e2d}";
    config.audio.bufferSizeMs = 42;
    config.detection.sensitivity = 0.25f;
    config.detection.cooldownMs = 1200;
    config.detection.fftSize = 1000; // no range check on this path
    config.detection.minDurationMs = 150;
    config.steamvr.dashboardClickEnabled = false;
    config.steamvr.customActionBinding = "binding";
    config.training.dataFile = "other.bin";
    config.shownTrayNotification = true;
    config.version = 9;

    const auto decoded = settingsFromJson(json::parse(settingsToJson(config).dump()));
    ASSERT_TRUE(decoded.record) << decoded.problem;
    const AppConfig& back = *decoded.record;
    EXPECT_EQ(back.version, 9);
    EXPECT_EQ(back.audio.deviceId, config.audio.deviceId);
    EXPECT_EQ(back.audio.bufferSizeMs, 42);
    EXPECT_EQ(back.detection.sensitivity, 0.25f);
    EXPECT_EQ(back.detection.cooldownMs, 1200);
    EXPECT_EQ(back.detection.fftSize, 1000);
    EXPECT_EQ(back.detection.minDurationMs, 150);
    EXPECT_FALSE(back.steamvr.dashboardClickEnabled);
    EXPECT_EQ(back.steamvr.customActionBinding, "binding");
    EXPECT_EQ(back.training.dataFile, "other.bin");
    EXPECT_TRUE(back.shownTrayNotification);
}

TEST(DriverSettingsDocument, ReaderKeepsDefaultsForWhatIsMissingOrNotAnObject) {
    const AppConfig defaults;
    const auto read = [](const char* text) {
        const auto decoded = settingsFromJson(json::parse(text));
        EXPECT_TRUE(decoded.record) << decoded.problem;
        return decoded.record.value_or(AppConfig{});
    };
    const AppConfig versionOnly = read(R"({"version":7})");
    EXPECT_EQ(versionOnly.version, 7);
    EXPECT_EQ(versionOnly.audio.deviceNamePattern, defaults.audio.deviceNamePattern);
    EXPECT_EQ(versionOnly.detection.sensitivity, defaults.detection.sensitivity);
    EXPECT_EQ(versionOnly.training.dataFile, defaults.training.dataFile);
    EXPECT_FALSE(versionOnly.shownTrayNotification);

    const AppConfig badSection = read(R"({"detection":5,"steamvr":"x","audio":[1]})");
    EXPECT_EQ(badSection.detection.fftSize, 2048);
    EXPECT_EQ(badSection.detection.minDurationMs, 300);
    EXPECT_TRUE(badSection.steamvr.dashboardClickEnabled);
    EXPECT_EQ(badSection.audio.bufferSizeMs, 10);
    EXPECT_EQ(badSection.version, 1);

    // The device identifier is read; the pattern and last-trained time are not.
    const AppConfig withDevice = read(
        R"({"audio":{"deviceId":"abc","deviceNamePattern":"X","bufferSizeMs":50},"detection":{"sensitivity":5}})");
    EXPECT_EQ(withDevice.audio.deviceId, L"abc");
    EXPECT_EQ(withDevice.audio.deviceNamePattern, L"Ormund");
    EXPECT_EQ(withDevice.audio.bufferSizeMs, 50);
    EXPECT_EQ(withDevice.detection.sensitivity, 5.0f);
    EXPECT_FALSE(withDevice.training.lastTrainedTimestamp.has_value());
}

struct TimestampCase {
    const char* name;
    json value;
    std::optional<long long> secondsSinceEpoch;
};

TEST(ParseIsoUtcTimestamp, AcceptsOnlyWholeSecondUtcTexts) {
    const TimestampCase cases[] = {
        {"epoch", "1970-01-01T00:00:00Z", 0},
        {"a time in 2024", "2024-05-01T10:00:00Z", 1714557600},
        {"trailing characters are ignored", "2024-05-01T10:00:00Zjunk", 1714557600},
        {"before the epoch", "1969-12-31T23:59:59Z", std::nullopt},
        {"fraction of a second", "2024-05-01T10:00:00.250Z", std::nullopt},
        {"space instead of T", "2024-05-01 10:00:00Z", std::nullopt},
        {"no Z", "2024-05-01T10:00:00", std::nullopt},
        {"empty string", "", std::nullopt},
        {"number", 0, std::nullopt},
        {"null", nullptr, std::nullopt},
        // The system clock counts nanoseconds in 64 bits: it ends in 2262.
        {"the clock's last second", "2262-04-11T23:47:16Z", 9223372036},
        {"one second past the clock", "2262-04-11T23:47:17Z", std::nullopt},
        {"in 2263", "2263-01-01T00:00:00Z", std::nullopt},
        {"the calendar conversion's last second", "3000-12-31T23:59:59Z", std::nullopt},
        {"past the calendar conversion", "3001-01-01T00:00:00Z", std::nullopt},
    };
    for (const TimestampCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parseIsoUtcTimestamp(c.value);
        ASSERT_EQ(parsed.has_value(), c.secondsSinceEpoch.has_value());
        if (parsed) {
            EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(parsed->time_since_epoch()).count(),
                      *c.secondsSinceEpoch);
        }
    }
}

TEST(ParseIsoUtcSeconds, CoversTheCalendarConversionsYears) {
    EXPECT_EQ(parseIsoUtcSeconds("1970-01-01T00:00:00Z"), std::optional<std::int64_t>(0));
    EXPECT_EQ(parseIsoUtcSeconds("2262-04-11T23:47:17Z"), std::optional<std::int64_t>(9223372037));
    EXPECT_EQ(parseIsoUtcSeconds("3000-12-31T23:59:59Z"), std::optional<std::int64_t>(32535215999));
    EXPECT_EQ(parseIsoUtcSeconds("3001-01-01T00:00:00Z"), std::nullopt);
    EXPECT_EQ(parseIsoUtcSeconds("2024-05-01 10:00:00Z"), std::nullopt);
}

} // namespace
