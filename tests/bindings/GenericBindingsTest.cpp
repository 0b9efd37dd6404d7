// Patch and unpatch of SteamVR's generic compositor bindings file and the
// whole-task operations, on a fake SteamVR installation.

#include <gtest/gtest.h>

#include "common/TextEncoding.h"
#include "steamvr/BindingsPatcher.h"
#include "tests/bindings/BindingsTestSupport.h"

namespace tessun::steamvr {
namespace {

using namespace tessun::test;

using nlohmann::json;

// Checks patching and unpatching of SteamVR's generic compositor bindings file, and of the headset
// files written beside it, against a fake installation that the fixture owns. Each test arranges
// files, calls an operation with the log's sink, then compares the exact log lines and the
// resulting bytes, often through a snapshot of the whole installation tree. expectedPatched builds
// the wanted patched document from the literal headset bindings, so a fault in the patching code
// cannot also shape the expectation. Steps within a test run in order and call log.clear() before
// each operation whose messages are checked. Directories placed at a temporary file's path make
// the matching write fail. The array names the three action sets that patching copies.
const char* const kDashboardSets[] = {"/actions/lasermouse", "/actions/lasermouse_secondary",
                                      "/actions/system"};

// A generic bindings document whose objects and arrays nest `levels` deep,
// the document itself being the first level.
std::string nestedDocument(std::size_t levels) {
    // With levels = 3 the result is {"bindings": {}, "deep": [[]]}: the outer object is level one
    // and the two arrays are levels two and three, so levels - 1 brackets are opened and then
    // closed.
    return R"({"bindings": {}, "deep": )" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

class GenericBindings : public ::testing::Test {
protected:
    // Paths appear in the expected log lines in this UTF-8 form.
    std::string shown(const fs::path& p) const { return p.u8string(); }
    // Raw bytes, so tests can check formatting as well as content.
    std::string generic() const { return readBytes(install.genericFile()); }
    // json::parse throws on invalid text, so this is only called where the file must hold valid
    // JSON.
    json genericDoc() const { return json::parse(generic()); }

    // The original generic document with what patching adds, from the literal
    // headset document rather than from the code under test.
    static json expectedPatched(const std::string& original) {
        // A "{}" argument gives the result expected for a null document, as the AddingTheSets test
        // relies on.
        json expected = json::parse(original);
        const json sets = json::parse(kExpectedHmdBindings)["bindings"];
        // A missing "bindings", or one that is an array or a string, becomes an empty object
        // before the sets are added, which the first three AddingTheSets cases depend on.
        if (!expected.contains("bindings") || !expected["bindings"].is_object())
            expected["bindings"] = json::object();
        // Each set replaces whatever the original held under that key, so earlier values of our
        // sets never survive.
        for (const char* set : kDashboardSets)
            expected["bindings"][set] = sets[set];
        // A legacy-marked document comes out with only the current marker, the same as a fresh
        // patch.
        expected.erase("tessun_patched_v1");
        expected["tessun_patched_v2"] = true;
        return expected;
    }

    // These are the exact bytes patching writes, so unpatch treats the files as its own and
    // removes them. A profile with other content is left in place, as the test near the end shows.
    void writeOurHeadsetFiles() const {
        writeBytes(install.hmdBindingsFile(), kExpectedHmdBindings);
        writeBytes(install.hmdProfileFile(), kExpectedHmdProfile);
    }

    // tempLeftovers must find nothing under the installation root once a step has finished.
    void expectNoLeftovers() const { EXPECT_TRUE(tempLeftovers(install.root()).empty()); }

    // The fake installation, which provides every path the tests read and write.
    SteamVRInstall install;
    // Gathers the messages sent through sink(). Tests clear it before each call whose output they
    // compare exactly.
    MessageLog log;
};

TEST_F(GenericBindings, PatchPatchAgainAndUnpatchRoundTrip) {
    const fs::path configDir = install.configDir();

    // Patch.
    ASSERT_TRUE(patchAllBindings(log.sink())) << log.joined();
    // The whole patch backs up the file, patches it, then writes the two headset files, in this
    // order.
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"Tessun[patch]: backed up original to " +
                                            shown(install.backupFile()) + "\n",
                                        "Tessun[patch]: patched " + shown(install.genericFile()) + "\n",
                                        "Tessun[patch]: wrote " + shown(install.hmdBindingsFile()) +
                                            " (dashboard+lasermouse for lighthouse_hmd)\n",
                                        "Tessun[patch]: wrote " + shown(install.hmdProfileFile()) +
                                            " (input profile for lighthouse_hmd)\n"}));
    // The backup holds the original bytes, not a re-serialised copy.
    EXPECT_EQ(readBytes(install.backupFile()), kGenericOriginal);
    const std::string patched = generic();
    EXPECT_EQ(json::parse(patched), expectedPatched(kGenericOriginal));
    // The written file uses LF line ends only.
    EXPECT_EQ(patched.find('\r'), std::string::npos);
    // rfind with position 0 is a starts-with check. The output uses four-space indentation, and
    // these keys open the document in this order.
    EXPECT_EQ(patched.rfind("{\n    \"action_manifest_version\": 0,\n    \"alias_info\": {},\n", 0), 0u)
        << patched;
    EXPECT_NE(patched.find("\"description\": \"R\xC3\xA9glages par d\xC3\xA9"
                           "faut \xF0\x9F\x8E\xA7\""),
              std::string::npos);
    // The number must keep its short form, 0.015, through parsing and writing.
    EXPECT_NE(patched.find("\"simulated_pose_latency\": 0.015"), std::string::npos);
    // No newline follows the closing brace.
    EXPECT_EQ(patched.back(), '}');
    EXPECT_EQ(readBytes(install.hmdBindingsFile()), kExpectedHmdBindings);
    EXPECT_EQ(readBytes(install.hmdProfileFile()), kExpectedHmdProfile);
    expectNoLeftovers();

