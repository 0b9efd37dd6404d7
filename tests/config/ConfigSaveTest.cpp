// Saving config.json: the document's exact text, the round trip through the
// loader, and the atomic replacement with its failures.
#include <windows.h>

#include <chrono>
#include <string>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/TextEncoding.h"
#include "core/ConfigFileWriter.h"
#include "core/ConfigJson.h"
#include "core/ConfigManager.h"
#include "tests/support/LogCapture.h"
#include "tests/config/ConfigTestSupport.h"

namespace tessun::core {
namespace {

namespace fs = std::filesystem;
using common::pathToUtf8;
using test::expectSameConfig;
using test::LogCapture;
using test::nonDefaultConfig;
using test::readBytes;
using test::TempDir;
using test::writeBytes;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Expected bytes of a first save from a default store: keys in alphabetical order at every level,
// four-space indentation, LF line ends and no trailing newline, so any change to key order,
// spacing or number formatting breaks the exact comparison in the test below.
const char kDefaultDocument[] = "{\n"
                                "    \"audio\": {\n"
                                "        \"bufferSizeMs\": 10,\n"
                                "        \"deviceId\": null,\n"
                                "        \"deviceNamePattern\": \"Ormund\"\n"
                                "    },\n"
                                "    \"detection\": {\n"
                                "        \"cooldownMs\": 300,\n"
                                "        \"fftSize\": 2048,\n"
                                "        \"minDurationMs\": 300,\n"
                                "        \"sensitivity\": 0.699999988079071\n"
                                "    },\n"
                                "    \"shownTrayNotification\": false,\n"
                                "    \"steamvr\": {\n"
                                "        \"customActionBinding\": null,\n"
                                "        \"dashboardClickEnabled\": true\n"
                                "    },\n"
                                "    \"training\": {\n"
                                "        \"dataFile\": \"training_data.bin\",\n"
                                "        \"lastTrainedTimestamp\": null\n"
                                "    },\n"
                                "    \"version\": 1\n"
                                "}";

// Two missing parent folders must be created on the way; afterwards the folder holds only
// config.json, so the temporary file has been renamed or removed, and exactly one log line is
// produced.
TEST(ConfigSave, FirstSaveCreatesTheDirectoryAndWritesTheDefaultDocumentExactly) {
    TempDir dir;
    const fs::path file = dir / L"nested" / L"Tessun" / L"config.json";
    ConfigManagerImpl store;
    LogCapture log(common::LogLevel::Info);

    ASSERT_TRUE(store.saveTo(file));

    EXPECT_EQ(readBytes(file), kDefaultDocument);
    EXPECT_THAT(test::TempDir::entriesOf(file.parent_path()), ElementsAre(L"config.json"));
    EXPECT_THAT(log.messages(), ElementsAre("Saved config to: " + pathToUtf8(file)));
}

TEST(ConfigSave, SensitivityIsWrittenInItsShortestExactForm) {
    // Each float is widened and printed in the shortest form that reads back the same: 0.5f and
    // 1.0f are exact, while 0.7f has no exact binary value, so its widened double prints as
    // 0.699999988079071, the same text as in the default document.
    const std::pair<float, const char*> cases[] = {
        {0.5f, "0.5"}, {1.0f, "1.0"}, {0.0f, "0.0"}, {0.7f, "0.699999988079071"}};
    for (const auto& [value, text] : cases) {
        DetectionConfig detection;
        detection.sensitivity = value;
        EXPECT_EQ(detectionToJson(detection)["sensitivity"].dump(), text);
    }
}

TEST(ConfigSave, TimeStampIsWrittenAsWholeSeconds) {
    TrainingConfig training;
    // 1700000000 s plus 999 ms must be written as 1700000000, so the fraction is cut off rather
    // than rounded up to 1700000001.
    training.lastTrainedTimestamp = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) +
                                    std::chrono::milliseconds(999);
    EXPECT_EQ(trainingToJson(training)["lastTrainedTimestamp"], 1700000000);
}

TEST(ConfigSave, SavedDocumentLoadsBackAsTheSameRecord) {
    TempDir dir;
    const fs::path file = dir / L"config.json";
    AppConfig written = nonDefaultConfig();
    // The extra 250 ms exists only in memory; since saving keeps whole seconds, the loaded record
    // is compared with the unmodified nonDefaultConfig below.
    written.training.lastTrainedTimestamp =
        *written.training.lastTrainedTimestamp + std::chrono::milliseconds(250);
    ConfigManagerImpl saver;
    saver.config() = written;
    ASSERT_TRUE(saver.saveTo(file));

    ConfigManagerImpl loader;
    LogCapture log(common::LogLevel::Info);
    loader.loadFrom(file);

    expectSameConfig(loader.config(), nonDefaultConfig()); // the fraction of a second is dropped
    EXPECT_THAT(log.messages(), ElementsAre("Loaded config from: " + pathToUtf8(file)));
    const std::string text = readBytes(file);
    // No CR anywhere shows the text is written as raw bytes with LF line ends.
    EXPECT_EQ(text.find('\r'), std::string::npos);
    // The device id contains a non-ASCII character and must appear as the same UTF-8 bytes, not
    // escaped.
    EXPECT_NE(text.find("\"deviceId\": \"{0.0.1.00000000}.{3a4b-\xc3\xbc}\""), std::string::npos) << text;
}

TEST(ConfigSave, OutOfRangeValuesInMemoryAreWrittenAndCorrectedOnLoad) {
    TempDir dir;
    const fs::path file = dir / L"config.json";
    ConfigManagerImpl saver;
    // Saving does not validate, so the invalid size reaches the file unchanged; only loading
    // corrects it, here from 1000 to 1024 with one log line naming the old and new values.
    saver.config().detection.fftSize = 1000;
    ASSERT_TRUE(saver.saveTo(file));
    EXPECT_NE(readBytes(file).find("\"fftSize\": 1000,"), std::string::npos);

    ConfigManagerImpl loader;
    LogCapture log(common::LogLevel::Info);
    loader.loadFrom(file);
    EXPECT_EQ(loader.config().detection.fftSize, 1024);
    EXPECT_EQ(log.messages().front(), "Config detection.fftSize=1000 not a power of 2; snapping to 1024");
}

TEST(ConfigSave, LaterSavesReplaceTheFileAndLeaveNoTemporary) {
    TempDir dir;
    const fs::path file = dir / L"config.json";
    // A pre-existing file with unrelated content must be replaced, and two saves in a row must
    // leave neither a temporary nor a backup beside it.
    writeBytes(file, "old content");
    ConfigManagerImpl store;
    store.config() = nonDefaultConfig();

    ASSERT_TRUE(store.saveTo(file));
    store.config().detection.cooldownMs = 700;
    ASSERT_TRUE(store.saveTo(file));

    EXPECT_THAT(dir.entries(), ElementsAre(L"config.json"));
    ConfigManagerImpl loader;
    loader.loadFrom(file);
    EXPECT_EQ(loader.config().detection.cooldownMs, 700);
}

TEST(ConfigSave, RelativePathsAreSavedInTheCurrentDirectory) {
    TempDir dir;
    const fs::path previous = fs::current_path();
    // The working directory is process-wide, so results are kept in plain bools and the previous
    // directory is restored before any expectation, which a failing ASSERT could otherwise skip.
    fs::current_path(dir.path());
    ConfigManagerImpl store;
    const bool first = store.saveTo(L"sub\\config.json");
    store.config().audio.bufferSizeMs = 50;
    const bool second = store.saveTo(L"sub\\config.json"); // replaces the existing file
    fs::current_path(previous);

    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    EXPECT_THAT(test::TempDir::entriesOf(dir / L"sub"), ElementsAre(L"config.json"));
    EXPECT_NE(readBytes(dir / L"sub" / L"config.json").find("\"bufferSizeMs\": 50,"), std::string::npos);
}

TEST(ConfigSave, ReadOnlyTargetFailsWithoutTouchingItOrLeavingATemporary) {
    TempDir dir;
    const fs::path file = dir / L"config.json";
    writeBytes(file, "precious");
    // A read-only target makes the replace step fail with access denied (error 5); the old bytes
    // must survive and the temporary must be deleted.
    ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY));
    ConfigManagerImpl store;
    LogCapture log(common::LogLevel::Info);

    EXPECT_FALSE(store.saveTo(file));

    EXPECT_EQ(readBytes(file), "precious");
    EXPECT_THAT(dir.entries(), ElementsAre(L"config.json"));
    EXPECT_THAT(log.messages(), ElementsAre("ReplaceFileW failed (GetLastError=5)"));
}

