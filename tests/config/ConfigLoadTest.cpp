// Loading config.json: validation of every field, corrupt files and their
// backups and the per-user paths.
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/SystemError.h"
#include "common/TextEncoding.h"
#include "common/win/UniqueHandle.h"
#include "core/ConfigJson.h"
#include "core/ConfigManager.h"
#include "tests/support/LogCapture.h"
#include "tests/config/ConfigTestSupport.h"

namespace tessun::core {
namespace {

namespace fs = std::filesystem;
using common::pathToUtf8;
using common::wideToUtf8;
using test::expectSameConfig;
using test::LogCapture;
using test::nonDefaultConfig;
using test::readBytes;
using test::TempDir;
using test::writeBytes;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::StartsWith;

using Seconds = std::chrono::seconds;
using TimePoint = std::chrono::system_clock::time_point;

std::string loadedLine(const fs::path& path) {
    return "Loaded config from: " + pathToUtf8(path);
}

bool isBackupStamp(const std::string& stamp) {
    if (stamp.size() != 15 || stamp[8] != '-') {
        return false;
    }
    for (std::size_t i = 0; i < stamp.size(); ++i) {
        if (i != 8 && (stamp[i] < '0' || stamp[i] > '9')) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Values inside a well-formed document

struct LoadCase {
    const char* document;
    std::function<void(AppConfig&)> expectedChange; // applied to the defaults
    std::vector<std::string> warnings;              // log lines before "Loaded config from"
};

void setSensitivity(AppConfig& c, float v) {
    c.detection.sensitivity = v;
}

const std::vector<LoadCase>& loadCases() {
    static const std::vector<LoadCase> cases = {
        {R"({})", nullptr, {}},
        // version: compared, reported, never stored
        {R"({"version": 2})", nullptr, {"Config written by version 2, reading on version 1"}},
        {R"({"version": "2"})", nullptr, {}},
        {R"({"version": 1.0})", nullptr, {}},
        {R"({"version": 4294967297})",
         nullptr,
         {"Config written by version 4294967297, reading on version 1"}},
        // sensitivity: any number, clamped to 0..1
        {R"({"detection": {"sensitivity": 1.5}})",
         [](AppConfig& c) { setSensitivity(c, 1.0f); },
         {"Config detection.sensitivity=1.5 out of range; clamping to 1"}},
        {R"({"detection": {"sensitivity": 2}})",
         [](AppConfig& c) { setSensitivity(c, 1.0f); },
         {"Config detection.sensitivity=2 out of range; clamping to 1"}},
        {R"({"detection": {"sensitivity": -0.25}})",
         [](AppConfig& c) { setSensitivity(c, 0.0f); },
         {"Config detection.sensitivity=-0.25 out of range; clamping to 0"}},
        {R"({"detection": {"sensitivity": 1e300}})",
         [](AppConfig& c) { setSensitivity(c, 1.0f); },
         {"Config detection.sensitivity=inf out of range; clamping to 1"}},
        {R"({"detection": {"sensitivity": 0}})", [](AppConfig& c) { setSensitivity(c, 0.0f); }, {}},
        {R"({"detection": {"sensitivity": 0.25}})", [](AppConfig& c) { setSensitivity(c, 0.25f); }, {}},
        {R"({"detection": {"sensitivity": "0.5"}})", nullptr, {}},
        // integers: JSON integers only, read at 64 bits, clamped with the value as written
        {R"({"detection": {"minDurationMs": 50}})",
         [](AppConfig& c) { c.detection.minDurationMs = 100; },
         {"Config detection.minDurationMs=50 out of range; clamping to 100"}},
        {R"({"detection": {"minDurationMs": 300.0}})", nullptr, {}},
        {R"({"detection": {"minDurationMs": 2000}})",
         [](AppConfig& c) { c.detection.minDurationMs = 2000; },
         {}},
        {R"({"detection": {"minDurationMs": 2001}})",
         [](AppConfig& c) { c.detection.minDurationMs = 2000; },
         {"Config detection.minDurationMs=2001 out of range; clamping to 2000"}},
        {R"({"detection": {"cooldownMs": 4294967295}})",
         [](AppConfig& c) { c.detection.cooldownMs = 2000; },
         {"Config detection.cooldownMs=4294967295 out of range; clamping to 2000"}},
        {R"({"detection": {"cooldownMs": 4294967396}})",
         [](AppConfig& c) { c.detection.cooldownMs = 2000; },
         {"Config detection.cooldownMs=4294967396 out of range; clamping to 2000"}},
        {R"({"detection": {"cooldownMs": -4294967196}})",
         [](AppConfig& c) { c.detection.cooldownMs = 100; },
         {"Config detection.cooldownMs=-4294967196 out of range; clamping to 100"}},
        {R"({"detection": {"cooldownMs": true}})", nullptr, {}},
        {R"({"audio": {"bufferSizeMs": 4}})",
         [](AppConfig& c) { c.audio.bufferSizeMs = 5; },
         {"Config audio.bufferSizeMs=4 out of range; clamping to 5"}},
        {R"({"audio": {"bufferSizeMs": 101}})",
         [](AppConfig& c) { c.audio.bufferSizeMs = 100; },
         {"Config audio.bufferSizeMs=101 out of range; clamping to 100"}},
        {R"({"audio": {"bufferSizeMs": 5}})", [](AppConfig& c) { c.audio.bufferSizeMs = 5; }, {}},
        // fftSize: clamped to 512..8192 and snapped to a power of two, ties down
        {R"({"detection": {"fftSize": 4096}})", [](AppConfig& c) { c.detection.fftSize = 4096; }, {}},
        {R"({"detection": {"fftSize": 1000}})",
         [](AppConfig& c) { c.detection.fftSize = 1024; },
         {"Config detection.fftSize=1000 not a power of 2; snapping to 1024"}},
        {R"({"detection": {"fftSize": 768}})",
         [](AppConfig& c) { c.detection.fftSize = 512; },
         {"Config detection.fftSize=768 not a power of 2; snapping to 512"}},
        {R"({"detection": {"fftSize": 3000}})",
         [](AppConfig& c) { c.detection.fftSize = 2048; },
         {"Config detection.fftSize=3000 not a power of 2; snapping to 2048"}},
        {R"({"detection": {"fftSize": 3100}})",
         [](AppConfig& c) { c.detection.fftSize = 4096; },
         {"Config detection.fftSize=3100 not a power of 2; snapping to 4096"}},
        {R"({"detection": {"fftSize": 6144}})",
         [](AppConfig& c) { c.detection.fftSize = 4096; },
         {"Config detection.fftSize=6144 not a power of 2; snapping to 4096"}},
        {R"({"detection": {"fftSize": 256}})",
         [](AppConfig& c) { c.detection.fftSize = 512; },
         {"Config detection.fftSize=256 not a power of 2; snapping to 512"}},
        {R"({"detection": {"fftSize": 0}})",
         [](AppConfig& c) { c.detection.fftSize = 512; },
         {"Config detection.fftSize=0 not a power of 2; snapping to 512"}},
        {R"({"detection": {"fftSize": -1}})",
         [](AppConfig& c) { c.detection.fftSize = 512; },
         {"Config detection.fftSize=-1 not a power of 2; snapping to 512"}},
        {R"({"detection": {"fftSize": 9000}})",
         [](AppConfig& c) { c.detection.fftSize = 8192; },
         {"Config detection.fftSize=9000 not a power of 2; snapping to 8192"}},
        {R"({"detection": {"fftSize": 16384}})",
         [](AppConfig& c) { c.detection.fftSize = 8192; },
         {"Config detection.fftSize=16384 not a power of 2; snapping to 8192"}},
        {R"({"detection": {"fftSize": 8192}})", [](AppConfig& c) { c.detection.fftSize = 8192; }, {}},
        {R"({"detection": {"fftSize": 4294967808}})",
         [](AppConfig& c) { c.detection.fftSize = 8192; },
         {"Config detection.fftSize=4294967808 not a power of 2; snapping to 8192"}},
        // warnings come in field order, whatever the document's order
        {R"({"detection": {"fftSize": 100, "cooldownMs": 1, "minDurationMs": 1, "sensitivity": 5},
             "audio": {"bufferSizeMs": 1}})",
         [](AppConfig& c) {
             c.audio.bufferSizeMs = 5;
             c.detection = {1.0f, 100, 100, 512};
         },
         {"Config audio.bufferSizeMs=1 out of range; clamping to 5",
          "Config detection.sensitivity=5 out of range; clamping to 1",
          "Config detection.minDurationMs=1 out of range; clamping to 100",
          "Config detection.cooldownMs=1 out of range; clamping to 100",
          "Config detection.fftSize=100 not a power of 2; snapping to 512"}},
        // sections of the wrong type read as empty
        {R"({"audio": 5, "detection": [], "steamvr": "x", "training": null})", nullptr, {}},
        // texts
        {"{\"audio\": {\"deviceId\": \"h\xc3\xa9llo \xf0\x9f\x8e\xa7\", \"deviceNamePattern\": \"\"}}",
         [](AppConfig& c) {
             c.audio.deviceId = L"h\u00e9llo \U0001F3A7";
             c.audio.deviceNamePattern.clear();
         },
         {}},
        {R"({"audio": {"deviceId": null, "deviceNamePattern": 7}})", nullptr, {}},
        {R"({"steamvr": {"dashboardClickEnabled": false, "customActionBinding": "/actions/tap"}})",
         [](AppConfig& c) {
             c.steamvr.dashboardClickEnabled = false;
             c.steamvr.customActionBinding = "/actions/tap";
         },
         {}},
        {R"({"steamvr": {"dashboardClickEnabled": 0, "customActionBinding": null}})", nullptr, {}},
        {R"({"training": {"dataFile": "other.bin"}})",
         [](AppConfig& c) { c.training.dataFile = "other.bin"; },
         {}},
        {R"({"training": {"dataFile": 42}})", nullptr, {}},
        // the data file: a plain file name in the configuration directory, nothing else
        {R"({"training": {"dataFile": "my profile.v2.bin"}})",
         [](AppConfig& c) { c.training.dataFile = "my profile.v2.bin"; },
         {}},
        {R"({"training": {"dataFile": "C:\\profiles\\mine.bin"}})",
         nullptr,
         {"Config training.dataFile=\"C:\\profiles\\mine.bin\" is not a plain file name; using "
          "training_data.bin"}},
        {R"({"training": {"dataFile": "/profiles/mine.bin"}})",
         nullptr,
         {"Config training.dataFile=\"/profiles/mine.bin\" is not a plain file name; using "
          "training_data.bin"}},
        {R"({"training": {"dataFile": "..\\training_data.bin"}})",
         nullptr,
         {"Config training.dataFile=\"..\\training_data.bin\" is not a plain file name; using "
          "training_data.bin"}},
        {R"({"training": {"dataFile": "../training_data.bin"}})",
         nullptr,
         {"Config training.dataFile=\"../training_data.bin\" is not a plain file name; using "
          "training_data.bin"}},
        {R"({"training": {"dataFile": ".."}})",
         nullptr,
         {"Config training.dataFile=\"..\" is not a plain file name; using training_data.bin"}},
        {R"({"training": {"dataFile": "C:mine.bin"}})",
         nullptr,
         {"Config training.dataFile=\"C:mine.bin\" is not a plain file name; using training_data.bin"}},
        {R"({"training": {"dataFile": "\\\\host\\share\\x.bin"}})",
         nullptr,
         {"Config training.dataFile=\"\\\\host\\share\\x.bin\" is not a plain file name; using "
          "training_data.bin"}},
        {R"({"training": {"dataFile": "sub\\x.bin"}})",
         nullptr,
         {"Config training.dataFile=\"sub\\x.bin\" is not a plain file name; using training_data.bin"}},
        {R"({"training": {"dataFile": "x.bin:stream"}})",
         nullptr,
         {"Config training.dataFile=\"x.bin:stream\" is not a plain file name; using training_data.bin"}},
        {R"({"training": {"dataFile": ""}})",
         nullptr,
         {"Config training.dataFile=\"\" is not a plain file name; using training_data.bin"}},
        {R"({"training": {"dataFile": "com1.bin"}})",
         nullptr,
         {"Config training.dataFile=\"com1.bin\" is not a plain file name; using training_data.bin"}},
        // lastTrainedTimestamp: whole seconds since the epoch, or null
        {R"({"training": {"lastTrainedTimestamp": 1700000000}})",
         [](AppConfig& c) { c.training.lastTrainedTimestamp = TimePoint(Seconds(1700000000)); },
         {}},
        {R"({"training": {"lastTrainedTimestamp": -5}})",
         [](AppConfig& c) { c.training.lastTrainedTimestamp = TimePoint(Seconds(-5)); },
         {}},
        {R"({"training": {"lastTrainedTimestamp": null}})", nullptr, {}},
        {R"({"training": {"lastTrainedTimestamp": "2024-01-01"}})",
         nullptr,
         {"Config training.lastTrainedTimestamp has wrong type; using default"}},
        {R"({"training": {"lastTrainedTimestamp": 1.5}})",
         nullptr,
         {"Config training.lastTrainedTimestamp has wrong type; using default"}},
        {R"({"training": {"lastTrainedTimestamp": 9300000000}})",
         nullptr,
         {"Config training.lastTrainedTimestamp=9300000000 out of range; using default"}},
        {R"({"training": {"lastTrainedTimestamp": -9300000000}})",
         nullptr,
         {"Config training.lastTrainedTimestamp=-9300000000 out of range; using default"}},
        {R"({"training": {"lastTrainedTimestamp": 18446744073709551615}})",
         nullptr,
         {"Config training.lastTrainedTimestamp=18446744073709551615 out of range; using default"}},
        // the tray flag: a JSON boolean, else false
        {R"({"shownTrayNotification": true})", [](AppConfig& c) { c.shownTrayNotification = true; }, {}},
        {R"({"shownTrayNotification": 1})", nullptr, {}},
    };
    return cases;
}

TEST(ConfigLoad, ReadsEachFieldFromWellFormedDocuments) {
    TempDir dir;
    const fs::path file = dir / L"config.json";
    for (const LoadCase& c : loadCases()) {
        SCOPED_TRACE(c.document);
        writeBytes(file, c.document);
        ConfigManagerImpl store;
        LogCapture log(common::LogLevel::Info);

        EXPECT_TRUE(store.loadFrom(file));

        AppConfig expected;
        if (c.expectedChange) {
            c.expectedChange(expected);
        }
        expectSameConfig(store.config(), expected);
        std::vector<std::string> lines = c.warnings;
        lines.push_back(loadedLine(file));
        EXPECT_THAT(log.messages(), ElementsAreArray(lines));
        EXPECT_TRUE(fs::exists(file)) << "a good file is never moved";
    }
}

TEST(ConfigLoad, UnsignedIntegersBeyondTheSignedRangeAreClampedNotWrapped) {
    TempDir dir;
    const fs::path file = dir / L"config.json";
    writeBytes(
        file,
        R"({"detection": {"cooldownMs": 18446744073709551615, "minDurationMs": 18446744073709551516}})");
    ConfigManagerImpl store;
    LogCapture log(common::LogLevel::Info);

    store.loadFrom(file);

    EXPECT_EQ(store.config().detection.cooldownMs, 2000);
    EXPECT_EQ(store.config().detection.minDurationMs, 2000);
    const auto lines = log.messages();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_THAT(lines[0], StartsWith("Config detection.minDurationMs="));
    EXPECT_THAT(lines[1], StartsWith("Config detection.cooldownMs="));
}

TEST(ConfigLoad, MissingAndWronglyTypedValuesKeepTheCurrentRecord) {
    TempDir dir;
    const fs::path file = dir / L"config.json";
    const AppConfig before = nonDefaultConfig();

    // Every value of the wrong type: each field keeps its current value, except
    // the tray flag, whose default is always false.
    writeBytes(file, R"({"audio": {"deviceNamePattern": 1, "deviceId": null, "bufferSizeMs": "x"},
        "detection": {"sensitivity": "x", "minDurationMs": 450.0, "cooldownMs": true, "fftSize": null},
        "steamvr": {"dashboardClickEnabled": 0, "customActionBinding": null},
        "training": {"dataFile": 7, "lastTrainedTimestamp": "x"},
        "shownTrayNotification": "yes", "version": "1"})");
    {
        ConfigManagerImpl store;
        store.config() = before;
        LogCapture log(common::LogLevel::Info);
        store.loadFrom(file);
        AppConfig expected = before;
        expected.shownTrayNotification = false;
        expectSameConfig(store.config(), expected);
        EXPECT_THAT(log.messages(),
                    ElementsAre("Config training.lastTrainedTimestamp has wrong type; using default",
                                loadedLine(file)));
    }
    // Missing keys: the same, and a missing time stamp is cleared.
    writeBytes(file, "{}");
    {
        ConfigManagerImpl store;
        store.config() = before;
        store.loadFrom(file);
        AppConfig expected = before;
        expected.shownTrayNotification = false;
        expected.training.lastTrainedTimestamp.reset();
        expectSameConfig(store.config(), expected);
    }
}

// ---------------------------------------------------------------------------
// A config file that is missing, held by another program or being replaced

// How a test's store reads config.json: each pause is recorded and runs the
// step given for it (the n-th pause runs steps[n] when there is one), without
// sleeping; while `locked` is set, every read of the open file fails as
// Windows fails a read of a range that another program has locked.
struct Reading {
    std::vector<std::chrono::milliseconds> pauses;
    std::vector<std::function<void()>> steps;
    bool locked = false;