    // Patch again: nothing changes.
    const auto afterPatch = snapshotFiles(install.root());
    log.clear();
    ASSERT_TRUE(patchAllBindings(log.sink()));
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{
                  "Tessun[patch]: generic_hmd bindings already patched\n",
                  "Tessun[patch]: " + shown(install.hmdBindingsFile()) + " already current\n",
                  "Tessun[patch]: " + shown(install.hmdProfileFile()) + " already current\n"}));
    EXPECT_EQ(snapshotFiles(install.root()), afterPatch);

    // Unpatch: the original comes back byte for byte, our files go, the backup stays.
    log.clear();
    // The backup exists and has no marker, so unpatch restores from it rather than erasing in
    // place.
    ASSERT_TRUE(unpatchAllBindings(log.sink()));
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "Tessun[unpatch]: restored " + shown(install.genericFile()) + " from " +
                                      shown(install.backupFile()) + "\n",
                                  "Tessun[unpatch]: removed " + shown(install.hmdBindingsFile()) + "\n",
                                  "Tessun[unpatch]: removed " + shown(install.hmdProfileFile()) + "\n"}));
    EXPECT_EQ(generic(), kGenericOriginal);
    // Restoring copies the backup and leaves it in place.
    EXPECT_EQ(readBytes(install.backupFile()), kGenericOriginal);
    EXPECT_FALSE(fs::exists(install.hmdBindingsFile()));
    EXPECT_FALSE(fs::exists(install.hmdProfileFile()));

    // Unpatch again: nothing of ours is left.
    const auto afterUnpatch = snapshotFiles(install.root());
    log.clear();
    EXPECT_TRUE(unpatchAllBindings(log.sink()));
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"Tessun[unpatch]: " + shown(install.genericFile()) +
                                                        " has no Tessun marker -- leaving alone\n"}));
    EXPECT_EQ(snapshotFiles(install.root()), afterUnpatch);

    // A patch after the restore finds the backup current and takes no new one.
    log.clear();
    // The backup still matches the restored file, so this patch logs no backup line.
    ASSERT_TRUE(patchGenericHmdBindings(configDir, log.sink()));
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"Tessun[patch]: patched " + shown(install.genericFile()) + "\n"}));
    expectNoLeftovers();
}

// The marker alone decides that a file is patched, so hand edits to our sets are not redone.
TEST_F(GenericBindings, AlreadyPatchedFileIsNotTouchedEvenWhenEditedByHand) {
    ASSERT_TRUE(patchGenericHmdBindings(install.configDir(), log.sink()));
    json edited = genericDoc();
    // Replaces our system set so that a repatch would have something visible to change.
    edited["bindings"]["/actions/system"] = json::object({{"sources", json::array()}});
    writeBytes(install.genericFile(), edited.dump(2));
    const auto before = snapshotFiles(install.root());
    log.clear();
    EXPECT_TRUE(patchGenericHmdBindings(install.configDir(), log.sink()));
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{"Tessun[patch]: generic_hmd bindings already patched\n"});
    // The snapshot shows nothing at all was written.
    EXPECT_EQ(snapshotFiles(install.root()), before);
}