TEST(ConfigSave, UncreatableTemporaryFailsWithoutTouchingTheTarget) {
    TempDir dir;
    const fs::path file = dir / L"config.json";
    writeBytes(file, "precious");
    fs::create_directory(dir / L"config.json.tmp"); // a file cannot be created under this name
    ConfigManagerImpl store;
    LogCapture log(common::LogLevel::Info);

    EXPECT_FALSE(store.saveTo(file));

    EXPECT_EQ(readBytes(file), "precious");
    EXPECT_THAT(log.messages(),
                ElementsAre("Could not open temp config file: " + pathToUtf8(dir / L"config.json.tmp")));
}

TEST(ConfigSave, UncreatableDirectoryFails) {
    TempDir dir;
    // A plain file named blocker sits where a folder is needed, so creating the config directory
    // must fail before any file is written.
    writeBytes(dir / L"blocker", "a file, not a folder");
    ConfigManagerImpl store;
    LogCapture log(common::LogLevel::Info);

    EXPECT_FALSE(store.saveTo(dir / L"blocker" / L"config.json"));

    const auto lines = log.messages();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], StartsWith("Could not create config directory: "));
    // The message must carry a reason after the fixed prefix, not the prefix alone.
    EXPECT_GT(lines[0].size(), std::string("Could not create config directory: ").size());
    EXPECT_THAT(dir.entries(), ElementsAre(L"blocker"));
}

