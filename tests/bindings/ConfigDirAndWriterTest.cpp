// Message sink, SteamVR configuration directory lookup, atomic JSON writer and
// ownership markers.

#include <gtest/gtest.h>

#include <string>

#include "steamvr/BindingsPatcher.h"
#include "tests/bindings/BindingsTestSupport.h"

namespace tessun::steamvr {
namespace {

using namespace tessun::test;

using nlohmann::json;

// patchLog formats printf-style and hands the sink one string per call; a 2000-byte argument comes
// back as exactly its first 1023 bytes, with nothing appended.
TEST(PatchLog, FormatsIntoOneMessageCutTo1023Bytes) {
    MessageLog log;
    patchLog(log.sink(), "Tessun[patch]: %s has %d entries\n", "file", 3);
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0], "Tessun[patch]: file has 3 entries\n");

    const std::string longText(2000, 'x');
    patchLog(log.sink(), "%s", longText.c_str());
    ASSERT_EQ(log.messages().size(), 2u);
    EXPECT_EQ(log.messages()[1], longText.substr(0, 1023));
}

// A default-constructed, empty sink must be accepted by every entry point: resolving, patching and
// unpatching all still succeed, and unpatching restores the generic file to its exact original
// bytes.
TEST(PatchLog, EmptySinkIsAcceptedAndOperationsStillRun) {
    patchLog(PatchLogSink{}, "Tessun[patch]: %s\n", "nothing");

    SteamVRInstall install;
    EXPECT_EQ(resolveSteamVRConfigDir(PatchLogSink{}), install.configDir());
    EXPECT_TRUE(patchAllBindings(PatchLogSink{}));
    EXPECT_TRUE(fs::exists(install.hmdProfileFile()));
    EXPECT_TRUE(unpatchAllBindings(PatchLogSink{}));
    EXPECT_EQ(readBytes(install.genericFile()), kGenericOriginal);
}

// A sink that throws on every message must not abort patching; the call still returns true and the
// HMD bindings file is written.
TEST(PatchLog, ThrowingSinkDoesNotStopTheOperation) {
    SteamVRInstall install;
    const PatchLogSink throwing = [](const char*) { throw std::runtime_error("sink broke"); };
    EXPECT_TRUE(patchAllBindings(throwing));
    EXPECT_TRUE(fs::exists(install.hmdBindingsFile()));
}

// The result is the first runtime entry plus resources\config even when that folder does not exist
// on disk, and a successful lookup logs nothing.
TEST(ResolveConfigDir, UsesTheFirstRuntimeEntryWhetherItExistsOrNot) {
    SteamVRInstall install;
    MessageLog log;
    EXPECT_EQ(resolveSteamVRConfigDir(log.sink()), install.configDir());
    EXPECT_TRUE(log.messages().empty()) << log.joined();

    install.writePathsFile(R"({"runtime": ["C:\\Nowhere\\SteamVR"]})");
    EXPECT_EQ(resolveSteamVRConfigDir(log.sink()), fs::path(L"C:\\Nowhere\\SteamVR\\resources\\config"));
    EXPECT_TRUE(log.messages().empty()) << log.joined();
}

struct PathsFileCase {
    const char* label;
    std::string text;
    std::string expectedMessagePrefix; // empty: resolved without a message
};