TEST_F(GenericBindings, UnpatchWithoutBackupErasesExactlyWhatPatchingAdded) {
    ASSERT_TRUE(patchAllBindings(log.sink()));
    // With no backup, unpatch has to erase in place.
    fs::remove(install.backupFile());
    json edited = genericDoc();
    // Erasing works by key, so a hand-edited value of our set is removed anyway.
    edited["bindings"]["/actions/lasermouse"] = "edited by hand";
    // Both markers together must both be removed.
    edited["tessun_patched_v1"] = true;
    writeBytes(install.genericFile(), edited.dump(4));

    log.clear();
    ASSERT_TRUE(unpatchGenericHmdBindings(install.configDir(), log.sink()));
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "Tessun[unpatch]: erased Tessun markers + bindings in " +
                                      shown(install.genericFile()) + "\n",
                                  "Tessun[unpatch]: removed " + shown(install.hmdBindingsFile()) + "\n",
                                  "Tessun[unpatch]: removed " + shown(install.hmdProfileFile()) + "\n"}));
    json expected = json::parse(kGenericOriginal);
    expected["bindings"].erase("/actions/system"); // SteamVR's own entry was replaced by the patch
    EXPECT_EQ(genericDoc(), expected);
    // Erasing in place never creates a backup.
    EXPECT_FALSE(fs::exists(install.backupFile()));

    // A document whose "bindings" held only our sets keeps an empty "bindings".
    writeBytes(install.genericFile(),
               R"({"tessun_patched_v2": true, "bindings": {"/actions/system": {}}, "x": 1})");
    ASSERT_TRUE(unpatchGenericHmdBindings(install.configDir(), log.sink()));
    // The empty "bindings" stays, and the rewrite uses four-space indentation with no trailing
    // newline.
    EXPECT_EQ(generic(), "{\n    \"bindings\": {},\n    \"x\": 1\n}");

    // Patching the unpatched file now takes its first backup, of that file.
    const std::string unpatched = generic();
    log.clear();
    // No backup exists, so this patch takes one of the file as it now stands.
    ASSERT_TRUE(patchGenericHmdBindings(install.configDir(), log.sink()));
    EXPECT_TRUE(log.has("Tessun[patch]: backed up original to " + shown(install.backupFile()) + "\n"))
        << log.joined();
    EXPECT_EQ(readBytes(install.backupFile()), unpatched);
    expectNoLeftovers();
}

TEST_F(GenericBindings, MissingGenericFile) {
    // A missing generic file makes the single-file patch fail, and no backup is taken.
    fs::remove(install.genericFile());
    EXPECT_FALSE(patchGenericHmdBindings(install.configDir(), log.sink()));
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Tessun[patch]: generic_hmd bindings missing at " +
                                                       shown(install.genericFile()) + "\n"});
    EXPECT_FALSE(fs::exists(install.backupFile()));

    // The whole patch still writes the headset files, and fails.
    log.clear();
    // The whole patch still writes the headset files but returns false because the generic step
    // failed.
    EXPECT_FALSE(patchAllBindings(log.sink()));
    EXPECT_EQ(readBytes(install.hmdProfileFile()), kExpectedHmdProfile);
    EXPECT_FALSE(fs::exists(install.genericFile()));

    // Unpatch has nothing to do in the generic file but still removes our headset files.
    log.clear();
    // A missing generic file counts as nothing to do, so unpatch returns true and goes on to
    // remove the headset files.
    EXPECT_TRUE(unpatchAllBindings(log.sink()));
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{
                  "Tessun[unpatch]: target missing at " + shown(install.genericFile()) + " (nothing to do)\n",
                  "Tessun[unpatch]: removed " + shown(install.hmdBindingsFile()) + "\n",
                  "Tessun[unpatch]: removed " + shown(install.hmdProfileFile()) + "\n"}));
    EXPECT_FALSE(fs::exists(install.hmdBindingsFile()));
    EXPECT_FALSE(fs::exists(install.hmdProfileFile()));
}