    ConfigFileReading seams() {
        ConfigFileReading r;
        r.wait = [this](std::chrono::milliseconds pause) {
            const std::size_t index = pauses.size();
            pauses.push_back(pause);
            if (index < steps.size() && steps[index]) {
                steps[index]();
            }
        };
        r.read = [this](void* file, char* buffer, unsigned long size, unsigned long& read,
                        unsigned long& error) {
            if (locked) {
                error = ERROR_LOCK_VIOLATION;
                return false;
            }
            return ReadFile(file, buffer, size, &read, nullptr) != FALSE;
        };
        return r;
    }
};

// Opens `file` as another program would, with the given sharing.
common::UniqueHandle holdFile(const fs::path& file, DWORD share) {
    return common::UniqueHandle(CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr,
                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

std::string unreadableLine(const fs::path& file, DWORD error) {
    return "Could not read config file " + pathToUtf8(file) + ": " + common::systemErrorText(error) +
           "; using defaults";
}

TEST(ConfigLoad, TheOutcomeOfTheLastLoadIsKept) {
    TempDir dir;
    const struct {
        const char* content; // null: no file
        ConfigLoadOutcome outcome;
    } cases[] = {
        {nullptr, ConfigLoadOutcome::Missing},
        {R"({"shownTrayNotification": true})", ConfigLoadOutcome::Loaded},
        {"[]", ConfigLoadOutcome::Corrupt},
    };
    Reading reading;
    ConfigManagerImpl store(dir.path(), reading.seams());
    EXPECT_EQ(store.loadOutcome(), ConfigLoadOutcome::NotLoaded);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content != nullptr ? c.content : "no file");
        std::error_code ignored;
        fs::remove(store.configFilePath(), ignored);
        if (c.content != nullptr) {
            writeBytes(store.configFilePath(), c.content);
        }
        EXPECT_TRUE(store.load());
        EXPECT_EQ(store.loadOutcome(), c.outcome);
    }
}

// A missing file keeps the record, is looked for once more after one pause
// (a replacement can leave the name empty for a moment), and is no reason
// for a backup.
TEST(ConfigLoad, AMissingFileKeepsTheRecordAfterOneMoreLook) {
    TempDir dir;
    const fs::path file = dir / L"config.json";
    Reading reading;
    ConfigManagerImpl store(dir.path(), reading.seams());
    store.config() = nonDefaultConfig();
    LogCapture log(common::LogLevel::Info);

    EXPECT_TRUE(store.loadFrom(file));

    EXPECT_EQ(store.loadOutcome(), ConfigLoadOutcome::Missing);
    EXPECT_EQ(reading.pauses, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(100)});
    expectSameConfig(store.config(), nonDefaultConfig());
    EXPECT_THAT(log.messages(), ElementsAre("No config file at " + pathToUtf8(file) + "; using defaults"));
    EXPECT_TRUE(dir.entries().empty());
}