// Each row rewrites the paths file and expects one of two outcomes: C:\SteamVR\resources\config
// with no message, or an empty path with exactly one message that starts with the row's prefix and
// ends in a line feed.
TEST(ResolveConfigDir, PathsFileContentTable) {
    const std::string noRuntimes = "Tessun[patch]: openvrpaths.vrpath has no runtime entries\n";
    const std::string parseFailed = "Tessun[patch]: failed to parse openvrpaths.vrpath: ";
    const std::string notAbsolute =
        "Tessun[patch]: openvrpaths.vrpath runtime entry is not an absolute path: ";
    // Valid JSON without a runtime array, including a top-level array, reports no runtime entries;
    // a non-string first entry surfaces as a JSON type error under the parse-failure message; the
    // last row shows that text after the closing brace is ignored.
    const PathsFileCase cases[] = {
        {"runtime empty array", R"({"runtime": []})", noRuntimes},
        {"runtime a string", R"({"runtime": "C:\\SteamVR"})", noRuntimes},
        {"runtime missing", R"({"config": ["C:\\Steam\\config"]})", noRuntimes},
        {"document an array", R"([{"runtime": ["C:\\SteamVR"]}])", noRuntimes},
        {"first entry a number", R"({"runtime": [42, "C:\\SteamVR"]})",
         parseFailed + "[json.exception.type_error"},
        {"comments", "// SteamVR paths\n{\"runtime\": [\"C:\\\\SteamVR\"]}", parseFailed},
        {"empty file", "", parseFailed},
        {"truncated", R"({"runtime": ["C:\\Ste)", parseFailed},
        {"invalid UTF-8", "{\"runtime\": [\"C:\\\\Steam\xC3(VR\"]}", parseFailed},
        {"empty runtime entry", R"({"runtime": [""]})", notAbsolute},
        {"relative runtime entry", R"({"runtime": ["SteamVR\\runtime"]})", notAbsolute},
        {"drive-relative runtime entry", R"({"runtime": ["C:SteamVR"]})", notAbsolute},
        {"trailing text after the object", "{\"runtime\": [\"C:\\\\SteamVR\"]} trailing text", ""},
    };
    SteamVRInstall install;
    for (const PathsFileCase& c : cases) {
        SCOPED_TRACE(c.label);
        // All rows share one install, and each gets a fresh MessageLog so the count of one message
        // is per row.
        install.writePathsFile(c.text);
        MessageLog log;
        const fs::path result = resolveSteamVRConfigDir(log.sink());
        if (c.expectedMessagePrefix.empty()) {
            EXPECT_EQ(result, fs::path(L"C:\\SteamVR\\resources\\config"));
            EXPECT_TRUE(log.messages().empty()) << log.joined();
        } else {
            EXPECT_TRUE(result.empty()) << result.u8string();
            ASSERT_EQ(log.messages().size(), 1u) << log.joined();
            // rfind with position 0 can only match at index 0, so comparing the result with 0 is a
            // starts-with test.
            EXPECT_EQ(log.messages()[0].rfind(c.expectedMessagePrefix, 0), 0u) << log.messages()[0];
            EXPECT_EQ(log.messages()[0].back(), '\n');
        }
    }
}

TEST(ResolveConfigDir, MissingPathsFileIsReportedWithItsPath) {
    TempDir temp;
    ScopedLocalAppData env(temp.path().wstring());
    MessageLog log;
    EXPECT_TRUE(resolveSteamVRConfigDir(log.sink()).empty());
    // The expected message holds the full path that was tried: LOCALAPPDATA joined with
    // openvr\openvrpaths.vrpath.
    const fs::path pathsFile = temp.path() / "openvr" / "openvrpaths.vrpath";
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Tessun[patch]: openvrpaths.vrpath not found at " +
                                                       pathsFile.u8string() + "\n"});
}