TEST_F(GenericBindings, FileThatIsNotOneStrictJsonObjectIsLeftUnchanged) {
    // label names the case for SCOPED_TRACE. text is written as the file's bytes. messagePrefix is
    // the start of the one message expected. Parse failures and a top level that is not an object
    // log different prefixes.
    struct Case {
        const char* label;
        std::string text;
        std::string messagePrefix;
    } cases[] = {
        {"trailing comma", "{\"bindings\": {},}", "Tessun[patch]: failed to parse "},
        {"comment", "// SteamVR\n{\"bindings\": {}}", "Tessun[patch]: failed to parse "},
        {"text after the object", "{\"bindings\": {}}\n{\"more\": 1}", "Tessun[patch]: failed to parse "},
        {"truncated", "{\"bindings\": {\"/actions/main\": ", "Tessun[patch]: failed to parse "},
        {"invalid UTF-8", "{\"description\": \"caf\xE9\"}", "Tessun[patch]: failed to parse "},
        {"empty", "", "Tessun[patch]: failed to parse "},
        {"array", "[{\"bindings\": {}}]",
         "Tessun[patch]: " + shown(install.genericFile()) + " does not hold"},
        {"string", "\"bindings\"", "Tessun[patch]: " + shown(install.genericFile()) + " does not hold"},
        {"number", "42", "Tessun[patch]: " + shown(install.genericFile()) + " does not hold"},
        // Written back, such a file would take the square of its depth in
        // indentation, and its writing would recurse once per level.
        {"one level deeper than the limit", nestedDocument(257),
         "Tessun[patch]: failed to parse " + shown(install.genericFile()) +
             ": nested deeper than 256 levels\n"},
        {"10,000 levels", nestedDocument(10000),
         "Tessun[patch]: failed to parse " + shown(install.genericFile()) +
             ": nested deeper than 256 levels\n"},
        {"20,000 levels", nestedDocument(20000),
         "Tessun[patch]: failed to parse " + shown(install.genericFile()) +
             ": nested deeper than 256 levels\n"},
    };
    // Each case overwrites the same file, and no backup is ever created between cases.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        writeBytes(install.genericFile(), c.text);
        log.clear();
        EXPECT_FALSE(patchGenericHmdBindings(install.configDir(), log.sink()));
        // Exactly one message, so a failure must not log anything further after its first line.
        ASSERT_EQ(log.messages().size(), 1u) << log.joined();
        EXPECT_EQ(log.messages()[0].rfind(c.messagePrefix, 0), 0u) << log.messages()[0];
        // A file the patch refuses keeps its exact bytes.
        EXPECT_EQ(generic(), c.text);
        EXPECT_FALSE(fs::exists(install.backupFile()));
    }
    expectNoLeftovers();

    // Unpatching an unparsable file fails and changes nothing either.
    writeBytes(install.genericFile(), "{\"tessun_patched_v2\": true,}");
    // The headset files are included in the snapshot, which shows unpatch left them too.
    writeOurHeadsetFiles();
    const auto before = snapshotFiles(install.root());
    log.clear();
    EXPECT_FALSE(unpatchGenericHmdBindings(install.configDir(), log.sink()));
    EXPECT_TRUE(log.hasPrefix("Tessun[unpatch]: failed to parse " + shown(install.genericFile()) + ": "))
        << log.joined();
    EXPECT_EQ(snapshotFiles(install.root()), before);
}

// The JSON library's parse error quotes the bytes it read last, which can be
// any bytes of the file: those that are not printable UTF-8 reach the log escaped.
TEST_F(GenericBindings, AParseErrorShowsBytesThatAreNotPrintableUtf8Escaped) {
    // A lone byte that does not form valid UTF-8 inside a string.
    writeBytes(install.genericFile(), "{\"description\": \"caf\xE9\"}");
    EXPECT_FALSE(patchGenericHmdBindings(install.configDir(), log.sink()));
    ASSERT_EQ(log.messages().size(), 1u) << log.joined();
    const std::string& message = log.messages()[0];
    // The byte appears as the four characters \xE9 within the quoted last read.
    EXPECT_NE(message.find("last read: '\"caf\\xE9\"'"), std::string::npos) << message;
    std::wstring wide;
    // The conversion succeeds only if the whole message is valid UTF-8.
    EXPECT_TRUE(common::utf8ToWide(message, wide)) << "the message is valid UTF-8";
}