TEST(ConfigSave, TextThatIsNotUtf8IsRefusedAndTheTargetKept) {
    TempDir dir;
    const fs::path file = dir / L"config.json";
    writeBytes(file, "precious");
    ConfigManagerImpl store;
    // 0xFF can never occur in valid UTF-8, so serialising this value fails and the save is refused
    // before the existing file is replaced.
    store.config().steamvr.customActionBinding = "bad\xff";
    LogCapture log(common::LogLevel::Info);

    EXPECT_FALSE(store.saveTo(file));

    EXPECT_EQ(readBytes(file), "precious");
    EXPECT_THAT(dir.entries(), ElementsAre(L"config.json"));
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_THAT(log.messages()[0], StartsWith("Could not save config: "));
}

// A store whose config file lies in a test folder rather than the user's.
class RedirectedStore : public ConfigManagerImpl {
public:
    // Overriding configFilePath makes the argument-free save() and load() use this path, which
    // shows both go through the overridable lookup.
    explicit RedirectedStore(fs::path file) : file_(std::move(file)) {}
    fs::path configFilePath() const override { return file_; }

private:
    fs::path file_;
};

TEST(ConfigSave, SaveAndLoadUseTheStoresConfigFile) {
    TempDir dir;
    const fs::path file = dir / L"config.json";
    RedirectedStore saver(file);
    saver.config() = nonDefaultConfig();
    ASSERT_TRUE(saver.save());
    EXPECT_THAT(dir.entries(), ElementsAre(L"config.json"));

    RedirectedStore loader(file);
    LogCapture log(common::LogLevel::Info);
    EXPECT_TRUE(loader.load());
    expectSameConfig(loader.config(), nonDefaultConfig());
    EXPECT_THAT(log.messages(), ElementsAre("Loaded config from: " + pathToUtf8(file)));
}

// ---------------------------------------------------------------------------
// writeFileAtomically on its own, including ReplaceFileW failures that leave
// the old file moved away.

TEST(AtomicWrite, WritesAnyTextByteForByte) {
    TempDir dir;
    // The length is passed explicitly because the embedded NUL would end the literal early; the
    // CRLF, 0x1A and NUL check that nothing is translated or truncated, and the later empty write
    // checks that zero bytes also replace the file.
    const std::string text("line\r\nwith \x1a and \0 inside", 25);
    ASSERT_TRUE(writeFileAtomically(dir / L"data.bin", text));
    EXPECT_EQ(readBytes(dir / L"data.bin"), text);
    ASSERT_TRUE(writeFileAtomically(dir / L"data.bin", ""));
    EXPECT_EQ(readBytes(dir / L"data.bin"), "");
    EXPECT_THAT(dir.entries(), ElementsAre(L"data.bin"));
}

