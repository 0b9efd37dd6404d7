// Our own headset bindings and input-profile files.

#include <gtest/gtest.h>

#include "steamvr/BindingsPatcher.h"
#include "tests/bindings/BindingsTestSupport.h"

namespace tessun::steamvr {
namespace {

using namespace tessun::test;

using nlohmann::json;

class HmdFiles : public ::testing::Test {
protected:
    fs::path bindingsFile() const { return temp.path() / "vrcompositor_bindings_lighthouse_hmd.json"; }
    fs::path profileFile() const { return temp.path() / "lighthouse_hmd_profile.json"; }
    std::string shown(const fs::path& p) const { return p.u8string(); }

    TempDir temp;
    MessageLog log;
};

TEST_F(HmdFiles, DocumentsAreBuiltForTheControllerType) {
    EXPECT_EQ(makeHmdBindingsDoc("lighthouse_hmd").dump(4), kExpectedHmdBindings);
    EXPECT_EQ(makeHmdInputProfileDoc("lighthouse_hmd").dump(4), kExpectedHmdProfile);

    const json other = makeHmdBindingsDoc("knuckles_hmd");
    EXPECT_EQ(other["name"], "Tessun HMD dashboard bindings (knuckles_hmd)");
    EXPECT_EQ(other["controller_type"], "knuckles_hmd");
    EXPECT_EQ(makeHmdInputProfileDoc("knuckles_hmd")["default_bindings"][0]["binding_url"],
              "vrcompositor_bindings_knuckles_hmd.json");
    EXPECT_EQ(hmdBindingsPath(temp.path(), "knuckles_hmd"),
              temp.path() / "vrcompositor_bindings_knuckles_hmd.json");
    EXPECT_EQ(hmdInputProfilePath(temp.path(), "knuckles_hmd"), temp.path() / "knuckles_hmd_profile.json");
}

TEST_F(HmdFiles, WritesBothFilesThenFindsThemCurrent) {
    ASSERT_TRUE(writeHmdBindingFiles(temp.path(), "lighthouse_hmd", log.sink()));
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"Tessun[patch]: wrote " + shown(bindingsFile()) +
                                                            " (dashboard+lasermouse for lighthouse_hmd)\n",
                                                        "Tessun[patch]: wrote " + shown(profileFile()) +
                                                            " (input profile for lighthouse_hmd)\n"}));
    EXPECT_EQ(readBytes(bindingsFile()), kExpectedHmdBindings);
    EXPECT_EQ(readBytes(profileFile()), kExpectedHmdProfile);

    // A current file edited by hand is neither rewritten nor foreign.
    const std::string edited = std::string(kExpectedHmdProfile).replace(0, 1, "{\"extra\": 1,");
    writeBytes(profileFile(), edited);
    const auto before = snapshotFiles(temp.path());
    log.clear();
    ASSERT_TRUE(writeHmdBindingFiles(temp.path(), "lighthouse_hmd", log.sink()));
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"Tessun[patch]: " + shown(bindingsFile()) + " already current\n",
                                        "Tessun[patch]: " + shown(profileFile()) + " already current\n"}));
    EXPECT_EQ(snapshotFiles(temp.path()), before);
}

TEST_F(HmdFiles, LegacyFilesAreReplacedWhole) {
    writeBytes(bindingsFile(),
               R"({"tessun_patched_v1": true, "extra": "old", "bindings": {"/actions/x": {}}})");
    writeBytes(profileFile(),
               R"({"tessun_patched_v1": true, "tessun_patched_v2": false, "jsonid": "input_profile"})");
    ASSERT_TRUE(writeHmdBindingFiles(temp.path(), "lighthouse_hmd", log.sink()));
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{
                  "Tessun[patch]: upgraded " + shown(bindingsFile()) + " to current marker\n",
                  "Tessun[patch]: upgraded " + shown(profileFile()) + " to current marker\n"}));
    EXPECT_EQ(readBytes(bindingsFile()), kExpectedHmdBindings);
    EXPECT_EQ(readBytes(profileFile()), kExpectedHmdProfile);
    EXPECT_TRUE(tempLeftovers(temp.path()).empty());
}