TEST_F(GenericBindings, AFileNestedAsDeepAsTheLimitIsPatchedWhole) {
    // Exactly at the 256-level limit, parsing and writing back both succeed.
    const std::string original = nestedDocument(256);
    writeBytes(install.genericFile(), original);
    ASSERT_TRUE(patchGenericHmdBindings(install.configDir(), log.sink())) << log.joined();
    EXPECT_EQ(genericDoc(), expectedPatched(original));
    // The backup is the original text, byte for byte.
    EXPECT_EQ(readBytes(install.backupFile()), original);
    expectNoLeftovers();
}

// Works on an in-memory document, with no files involved.
TEST_F(GenericBindings, AddingTheSetsReplacesWhatIsInTheWay) {
    struct Case {
        const char* label;
        const char* before;
    } cases[] = {
        {"bindings an array", R"({"bindings": [1, 2], "name": "n"})"},
        {"bindings a string", R"({"bindings": "none", "name": "n"})"},
        {"no bindings", R"({"name": "n"})"},
        {"legacy marker", R"({"bindings": {"/actions/main": {}}, "tessun_patched_v1": true, "name": "n"})"},
        {"earlier values of our sets",
         R"({"bindings": {"/actions/system": {"old": true}, "/actions/lasermouse": 1}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        json document = json::parse(c.before);
        addHmdDashboardBindings(document);
        // Every case, including the legacy marker, must match the expectation built from the same
        // input.
        EXPECT_EQ(document, expectedPatched(c.before));
    }
    // A default json is null, and it comes out the same as an empty object patched.
    json null;
    addHmdDashboardBindings(null);
    EXPECT_EQ(null, expectedPatched("{}"));
    // A document that is an array is not a place for bindings and stays as it was.
    json array = json::array({1});
    addHmdDashboardBindings(array);
    EXPECT_EQ(array, json::array({1}));
}

TEST_F(GenericBindings, LegacyPatchedFileIsUpgradedWithoutTakingItAsBackup) {
    const std::string legacy =
        json::parse(R"({"bindings": {"/actions/main": {"x": 1}, "/actions/system": {"legacy": true}},
                        "name": "generic", "tessun_patched_v1": true})")
            .dump(2);
    writeBytes(install.genericFile(), legacy);
    // A v1-marked file is already patched, so it is not taken as the backup, though it is still
    // upgraded.
    ASSERT_TRUE(patchGenericHmdBindings(install.configDir(), log.sink()));
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"Tessun[patch]: " + shown(install.genericFile()) +
                                            " already carries an older Tessun marker -- no backup taken\n",
                                        "Tessun[patch]: patched " + shown(install.genericFile()) + "\n"}));
    // No backup file is created when the file already carries the older marker.
    EXPECT_FALSE(fs::exists(install.backupFile()));
    EXPECT_EQ(genericDoc(), expectedPatched(legacy));

    // Unpatching then erases in place instead of restoring a patched file.
    log.clear();
    // With no backup, unpatch erases in place. Our system set and the marker go, and /actions/main
    // and "name" stay.
    ASSERT_TRUE(unpatchGenericHmdBindings(install.configDir(), log.sink()));
    EXPECT_EQ(genericDoc(), json::parse(R"({"bindings": {"/actions/main": {"x": 1}}, "name": "generic"})"));
}

TEST_F(GenericBindings, LegacyPatchedFileKeepsAnExistingCleanBackup) {
    writeBytes(install.backupFile(), kGenericOriginal);
    writeBytes(install.genericFile(), R"({"bindings": {}, "tessun_patched_v1": true})");
    // An unmarked backup that already exists is kept, so only the patch line is logged.
    ASSERT_TRUE(patchGenericHmdBindings(install.configDir(), log.sink()));
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"Tessun[patch]: patched " + shown(install.genericFile()) + "\n"}));
    EXPECT_EQ(readBytes(install.backupFile()), kGenericOriginal);

    ASSERT_TRUE(unpatchGenericHmdBindings(install.configDir(), log.sink()));
    // The kept backup is what unpatch restores.
    EXPECT_EQ(generic(), kGenericOriginal);
}