// ReplaceFileW stand-ins that act on the real files the way the system does
// when it fails half-way.
bool replaceMovesOldAwayThenFails(const fs::path& replaced, const fs::path&, unsigned long& error) {
    // The old file is renamed out of the way before failing with the second move-replacement
    // error, as ReplaceFileW can leave the target name free yet report failure.
    fs::rename(replaced, fs::path(replaced.native() + L".moved~"));
    error = ERROR_UNABLE_TO_MOVE_REPLACEMENT_2;
    return false;
}

bool replaceDeletesOldThenFails(const fs::path& replaced, const fs::path&, unsigned long& error) {
    // The old file disappears entirely and the first move-replacement error is reported, another
    // state where the target name is free.
    fs::remove(replaced);
    error = ERROR_UNABLE_TO_MOVE_REPLACEMENT;
    return false;
}

bool replaceMovesOldAwayAndTargetBecomesBlocked(const fs::path& replaced, const fs::path& replacement,
                                                unsigned long& error) {
    replaceMovesOldAwayThenFails(replaced, replacement, error);
    // A non-empty folder now occupies the target name, so the fallback move of the temporary into
    // place cannot succeed either.
    fs::create_directory(replaced);
    writeBytes(replaced / L"inside", "x");
    return false;
}

bool replaceDeniedUntouched(const fs::path&, const fs::path&, unsigned long& error) {
    // Reports a sharing violation (error 32) without touching any file, the case where the old
    // file is still in place.
    error = ERROR_SHARING_VIOLATION;
    return false;
}

TEST(AtomicWrite, NewFileIsMovedIntoPlaceWhenReplaceFileWHasMovedTheOldOneAway) {
    // For both move-replacement error codes the target name is free, so writeFileAtomically moves
    // the temporary into place itself and reports success with one warning.
    for (auto replace : {&replaceMovesOldAwayThenFails, &replaceDeletesOldThenFails}) {
        TempDir dir;
        const fs::path file = dir / L"config.json";
        writeBytes(file, "old");
        LogCapture log(common::LogLevel::Info);

        EXPECT_TRUE(detail::writeFileAtomically(file, "new", replace));

        EXPECT_EQ(readBytes(file), "new");
        EXPECT_FALSE(fs::exists(dir / L"config.json.tmp"));
        ASSERT_EQ(log.records().size(), 1u);
        EXPECT_EQ(log.records()[0].level, common::LogLevel::Warn);
        // The prefix 117 matches both ERROR_UNABLE_TO_MOVE_REPLACEMENT (1176) and
        // ERROR_UNABLE_TO_MOVE_REPLACEMENT_2 (1177), the two codes produced by the injected
        // functions.
        EXPECT_THAT(log.messages()[0], StartsWith("ReplaceFileW failed (GetLastError=117"));
    }
}

TEST(AtomicWrite, NewContentIsKeptWhenItCannotBeMovedIntoPlaceEither) {
    TempDir dir;
    const fs::path file = dir / L"config.json";
    writeBytes(file, "old");
    LogCapture log(common::LogLevel::Info);

    // When the fallback move also fails, the temporary is left in place so the new content is not
    // lost, and the old content survives under its moved name.
    EXPECT_FALSE(detail::writeFileAtomically(file, "new", &replaceMovesOldAwayAndTargetBecomesBlocked));

    EXPECT_EQ(readBytes(dir / L"config.json.tmp"), "new");
    EXPECT_EQ(readBytes(dir / L"config.json.moved~"), "old");
    const auto lines = log.messages();
    ASSERT_EQ(lines.size(), 2u);
    // The first line is the ReplaceFileW warning; the second records the failed move.
    EXPECT_THAT(lines[1], StartsWith("MoveFileExW failed (GetLastError="));
}

TEST(AtomicWrite, OtherReplaceFailuresDropTheTemporaryAndKeepTheOldFile) {
    TempDir dir;
    const fs::path file = dir / L"config.json";
    writeBytes(file, "old");
    LogCapture log(common::LogLevel::Info);

    // For any other error the old file is assumed intact, so the temporary is deleted, the call
    // fails and a single log line gives the code.
    EXPECT_FALSE(detail::writeFileAtomically(file, "new", &replaceDeniedUntouched));

    EXPECT_EQ(readBytes(file), "old");
    EXPECT_THAT(dir.entries(), ElementsAre(L"config.json"));
    EXPECT_THAT(log.messages(), ElementsAre("ReplaceFileW failed (GetLastError=32)"));
}

} // namespace
} // namespace tessun::core