TEST(ResolveConfigDir, LocalAppDataMustBeSetNonEmptyAndShorterThan260) {
    const std::string notSet =
        "Tessun[patch]: LOCALAPPDATA not set or too long; cannot resolve SteamVR path\n";
    const std::wstring base = L"C:\\";
    const std::wstring len259 = base + std::wstring(259 - base.size(), L'a');
    const std::wstring len260 = len259 + L"a";

    struct Case {
        const char* label;
        std::optional<std::wstring> value;
        std::string expectedPrefix;
    } cases[] = {
        {"unset", std::nullopt, notSet},
        {"empty", std::wstring(), notSet},
        {"260 characters", len260, notSet},
        // Accepted: the lookup goes on and finds no path file there.
        {"259 characters", len259, "Tessun[patch]: openvrpaths.vrpath not found at C:\\aaa"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ScopedLocalAppData env(c.value);
        MessageLog log;
        // Every row ends with an empty result; only the message tells a rejected value from an
        // accepted one.
        EXPECT_TRUE(resolveSteamVRConfigDir(log.sink()).empty());
        ASSERT_EQ(log.messages().size(), 1u) << log.joined();
        EXPECT_EQ(log.messages()[0].rfind(c.expectedPrefix, 0), 0u) << log.messages()[0];
    }
}

// The longer old content shows that the target is replaced as a whole, leaving no old bytes past
// the new end. The expected text pins sorted keys, four-space indent, UTF-8 kept unescaped and no
// line feed after the closing brace.
TEST(WriteJsonAtomically, WritesSortedFourSpaceUtf8WithoutTrailingLineFeed) {
    TempDir temp;
    const fs::path target = temp.path() / "out.json";
    writeBytes(target, "old content that is longer than the new document, much longer indeed");
    const json document =
        json::parse("{\"zeta\": 1.5, \"alpha\": {\"y\": [1, \"t\"], \"x\": \"caf\xC3\xA9\"}, \"mid\": null}");

    MessageLog log;
    ASSERT_TRUE(writeJsonAtomically(target, document, log.sink()));
    EXPECT_TRUE(log.messages().empty()) << log.joined();
    EXPECT_EQ(readBytes(target), "{\n"
                                 "    \"alpha\": {\n"
                                 "        \"x\": \"caf\xC3\xA9\",\n"
                                 "        \"y\": [\n"
                                 "            1,\n"
                                 "            \"t\"\n"
                                 "        ]\n"
                                 "    },\n"
                                 "    \"mid\": null,\n"
                                 "    \"zeta\": 1.5\n"
                                 "}");
    EXPECT_TRUE(tempLeftovers(temp.path()).empty());
}

// A 4096-byte temporary file, larger than the new document, is reused without error; the target
// then holds only the new bytes and no temporary file remains.
TEST(WriteJsonAtomically, ReusesATemporaryFileLeftByAnInterruptedRun) {
    TempDir temp;
    const fs::path target = temp.path() / "out.json";
    writeBytes(temp.path() / "out.json.tessun_tmp", std::string(4096, '#'));
    ASSERT_TRUE(writeJsonAtomically(target, json{{"a", 1}}, PatchLogSink{}));
    EXPECT_EQ(readBytes(target), "{\n    \"a\": 1\n}");
    EXPECT_TRUE(tempLeftovers(temp.path()).empty());
}

// Each block breaks one step of the write and expects exactly one message naming the failed stage
// and the target path, an existing target left with its old bytes, and, at the end, no temporary
// file.
TEST(WriteJsonAtomically, FailuresLeaveTheTargetAndNoTemporaryFile) {
    TempDir temp;
    const fs::path target = temp.path() / "target.json";
    const std::string before = "{\"untouched\": true}";
    const json document = {{"new", true}};

    {
        SCOPED_TRACE("temporary file cannot be created: a folder is in its way");
        writeBytes(target, before);
        // A directory with the temporary file's name blocks its creation; it is removed after the
        // block so later blocks start clean.
        fs::create_directory(temp.path() / "target.json.tessun_tmp");
        MessageLog log;
        EXPECT_FALSE(writeJsonAtomically(target, document, log.sink()));
        ASSERT_EQ(log.messages().size(), 1u) << log.joined();
        EXPECT_EQ(
            log.messages()[0].rfind("Tessun[patch]: tmp write failed for " + target.u8string() + ": ", 0), 0u)
            << log.messages()[0];
        EXPECT_EQ(readBytes(target), before);
        fs::remove(temp.path() / "target.json.tessun_tmp");
    }
    {
        SCOPED_TRACE("folder of the target does not exist");
        const fs::path missing = temp.path() / "no such folder" / "target.json";
        MessageLog log;
        EXPECT_FALSE(writeJsonAtomically(missing, document, log.sink()));
        ASSERT_EQ(log.messages().size(), 1u) << log.joined();
        EXPECT_EQ(
            log.messages()[0].rfind("Tessun[patch]: tmp write failed for " + missing.u8string() + ": ", 0),
            0u)
            << log.messages()[0];
    }
    {
        SCOPED_TRACE("rename fails: the target is a folder");
        const fs::path folder = temp.path() / "folder.json";
        fs::create_directory(folder);
        MessageLog log;
        // Writing the temporary file succeeds here, so the failure comes from the rename step,
        // since a file cannot replace a directory; the directory must survive.
        EXPECT_FALSE(writeJsonAtomically(folder, document, log.sink()));
        ASSERT_EQ(log.messages().size(), 1u) << log.joined();
        EXPECT_EQ(log.messages()[0].rfind("Tessun[patch]: rename to " + folder.u8string() + " failed: ", 0),
                  0u)
            << log.messages()[0];
        EXPECT_TRUE(fs::is_directory(folder));
    }
    {
        SCOPED_TRACE("document holds invalid UTF-8");
        MessageLog log;
        // Invalid UTF-8 in a value fails at the temporary-file stage, and the target keeps the
        // bytes it had before.
        EXPECT_FALSE(writeJsonAtomically(target, json{{"bad", std::string("\xC3(")}}, log.sink()));
        ASSERT_EQ(log.messages().size(), 1u) << log.joined();
        EXPECT_EQ(
            log.messages()[0].rfind("Tessun[patch]: tmp write failed for " + target.u8string() + ": ", 0), 0u)
            << log.messages()[0];
        EXPECT_EQ(readBytes(target), before);
    }
    // Checked once after every block, including the rename failure whose temporary file had
    // already been written.
    EXPECT_TRUE(tempLeftovers(temp.path()).empty());
}

TEST(WriteJsonAtomically, PathTheNarrowEncodingCannotShowStillGivesItsMessage) {
    TempDir temp;
    // A lone surrogate has no narrow form.
    const fs::path target = temp.path() / std::wstring(L"missing\xD800") / L"target.json";
    MessageLog log;
    // The folder does not exist, so the write fails; a message must still be produced even though
    // the path has no narrow form, and it must still contain the file name followed by ": ".
    EXPECT_FALSE(writeJsonAtomically(target, json{{"a", 1}}, log.sink()));
    ASSERT_EQ(log.messages().size(), 1u) << log.joined();
    EXPECT_EQ(log.messages()[0].rfind("Tessun[patch]: tmp write failed for ", 0), 0u) << log.messages()[0];
    EXPECT_NE(log.messages()[0].find("target.json: "), std::string::npos) << log.messages()[0];
}

// Only a boolean true stored directly under the marker key of a top-level object counts; the
// string "true", 1, false, arrays, nested objects, bare strings and null do not. The current and
// legacy markers are checked separately, so one document can carry both.
TEST(Markers, OnlyBooleanTrueOnAnObjectCounts) {
    struct Case {
        const char* text;
        bool current;
        bool legacy;
    } cases[] = {
        {R"({"tessun_patched_v2": true})", true, false},
        {R"({"tessun_patched_v2": "true"})", false, false},
        {R"({"tessun_patched_v2": 1})", false, false},
        {R"({"tessun_patched_v2": false})", false, false},
        {R"([{"tessun_patched_v2": true}])", false, false},
        {R"({"tessun_patched_v1": true, "tessun_patched_v2": false})", false, true},
        {R"({"tessun_patched_v1": true, "tessun_patched_v2": true})", true, true},
        {R"({"nested": {"tessun_patched_v2": true}})", false, false},
        {R"("tessun_patched_v2")", false, false},
        {"null", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // json::parse accepts a bare string or null as a whole document, so both marker checks
        // have to handle non-object input as well.
        const json document = json::parse(c.text);
        EXPECT_EQ(hasCurrentMarker(document), c.current);
        EXPECT_EQ(hasLegacyMarker(document), c.legacy);
    }
}

} // namespace
} // namespace tessun::steamvr