TEST_F(GenericBindings, FailedFirstBackupStopsThePatch) {
    // A folder where the backup's temporary file would go.
    const fs::path blocker =
        install.configDir() / "vrcompositor_bindings_generic_hmd.json.tessun_backup.tessun_tmp";
    fs::create_directory(blocker);
    EXPECT_FALSE(patchGenericHmdBindings(install.configDir(), log.sink()));
    ASSERT_EQ(log.messages().size(), 1u) << log.joined();
    EXPECT_EQ(log.messages()[0].rfind("Tessun[patch]: backup write failed: ", 0), 0u) << log.messages()[0];
    // A failed first backup stops the patch before the generic file is written.
    EXPECT_EQ(generic(), kGenericOriginal);
    EXPECT_FALSE(fs::exists(install.backupFile()));

    // So a later unpatch has nothing to erase: SteamVR's entries survive.
    fs::remove(blocker);
    log.clear();
    // The file carries no marker, so unpatch leaves it whole and does not erase SteamVR's own
    // /actions/system.
    EXPECT_TRUE(unpatchAllBindings(log.sink()));
    EXPECT_EQ(generic(), kGenericOriginal);
    expectNoLeftovers();
}

TEST_F(GenericBindings, MarkedOrUnparsableBackupIsNeverRestored) {
    struct Case {
        const char* label;
        std::string backup;
        std::string messagePrefix;
    } cases[] = {
        {"backup with the current marker",
         R"({"bindings": {"/actions/system": {}}, "tessun_patched_v2": true})",
         "Tessun[unpatch]: backup " + shown(install.backupFile()) + " carries a Tessun marker"},
        {"backup with the legacy marker", R"({"bindings": {}, "tessun_patched_v1": true})",
         "Tessun[unpatch]: backup " + shown(install.backupFile()) + " carries a Tessun marker"},
        {"backup that is not JSON",
         "{\"bindings\": ", "Tessun[unpatch]: backup " + shown(install.backupFile()) + " cannot be parsed"},
        {"backup nested too deep", nestedDocument(300),
         "Tessun[unpatch]: backup " + shown(install.backupFile()) +
             " cannot be parsed (nested deeper than 256 levels)"},
    };
    // Each case starts from a patched file, a bad backup and our headset files.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        writeBytes(install.genericFile(), json(expectedPatched(kGenericOriginal)).dump(4));
        writeBytes(install.backupFile(), c.backup);
        writeOurHeadsetFiles();
        log.clear();
        // Unpatch still succeeds: it refuses the backup and erases in place.
        ASSERT_TRUE(unpatchGenericHmdBindings(install.configDir(), log.sink()));
        EXPECT_TRUE(log.hasPrefix(c.messagePrefix)) << log.joined();
        EXPECT_TRUE(log.has("Tessun[unpatch]: erased Tessun markers + bindings in " +
                            shown(install.genericFile()) + "\n"))
            << log.joined();
        json expected = json::parse(kGenericOriginal);
        expected["bindings"].erase("/actions/system");
        EXPECT_EQ(genericDoc(), expected);
        // The refused backup is left byte for byte.
        EXPECT_EQ(readBytes(install.backupFile()), c.backup);
        // The headset files are removed as in any successful unpatch.
        EXPECT_FALSE(fs::exists(install.hmdProfileFile()));
    }

    // A patch of the now unmarked file replaces the marked backup with it.
    const std::string clean = generic();
    log.clear();
    ASSERT_TRUE(patchGenericHmdBindings(install.configDir(), log.sink()));
    // A marked backup does not count as current, so patching replaces it with the unmarked file.
    EXPECT_TRUE(log.has("Tessun[patch]: refreshed backup " + shown(install.backupFile()) +
                        " from the current file\n"))
        << log.joined();
    EXPECT_EQ(readBytes(install.backupFile()), clean);
    expectNoLeftovers();
}