// The driver replaces config.json while the program starts: the name is
// empty for a moment, or the file held or locked by the replacement.
TEST(ConfigLoad, AFileThatComesBackWithinTheRetriesIsLoaded) {
    const std::string document = R"({"detection": {"minDurationMs": 450}})";
    TempDir dir;
    const fs::path file = dir / L"config.json";
    Reading reading;
    common::UniqueHandle holder;
    const auto appear = [&] { writeBytes(file, document); };
    const auto appearHeld = [&] {
        writeBytes(file, document);
        holder = holdFile(file, 0);
        ASSERT_TRUE(holder.valid());
    };
    const auto release = [&] { holder.reset(); };
    const auto unlock = [&] { reading.locked = false; };
    const struct {
        const char* name;
        bool held;   // held without sharing from the start
        bool locked; // locked from the start
        std::vector<std::function<void()>> steps;
        std::size_t pauses;
    } cases[] = {
        {"missing, then there", false, false, {appear}, 1},
        {"missing, then held, then released", false, false, {appearHeld, nullptr, release}, 3},
        {"held without sharing, then released", true, false, {nullptr, nullptr, nullptr, release}, 4},
        {"locked, then unlocked", false, true, {nullptr, unlock}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove(file, ignored);
        if (c.held) {
            appearHeld();
        } else if (c.locked) {
            appear();
        }
        reading = Reading{};
        reading.steps = c.steps;
        reading.locked = c.locked;
        ConfigManagerImpl store(dir.path(), reading.seams());
        LogCapture log(common::LogLevel::Info);

        EXPECT_TRUE(store.loadFrom(file));

        EXPECT_EQ(store.loadOutcome(), ConfigLoadOutcome::Loaded);
        EXPECT_EQ(reading.pauses.size(), c.pauses);
        EXPECT_EQ(store.config().detection.minDurationMs, 450);
        EXPECT_THAT(log.messages(), ElementsAre(loadedLine(file)));
        holder.reset();
    }
}

// A file that is there but cannot be read within the retries (about a second)
// is reported with the system's reason. It is not taken for a missing file:
// the record is kept, nothing is backed up and the file stays as it was.
TEST(ConfigLoad, AFileThatStaysUnreadableIsReportedWithTheSystemsReason) {
    const std::string document = R"({"shownTrayNotification": true})";
    TempDir dir;
    const fs::path file = dir / L"config.json";
    writeBytes(file, document);
    const fs::path folderNamedLikeTheFile = dir / L"config.json.d";
    fs::create_directory(folderNamedLikeTheFile);
    const struct {
        const char* name;
        DWORD share; // of another program holding the file open; MAXDWORD: none does
        bool locked;
        fs::path path;
        DWORD error;
    } cases[] = {
        {"held without sharing", 0, false, file, ERROR_SHARING_VIOLATION},
        {"held without read sharing", FILE_SHARE_WRITE, false, file, ERROR_SHARING_VIOLATION},
        {"locked", MAXDWORD, true, file, ERROR_LOCK_VIOLATION},
        {"a folder", MAXDWORD, false, folderNamedLikeTheFile, ERROR_ACCESS_DENIED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        common::UniqueHandle holder;
        if (c.share != MAXDWORD) {
            holder = holdFile(file, c.share);
            ASSERT_TRUE(holder.valid());
        }
        Reading reading;
        reading.locked = c.locked;
        ConfigManagerImpl store(dir.path(), reading.seams());
        store.config() = nonDefaultConfig();
        store.config().shownTrayNotification = false;
        const AppConfig before = store.config();
        LogCapture log(common::LogLevel::Info);

        EXPECT_TRUE(store.loadFrom(c.path));

        EXPECT_EQ(store.loadOutcome(), ConfigLoadOutcome::Unreadable);
        EXPECT_EQ(reading.pauses, std::vector<std::chrono::milliseconds>(9, std::chrono::milliseconds(100)))
            << "ten reads, a second in all";
        expectSameConfig(store.config(), before);
        EXPECT_THAT(log.messages(), ElementsAre(unreadableLine(c.path, c.error)));
        EXPECT_THAT(log.messages(common::LogLevel::Warn), ElementsAre(unreadableLine(c.path, c.error)));
        holder.reset();
        EXPECT_EQ(readBytes(file), document);
        EXPECT_THAT(dir.entries(), ElementsAre(L"config.json", L"config.json.d"));
    }
}

TEST(ConfigLoad, LogLinesShowPathsAsPlainText) {
    TempDir dir;
    const fs::path file = dir / L"Caf\u00e9" / L"config.json";
    fs::create_directory(file.parent_path());
    writeBytes(file, "{}");
    ConfigManagerImpl store;
    LogCapture log(common::LogLevel::Info);

    store.loadFrom(file);

    const std::string expectedPath = wideToUtf8(dir.path().wstring()) + "\\Caf\xc3\xa9\\config.json";
    EXPECT_THAT(log.messages(), ElementsAre("Loaded config from: " + expectedPath));
}

TEST(ConfigLoad, OneTrailingEndOfFileMarkEndsTheText) {
    for (const std::string& content :
         {std::string("{\"shownTrayNotification\": true}\x1a"),
          std::string("{\r\n    \"shownTrayNotification\": true\r\n}\r\n\x1a")}) {
        SCOPED_TRACE(content);
        TempDir dir;
        const fs::path file = dir / L"config.json";
        writeBytes(file, content);
        ConfigManagerImpl store;
        LogCapture log(common::LogLevel::Info);

        EXPECT_TRUE(store.loadFrom(file));

        EXPECT_TRUE(store.config().shownTrayNotification);
        EXPECT_THAT(log.messages(), ElementsAre(loadedLine(file)));
        EXPECT_THAT(dir.entries(), ElementsAre(L"config.json")) << "nothing is backed up";
        EXPECT_EQ(readBytes(file), content);
    }
}

// ---------------------------------------------------------------------------
// Corrupt files

TEST(ConfigLoad, CorruptFilesAreBackedUpAndTheDefaultsUsed) {
    const std::vector<std::string> corrupt = {
        "",
        "[]",
        "null",
        "\"text\"",
        "42",
        "// comment\n{}",
        "{\"version\": 1 /* comment */}",
        "{\"audio\": {\"bufferSizeMs\": 10}",
        "{\"audio\": {\"deviceId\": \"\xff\xfe\"}}",
        "{\"shownTrayNotification\": true}\x1a\x1a",
        "{\"shownTrayNotification\": true}\x1a{}",
    };
    for (const std::string& content : corrupt) {
        SCOPED_TRACE(content);
        TempDir dir;
        const fs::path file = dir / L"config.json";
        writeBytes(file, content);
        ConfigManagerImpl store;
        store.config() = nonDefaultConfig();
        LogCapture log(common::LogLevel::Info);

        EXPECT_TRUE(store.loadFrom(file));

        expectSameConfig(store.config(), AppConfig{});
        const auto entries = dir.entries();
        ASSERT_EQ(entries.size(), 1u);
        const std::string backupName = wideToUtf8(entries[0]);
        const std::string prefix = "config.json.corrupted.";
        ASSERT_THAT(backupName, StartsWith(prefix));
        EXPECT_TRUE(isBackupStamp(backupName.substr(prefix.size()))) << backupName;
        EXPECT_EQ(readBytes(dir / entries[0]), content);
        EXPECT_THAT(log.messages(),
                    ElementsAre("Config file corrupted; backing up and using defaults: " + pathToUtf8(file),
                                "Backed up corrupt config to: " + pathToUtf8(dir / entries[0])));
    }
}

// A file larger than 1 MiB is refused without being parsed, and one nested
// deeper than 256 levels before it is built: both are corrupt files.
TEST(ConfigLoad, FilesTooLargeOrNestedTooDeeplyAreCorrupt) {
    const std::string object = R"({"detection": {"cooldownMs": 500}})";
    const auto padded = [&](std::size_t size) { return object + std::string(size - object.size(), ' '); };
    const auto nested = [](std::size_t levels) {
        return "{\"a\": " + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
    };
    constexpr std::size_t kMiB = 1024 * 1024;
    const struct {
        const char* label;
        std::string content;
        bool corrupt;
    } cases[] = {
        {"exactly 1 MiB", padded(kMiB), false},
        {"1 MiB and one byte", padded(kMiB + 1), true},
        {"1 MiB and an end-of-file mark", padded(kMiB) + "\x1a", true},
        {"50 MB of [", std::string(50'000'000, '['), true},
        {"256 levels", nested(256), false},
        {"257 levels", nested(257), true},
        {"5,000,001 levels in 10 MB", nested(5'000'001), true},
        {"300 levels in 1 MiB", nested(300) + std::string(kMiB - nested(300).size(), ' '), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const fs::path file = dir / L"config.json";
        writeBytes(file, c.content);
        ConfigManagerImpl store;
        store.config() = nonDefaultConfig();
        LogCapture log(common::LogLevel::Info);

        EXPECT_TRUE(store.loadFrom(file));

        const auto entries = dir.entries();
        ASSERT_EQ(entries.size(), 1u);
        if (!c.corrupt) {
            EXPECT_EQ(entries[0], L"config.json");
            EXPECT_THAT(log.messages(), ElementsAre(loadedLine(file)));
            continue;
        }
        expectSameConfig(store.config(), AppConfig{});
        EXPECT_THAT(wideToUtf8(entries[0]), StartsWith("config.json.corrupted."));
        EXPECT_TRUE(readBytes(dir / entries[0]) == c.content) << "the backup holds the file unchanged";
        EXPECT_THAT(log.messages(),
                    ElementsAre("Config file corrupted; backing up and using defaults: " + pathToUtf8(file),
                                "Backed up corrupt config to: " + pathToUtf8(dir / entries[0])));
    }
}

// Another program holds the corrupt file open without delete sharing: the
// file stays, and the log says why.
TEST(ConfigLoad, ACorruptFileHeldOpenByAnotherProgramIsReportedAsASharingViolation) {
    TempDir dir;
    const fs::path file = dir / L"config.json";
    writeBytes(file, "[]");
    const common::UniqueHandle holder(CreateFileW(file.c_str(), GENERIC_READ,
                                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(holder.valid());
    ConfigManagerImpl store;
    store.config() = nonDefaultConfig();
    LogCapture log(common::LogLevel::Info);

    EXPECT_TRUE(store.loadFrom(file));

    expectSameConfig(store.config(), AppConfig{});
    EXPECT_EQ(dir.entries(), std::vector<std::wstring>{L"config.json"});
    const auto lines = log.messages();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[1], StartsWith("Could not rename corrupt config to " + pathToUtf8(dir.path()) +
                                     "\\config.json.corrupted."));
    EXPECT_THAT(lines[1], EndsWith(": " + common::systemErrorText(ERROR_SHARING_VIOLATION)));
}

// Creates `count` backups named with consecutive days from `firstDay` of `yearMonth`.
std::vector<std::wstring> makeOldBackups(const TempDir& dir, const std::wstring& yearMonth, int firstDay,
                                         int count) {
    std::vector<std::wstring> names;
    for (int day = firstDay; day < firstDay + count; ++day) {
        const std::wstring dd = (day < 10 ? L"0" : L"") + std::to_wstring(day);
        names.push_back(L"config.json.corrupted." + yearMonth + dd + L"-120000");
        writeBytes(dir / names.back(), "old backup");
    }
    return names;
}

std::vector<std::wstring> backupsIn(const TempDir& dir) {
    std::vector<std::wstring> backups;
    for (const auto& name : dir.entries()) {
        if (name.rfind(L"config.json.corrupted.", 0) == 0) {
            backups.push_back(name);
        }
    }
    return backups;
}

TEST(ConfigLoad, PruningKeepsTheNewBackupAndTheFourNewestOlderOnes) {
    TempDir dir;
    auto older = makeOldBackups(dir, L"202001", 1, 7);
    // Any kind of entry with the prefix counts as a backup.
    fs::remove(dir / older[0]);
    fs::create_directory(dir / older[0]);
    writeBytes(dir / L"config.json.bak", "not a backup");
    writeBytes(dir / L"config.json", "[]");
    ConfigManagerImpl store;

    store.loadFrom(dir / L"config.json");

    const auto backups = backupsIn(dir);
    ASSERT_EQ(backups.size(), 5u);
    EXPECT_EQ(std::vector<std::wstring>(backups.begin(), backups.begin() + 4),
              std::vector<std::wstring>(older.begin() + 3, older.end()));
    EXPECT_EQ(readBytes(dir / backups[4]), "[]"); // the new one sorts last here
    EXPECT_TRUE(fs::exists(dir / L"config.json.bak"));
    EXPECT_FALSE(fs::exists(dir / L"config.json"));
}

TEST(ConfigLoad, PruningNeverRemovesTheNewBackupWhenOlderOnesCarryLaterStamps) {
    TempDir dir;
    // Backups made while the clock was set decades ahead.
    auto older = makeOldBackups(dir, L"209901", 1, 7);
    writeBytes(dir / L"config.json", "{broken");
    ConfigManagerImpl store;
    LogCapture log(common::LogLevel::Info);

    store.loadFrom(dir / L"config.json");

    const auto backups = backupsIn(dir);
    ASSERT_EQ(backups.size(), 5u);
    EXPECT_EQ(readBytes(dir / backups[0]), "{broken");
    EXPECT_EQ(std::vector<std::wstring>(backups.begin() + 1, backups.end()),
              std::vector<std::wstring>(older.begin() + 3, older.end()));
    const auto lines = log.messages();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "Backed up corrupt config to: " + pathToUtf8(dir / backups[0]));
}

TEST(ConfigLoad, AFailedPruneIsReportedAndTheOthersStillGo) {
    TempDir dir;
    auto older = makeOldBackups(dir, L"202001", 1, 7);
    // A non-empty directory cannot be removed.
    fs::remove(dir / older[1]);
    fs::create_directory(dir / older[1]);
    writeBytes(dir / older[1] / L"inside", "x");
    writeBytes(dir / L"config.json", "[]");
    ConfigManagerImpl store;
    LogCapture log(common::LogLevel::Info);

    store.loadFrom(dir / L"config.json");

    EXPECT_FALSE(fs::exists(dir / older[0]));
    EXPECT_TRUE(fs::exists(dir / older[1]));
    EXPECT_FALSE(fs::exists(dir / older[2]));
    EXPECT_EQ(backupsIn(dir).size(), 6u);
    const auto lines = log.messages();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_THAT(lines[2], StartsWith("Could not prune old backup " + pathToUtf8(dir / older[1]) + ": "));
}

// Runs `attempt` with the current backup stamp until the clock shows the same
// second before and after it, so that the attempt saw a single stamp.
void withSteadyStamp(const std::function<void(const std::string&)>& attempt) {
    for (int tries = 0; tries < 5; ++tries) {
        const std::string stamp = backupTimestamp();
        attempt(stamp);
        if (backupTimestamp() == stamp) {
            return;
        }
    }
    FAIL() << "the clock kept crossing a second boundary";
}

TEST(ConfigLoad, ASecondCorruptLoadInTheSameSecondReplacesTheFirstBackup) {
    withSteadyStamp([](const std::string& stamp) {
        TempDir dir;
        ConfigManagerImpl store;
        writeBytes(dir / L"config.json", "first");
        store.loadFrom(dir / L"config.json");
        writeBytes(dir / L"config.json", "second");
        store.loadFrom(dir / L"config.json");
        if (backupTimestamp() != stamp) {
            return; // retried by the caller
        }
        const auto backups = backupsIn(dir);
        ASSERT_EQ(backups.size(), 1u);
        EXPECT_EQ(readBytes(dir / backups[0]), "second");
    });
}

TEST(ConfigLoad, AFailedBackupLeavesTheFileInPlaceAndPrunesNothing) {
    withSteadyStamp([](const std::string& stamp) {
        TempDir dir;
        auto older = makeOldBackups(dir, L"202001", 1, 6);
        // A non-empty directory already holds the backup name.
        const fs::path blocked = dir / (L"config.json.corrupted." + fs::path(stamp).wstring());
        fs::create_directory(blocked);
        writeBytes(blocked / L"inside", "x");
        writeBytes(dir / L"config.json", "[]");
        ConfigManagerImpl store;
        store.config() = nonDefaultConfig();
        LogCapture log(common::LogLevel::Info);

        EXPECT_TRUE(store.loadFrom(dir / L"config.json"));

        if (backupTimestamp() != stamp) {
            return; // retried by the caller
        }
        expectSameConfig(store.config(), AppConfig{});
        EXPECT_EQ(readBytes(dir / L"config.json"), "[]");
        EXPECT_EQ(backupsIn(dir).size(), 7u);
        const auto lines = log.messages();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_THAT(lines[1], StartsWith("Could not rename corrupt config to " + pathToUtf8(blocked) + ": "));
        EXPECT_GT(lines[1].size(),
                  ("Could not rename corrupt config to " + pathToUtf8(blocked) + ": ").size());
    });
}

TEST(ConfigLoad, BackupStampIsTheLocalTime) {
    SYSTEMTIME before{};
    GetLocalTime(&before);
    const std::string stamp = backupTimestamp();
    SYSTEMTIME after{};
    GetLocalTime(&after);

    ASSERT_TRUE(isBackupStamp(stamp)) << stamp;
    auto format = [](const SYSTEMTIME& t) {
        char text[32];
        std::snprintf(text, sizeof text, "%04u%02u%02u-%02u%02u%02u", t.wYear, t.wMonth, t.wDay, t.wHour,
                      t.wMinute, t.wSecond);
        return std::string(text);
    };
    EXPECT_TRUE(stamp == format(before) || stamp == format(after)) << stamp;
}

// ---------------------------------------------------------------------------
// The store's paths and lifecycle

TEST(ConfigStore, PathsLieInTheUsersApplicationDataFolder) {
    const wchar_t* appData = _wgetenv(L"APPDATA");
    ASSERT_NE(appData, nullptr);
    ConfigManagerImpl store;

    EXPECT_EQ(resolveConfigDirectory(), fs::path(appData) / L"Tessun");
    EXPECT_EQ(store.configDirectory(), fs::path(appData) / L"Tessun");
    EXPECT_EQ(store.configFilePath(), fs::path(appData) / L"Tessun" / L"config.json");
    EXPECT_EQ(store.trainingDataPath(), fs::path(appData) / L"Tessun" / L"training_data.bin");
}

// A name set in memory is held to the rule of the file: anything but a plain
// file name gives the default file in the configuration directory.
TEST(ConfigStore, TrainingDataPathTakesOnlyAPlainFileName) {
    const wchar_t* appData = _wgetenv(L"APPDATA");
    ASSERT_NE(appData, nullptr);
    const fs::path folder = fs::path(appData) / L"Tessun";
    ConfigManagerImpl store;
    LogCapture logs;
    const struct {
        const char* name;
        const wchar_t* file; // nullptr: the default
    } cases[] = {
        {"mine.bin", L"mine.bin"}, {"C:\\profiles\\mine.bin", nullptr},
        {"..\\mine.bin", nullptr}, {"\\\\host\\share\\x.bin", nullptr},
        {"D:mine.bin", nullptr},   {".", nullptr},
        {"NUL", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        store.config().training.dataFile = c.name;
        EXPECT_EQ(store.trainingDataPath(), folder / (c.file ? c.file : L"training_data.bin"));
        EXPECT_EQ(logs.countStartingWith(common::LogLevel::Warn, "Training data file \""), c.file ? 0u : 1u);
    }
}

TEST(ConfigStore, TrainingFileNameUsesTheAnsiCodePage) {
    if (GetACP() != 1252) {
        GTEST_SKIP() << "needs the Western European ANSI code page";
    }
    ConfigManagerImpl store;
    store.config().training.dataFile = "caf\xe9\x80.bin";
    EXPECT_EQ(store.trainingDataPath().filename().wstring(), L"caf\u00e9\u20ac.bin");
}

TEST(ConfigStore, CreatedStoreHoldsTheDefaultsAndResetRestoresThem) {
    auto store = createConfigManager();
    ASSERT_NE(store, nullptr);
    expectSameConfig(store->config(), AppConfig{});

    store->config() = nonDefaultConfig();
    LogCapture log(common::LogLevel::Debug);
    store->resetToDefaults();

    expectSameConfig(std::as_const(*store).config(), AppConfig{});
    EXPECT_THAT(log.messages(), ElementsAre("Configuration reset to defaults"));
}

// ---------------------------------------------------------------------------
// Getters and conversions on their own

TEST(ConfigJson, WideGetterWarnsAboutInvalidUtf8AndKeepsTheDefault) {
    const nlohmann::json section = {{"deviceId", std::string("ab\xff")}};
    LogCapture log(common::LogLevel::Info);

    EXPECT_EQ(getWString(section, "deviceId", L"keep"), L"keep");
    EXPECT_THAT(log.messages(), ElementsAre("Config field has invalid UTF-8; using default: deviceId"));
}

TEST(ConfigJson, SectionsOfTheWrongTypeReadAsEmpty) {
    const nlohmann::json root = {{"audio", 5}, {"detection", {{"fftSize", 1024}}}};
    EXPECT_TRUE(getSection(root, "audio").is_object());
    EXPECT_TRUE(getSection(root, "audio").empty());
    EXPECT_TRUE(getSection(root, "missing").empty());
    EXPECT_TRUE(getSection(nlohmann::json::array(), "audio").empty());
    EXPECT_EQ(getSection(root, "detection").at("fftSize"), 1024);
}

} // namespace
} // namespace tessun::core