TEST_F(HmdFiles, ForeignOrUnparsableFilesAreLeftAloneAndFailTheWrite) {
    struct Case {
        const char* label;
        std::string profileContent;
    } cases[] = {
        {"somebody else's profile", R"({"jsonid": "input_profile", "controller_type": "lighthouse_hmd"})"},
        {"marker false", R"({"tessun_patched_v2": false})"},
        {"not JSON", "{ this is not json"},
        {"empty file", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove(bindingsFile());
        writeBytes(profileFile(), c.profileContent);
        log.clear();
        EXPECT_FALSE(writeHmdBindingFiles(temp.path(), "lighthouse_hmd", log.sink()));
        // The bindings file is still written.
        EXPECT_EQ(readBytes(bindingsFile()), kExpectedHmdBindings);
        EXPECT_EQ(readBytes(profileFile()), c.profileContent);
        EXPECT_TRUE(
            log.has("Tessun[patch]: " + shown(profileFile()) + " exists and is not ours -- leaving alone\n"))
            << log.joined();
    }
}

TEST_F(HmdFiles, AFailedWriteOfTheFirstFileStillHandlesTheSecond) {
    // A folder where the bindings file's temporary file would go.
    fs::create_directory(temp.path() / "vrcompositor_bindings_lighthouse_hmd.json.tessun_tmp");
    EXPECT_FALSE(writeHmdBindingFiles(temp.path(), "lighthouse_hmd", log.sink()));
    EXPECT_FALSE(fs::exists(bindingsFile()));
    EXPECT_EQ(readBytes(profileFile()), kExpectedHmdProfile);
    EXPECT_TRUE(log.hasPrefix("Tessun[patch]: tmp write failed for " + shown(bindingsFile()) + ": "))
        << log.joined();
}

TEST_F(HmdFiles, RemovesOnlyOurFiles) {
    {
        SCOPED_TRACE("both missing: silent");
        removeHmdBindingFiles(temp.path(), "lighthouse_hmd", log.sink());
        EXPECT_TRUE(log.messages().empty()) << log.joined();
    }
    {
        SCOPED_TRACE("ours (current and legacy) removed");
        writeBytes(bindingsFile(), kExpectedHmdBindings);
        writeBytes(profileFile(), R"({"tessun_patched_v1": true})");
        removeHmdBindingFiles(temp.path(), "lighthouse_hmd", log.sink());
        EXPECT_EQ(log.messages(),
                  (std::vector<std::string>{"Tessun[unpatch]: removed " + shown(bindingsFile()) + "\n",
                                            "Tessun[unpatch]: removed " + shown(profileFile()) + "\n"}));
        EXPECT_FALSE(fs::exists(bindingsFile()));
        EXPECT_FALSE(fs::exists(profileFile()));
    }
    {
        SCOPED_TRACE("foreign and unparsable files stay");
        log.clear();
        writeBytes(bindingsFile(), "not json at all");
        writeBytes(profileFile(), R"({"jsonid": "input_profile"})");
        removeHmdBindingFiles(temp.path(), "lighthouse_hmd", log.sink());
        EXPECT_EQ(log.messages(),
                  (std::vector<std::string>{
                      "Tessun[unpatch]: " + shown(bindingsFile()) + " is not ours -- leaving alone\n",
                      "Tessun[unpatch]: " + shown(profileFile()) + " is not ours -- leaving alone\n"}));
        EXPECT_EQ(readBytes(bindingsFile()), "not json at all");
        EXPECT_EQ(readBytes(profileFile()), R"({"jsonid": "input_profile"})");
    }
}

TEST_F(HmdFiles, RemovalFailureIsReportedAndTheOtherFileStillHandled) {
    writeBytes(bindingsFile(), kExpectedHmdBindings);
    writeBytes(profileFile(), kExpectedHmdProfile);
    fs::permissions(bindingsFile(), fs::perms::owner_write, fs::perm_options::remove); // read-only
    removeHmdBindingFiles(temp.path(), "lighthouse_hmd", log.sink());
    EXPECT_TRUE(log.hasPrefix("Tessun[unpatch]: failed to remove " + shown(bindingsFile()) + ": "))
        << log.joined();
    EXPECT_TRUE(log.has("Tessun[unpatch]: removed " + shown(profileFile()) + "\n")) << log.joined();
    EXPECT_TRUE(fs::exists(bindingsFile()));
    fs::permissions(bindingsFile(), fs::perms::owner_write, fs::perm_options::add);
}

} // namespace
} // namespace tessun::steamvr