TEST_F(GenericBindings, StaleBackupNeverOverwritesAFileSteamVRReplaced) {
    ASSERT_TRUE(patchAllBindings(log.sink()));

    // A SteamVR update ships a new generic file.
    const std::string updated =
        "{\r\n  \"bindings\": { \"/actions/main\": {} },\r\n  \"version\": 2\r\n}\r\n";
    writeBytes(install.genericFile(), updated);
    log.clear();
    // A replaced file carries no marker, so the stale backup is never copied over it, while our
    // headset files are still removed.
    ASSERT_TRUE(unpatchAllBindings(log.sink()));
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "Tessun[unpatch]: " + shown(install.genericFile()) +
                                      " has no Tessun marker -- leaving alone\n",
                                  "Tessun[unpatch]: removed " + shown(install.hmdBindingsFile()) + "\n",
                                  "Tessun[unpatch]: removed " + shown(install.hmdProfileFile()) + "\n"}));
    EXPECT_EQ(generic(), updated);

    // Patching the new file refreshes the backup first, so unpatch restores the new one.
    log.clear();
    // The backup differs from the unmarked current file, so it is refreshed before the patch is
    // written.
    ASSERT_TRUE(patchGenericHmdBindings(install.configDir(), log.sink()));
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"Tessun[patch]: refreshed backup " + shown(install.backupFile()) +
                                            " from the current file\n",
                                        "Tessun[patch]: patched " + shown(install.genericFile()) + "\n"}));
    // The refreshed backup keeps the CRLF bytes exactly.
    EXPECT_EQ(readBytes(install.backupFile()), updated);
    ASSERT_TRUE(unpatchGenericHmdBindings(install.configDir(), log.sink()));
    EXPECT_EQ(generic(), updated);
    expectNoLeftovers();
}

TEST_F(GenericBindings, FailedRefreshOfAStaleBackupStopsThePatch) {
    // This backup differs from the current file, so patching must first try to refresh it.
    writeBytes(install.backupFile(), "{\"old\": true}");
    const fs::path blocker =
        install.configDir() / "vrcompositor_bindings_generic_hmd.json.tessun_backup.tessun_tmp";
    fs::create_directory(blocker);
    EXPECT_FALSE(patchGenericHmdBindings(install.configDir(), log.sink()));
    EXPECT_TRUE(log.hasPrefix("Tessun[patch]: backup write failed: ")) << log.joined();
    EXPECT_EQ(generic(), kGenericOriginal);
    // A failed refresh keeps the old backup and writes nothing to the generic file.
    EXPECT_EQ(readBytes(install.backupFile()), "{\"old\": true}");
}

TEST_F(GenericBindings, FailedRestoreLeavesThePatchedFileWholeAndTheHeadsetFiles) {
    ASSERT_TRUE(patchAllBindings(log.sink()));
    const auto before = snapshotFiles(install.root());
    // The generic file's own temporary path, which a restore also writes through.
    const fs::path blocker = install.configDir() / "vrcompositor_bindings_generic_hmd.json.tessun_tmp";
    fs::create_directory(blocker);

    log.clear();
    // A failed restore makes the whole unpatch return false after one message, before the headset
    // files are removed.
    EXPECT_FALSE(unpatchAllBindings(log.sink()));
    ASSERT_EQ(log.messages().size(), 1u) << log.joined();
    EXPECT_EQ(log.messages()[0].rfind(
                  "Tessun[unpatch]: restore from " + shown(install.backupFile()) + " failed: ", 0),
              0u)
        << log.messages()[0];
    // The snapshot shows the patched file and the headset files are untouched.
    EXPECT_EQ(snapshotFiles(install.root()), before);

    // Once the way is clear the restore succeeds.
    fs::remove(blocker);
    // The log is not cleared here, since only the result and the files are checked.
    EXPECT_TRUE(unpatchAllBindings(log.sink()));
    EXPECT_EQ(generic(), kGenericOriginal);
    expectNoLeftovers();
}

TEST_F(GenericBindings, FailedWritesReportFalseAndChangeNothingFurther) {
    const fs::path blocker = install.configDir() / "vrcompositor_bindings_generic_hmd.json.tessun_tmp";
    fs::create_directory(blocker);

    EXPECT_FALSE(patchGenericHmdBindings(install.configDir(), log.sink()));
    // The generic file's temporary write fails, and the message names the target file.
    EXPECT_TRUE(log.hasPrefix("Tessun[patch]: tmp write failed for " + shown(install.genericFile()) + ": "))
        << log.joined();
    EXPECT_EQ(generic(), kGenericOriginal);

    // Patched file without a backup whose erasure cannot be written: the headset files stay.
    fs::remove(install.backupFile());
    // A marked file with no backup sends unpatch to erase in place, which writes through the same
    // blocked path.
    writeBytes(install.genericFile(), R"({"bindings": {}, "tessun_patched_v2": true})");
    writeOurHeadsetFiles();
    log.clear();
    EXPECT_FALSE(unpatchGenericHmdBindings(install.configDir(), log.sink()));
    // A failed erase leaves the file's bytes and both headset files in place.
    EXPECT_EQ(generic(), R"({"bindings": {}, "tessun_patched_v2": true})");
    EXPECT_TRUE(fs::exists(install.hmdBindingsFile()));
    EXPECT_TRUE(fs::exists(install.hmdProfileFile()));
    // Removed before the leftover check so that the directory is not counted.
    fs::remove(blocker);
    expectNoLeftovers();
}

TEST_F(GenericBindings, UnpatchRemovesOurHeadsetFilesEvenWhenTheGenericFileHasNothingOfOurs) {
    writeBytes(install.hmdBindingsFile(), kExpectedHmdBindings);
    // This profile's content differs from what patching writes, so unpatch does not treat it as
    // ours.
    writeBytes(install.hmdProfileFile(),
               R"({"jsonid": "input_profile", "controller_type": "lighthouse_hmd"})");
    // Each headset file is judged on its own: the matching bindings file goes and the other
    // profile stays.
    ASSERT_TRUE(unpatchAllBindings(log.sink()));
    EXPECT_EQ(
        log.messages(),
        (std::vector<std::string>{
            "Tessun[unpatch]: " + shown(install.genericFile()) + " has no Tessun marker -- leaving alone\n",
            "Tessun[unpatch]: removed " + shown(install.hmdBindingsFile()) + "\n",
            "Tessun[unpatch]: " + shown(install.hmdProfileFile()) + " is not ours -- leaving alone\n"}));
    EXPECT_EQ(generic(), kGenericOriginal);
    EXPECT_FALSE(fs::exists(install.hmdBindingsFile()));
    EXPECT_TRUE(fs::exists(install.hmdProfileFile()));
}

TEST_F(GenericBindings, WholeTasksWithoutAUsableConfigDirectory) {
    {
        SCOPED_TRACE("config directory missing");
        // Removing the runtime directory removes the config directory beneath it.
        fs::remove_all(install.runtimeDir());
        log.clear();
        // Patch fails when the config directory is missing, while unpatch treats that as nothing
        // to do and returns true.
        EXPECT_FALSE(patchAllBindings(log.sink()));
        EXPECT_EQ(log.messages(), std::vector<std::string>{"Tessun[patch]: SteamVR config dir missing at " +
                                                           shown(install.configDir()) + "\n"});
        log.clear();
        EXPECT_TRUE(unpatchAllBindings(log.sink()));
        EXPECT_EQ(log.messages(), std::vector<std::string>{"Tessun[unpatch]: SteamVR config dir missing at " +
                                                           shown(install.configDir()) + "\n"});
        // Neither operation recreates missing directories.
        EXPECT_FALSE(fs::exists(install.runtimeDir()));
    }
    {
        SCOPED_TRACE("unresolved directory");
        // With the variable unset for this scope, the SteamVR path cannot be resolved.
        ScopedLocalAppData env(std::nullopt);
        log.clear();
        EXPECT_FALSE(patchAllBindings(log.sink()));
        EXPECT_EQ(log.messages().size(), 1u) << log.joined();
        log.clear();
        EXPECT_TRUE(unpatchAllBindings(log.sink()));
        // Unpatch logs the resolver's line, tagged [patch] as shown here, followed by its own
        // line.
        EXPECT_EQ(log.messages(),
                  (std::vector<std::string>{
                      "Tessun[patch]: LOCALAPPDATA not set or too long; cannot resolve SteamVR path\n",
                      "Tessun[unpatch]: could not resolve SteamVR config dir -- nothing to do\n"}));
    }
    {
        SCOPED_TRACE("relative runtime entry: nothing is written under the current directory");
        const fs::path relative = "tessun_relative_runtime_probe";
        // The runtime entry is a relative path.
        install.writePathsFile("{\"runtime\": [\"" + relative.u8string() + "\"]}");
        log.clear();
        EXPECT_FALSE(patchAllBindings(log.sink()));
        EXPECT_TRUE(unpatchAllBindings(log.sink()));
        // A relative runtime entry is not used as a base, so nothing is created under the current
        // working directory.
        EXPECT_FALSE(fs::exists(relative));
        EXPECT_FALSE(fs::exists(fs::path("resources") / "config" / "lighthouse_hmd_profile.json"));
    }
}

} // namespace
} // namespace tessun::steamvr
