// Tessun.exe's one-shot modes: which one runs, and the bindings patch on a
// SteamVR configuration folder (the manifest modes against SteamVR are in
// SteamVRProcessTest.cpp).
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/win/UniqueHandle.h"
#include "tests/bindings/BindingsTestSupport.h"
#include "tests/process/ProcessTestSupport.h"
#include "tests/process/WindowProbe.h"

namespace tessun::test {
namespace {

using std::chrono::seconds;

// Runs Tessun.exe with `arguments` to its end; its exit code (99: it did not end).
struct ModeRun {
    DWORD exitCode = 99;
    std::string output;
};

// A process that has not ended within 60 s reports 99, which differs from the 0 and 1 the tests
// expect. The output is read after the wait, so it holds everything the run printed.
ModeRun runMode(const fs::path& folder, std::vector<std::wstring> arguments,
                std::map<std::wstring, std::wstring> environment = {}) {
    // The environment entries change this process's own environment for the child.
    TessunProcess tessun(folder, std::move(arguments), std::move(environment));
    ModeRun run;
    run.exitCode = tessun.process().waitForExit(seconds(60)).value_or(99);
    run.output = tessun.process().output();
    return run;
}

// Each test gets a fresh temporary folder for output files, and an emptied program folder, whose
// log then holds only this test's runs.
class TessunModes : public ::testing::Test {
protected:
    TempDir temp_{"tessun-modes"};
    ProgramFolder folder_;
};

// The SteamVR folder of the bindings fixture has no bin folder: the manifest
// task, which runs alone, fails on it.
TEST_F(TessunModes, AManifestOptionWinsOverTheBindingsOptions) {
    SteamVRInstall steamvr;
    // The snapshot is taken before the run, so the comparison after it catches any file the run
    // created, changed or removed.
    const auto untouched = snapshotFiles(steamvr.root());
    // The manifest option sits between the two bindings options, so its precedence cannot come
    // from its position on the command line.
    const ModeRun run =
        runMode(temp_.path(), {L"--patch-bindings", L"--register-vrmanifest", L"--unpatch-bindings"});
    EXPECT_EQ(run.exitCode, 1u) << run.output;
    EXPECT_EQ(linesWith(run.output,
                        "[ERROR] CLI VR_Init(Utility) failed: SteamVR's installation is incomplete: "
                        "its bin folder is missing (101)")
                  .size(),
              1u)
        << run.output;
    EXPECT_EQ(snapshotFiles(steamvr.root()), untouched) << "no bindings file was touched";
    // No "Tessun[patch]" line shows the patch did not even start.
    EXPECT_TRUE(linesWith(run.output, "Tessun[patch]").empty());
}

TEST_F(TessunModes, PatchBindingsPatchesTheGenericFileAndWritesTheHeadsetFiles) {
    SteamVRInstall steamvr;
    const ModeRun run = runMode(temp_.path(), {L"--patch-bindings"});
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    // With exceptions off, a malformed file parses to a discarded value, and the marker check then
    // fails instead of the test throwing.
    const auto generic = nlohmann::json::parse(readBytes(steamvr.genericFile()), nullptr, false);
    EXPECT_TRUE(steamvr::hasCurrentMarker(generic));
    EXPECT_EQ(readBytes(steamvr.backupFile()), kGenericOriginal);
    EXPECT_EQ(readBytes(steamvr.hmdBindingsFile()), kExpectedHmdBindings);
    EXPECT_EQ(readBytes(steamvr.hmdProfileFile()), kExpectedHmdProfile);

    // The patcher's messages are logged as they are, each with its own line end.
    const std::string log = folder_.logText();
    // linesWith drops each line's '\n'.
    const auto messages = linesWith(log, "[INFO] Tessun[patch]: ");
    ASSERT_FALSE(messages.empty()) << log;
    // Finding the first message followed by two line ends shows its own line end was kept and the
    // logger added one more, leaving an empty line.
    EXPECT_NE(log.find(messages.front() + "\n\n"), std::string::npos) << log;
    // The one-shot mode ends without creating a main window.
    EXPECT_TRUE(mainWindows().empty());

    // Patched already: the generic file stays as it is, the headset files are confirmed.
    const std::string patched = readBytes(steamvr.genericFile());
    // The profile is removed so the second run has to write it again while the generic file is
    // already patched.
    fs::remove(steamvr.hmdProfileFile());
    const ModeRun again = runMode(temp_.path(), {L"--patch-bindings"});
    EXPECT_EQ(again.exitCode, 0u) << again.output;
    EXPECT_EQ(readBytes(steamvr.genericFile()), patched);
    EXPECT_EQ(readBytes(steamvr.hmdProfileFile()), kExpectedHmdProfile);

    // Both options: only the patch runs.
    const ModeRun both = runMode(temp_.path(), {L"--unpatch-bindings", L"--patch-bindings"});
    EXPECT_EQ(both.exitCode, 0u) << both.output;
    EXPECT_EQ(readBytes(steamvr.genericFile()), patched);
    EXPECT_TRUE(linesWith(both.output, "Tessun[unpatch]").empty()) << both.output;

    // The unpatch brings back the original bytes and removes both headset files written by the
    // first run.
    const ModeRun unpatch = runMode(temp_.path(), {L"--unpatch-bindings"});
    EXPECT_EQ(unpatch.exitCode, 0u) << unpatch.output;
    EXPECT_EQ(readBytes(steamvr.genericFile()), kGenericOriginal);
    EXPECT_FALSE(fs::exists(steamvr.hmdBindingsFile()));
    EXPECT_FALSE(fs::exists(steamvr.hmdProfileFile()));
}

TEST_F(TessunModes, PatchBindingsWithoutTheGenericFileFailsAndWritesNothing) {
    SteamVRInstall steamvr;
    fs::remove(steamvr.genericFile());
    const ModeRun run = runMode(temp_.path(), {L"--patch-bindings"});
    EXPECT_EQ(run.exitCode, 1u) << run.output;
    // The config folder must be empty after the failed run, so any file it left there fails the
    // test.
    EXPECT_TRUE(fs::is_empty(steamvr.configDir()));
}

TEST_F(TessunModes, APatchWaitsForABindingsFileAnotherProgramHoldsForAMoment) {
    // The expected exit codes say that a 300 ms hold is waited out and a 5 s hold is not.
    const struct {
        const char* name;
        std::chrono::milliseconds held; // from the moment the patch tries to replace the file
        DWORD exitCode;
    } cases[] = {
        {"held for 300 ms", std::chrono::milliseconds(300), 0},
        {"held for 5 s", std::chrono::milliseconds(5000), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SteamVRInstall steamvr;
        // += appends to the file name itself, giving the generic file's name with ".tessun_tmp"
        // added.
        const fs::path temporary = fs::path(steamvr.genericFile()) += ".tessun_tmp";
        // As a scanner or SteamVR opens it: reading, without delete sharing.
        common::UniqueHandle holder(CreateFileW(steamvr.genericFile().c_str(), GENERIC_READ,
                                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                                FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(holder);
        TessunProcess tessun(temp_.path(), {L"--patch-bindings"});
        // The new document is written beside the file: the replacing rename comes next.
        ASSERT_TRUE(
            waitUntil([&] { return fs::exists(temporary); }, seconds(60), std::chrono::milliseconds(1)))
            << tessun.process().output();
        // The result has a value only when the process ended while the file was still held. The
        // holder is released either way, and the rest of the run is awaited after that.
        const std::optional<DWORD> endedWhileHeld = tessun.process().waitForExit(c.held);
        holder.reset();
        const std::optional<DWORD> exitCode =
            endedWhileHeld ? endedWhileHeld : tessun.process().waitForExit(seconds(60));
        const std::string output = tessun.process().output();
        ASSERT_EQ(exitCode, std::optional<DWORD>(c.exitCode)) << output;
        // No temporary file may be left behind, whether the patch succeeded or gave up.
        EXPECT_TRUE(tempLeftovers(steamvr.root()).empty());
        const auto generic = nlohmann::json::parse(readBytes(steamvr.genericFile()), nullptr, false);
        if (c.exitCode == 0) {
            EXPECT_FALSE(endedWhileHeld) << "the patch waited for the file";
            EXPECT_TRUE(steamvr::hasCurrentMarker(generic)) << output;
            EXPECT_EQ(readBytes(steamvr.hmdProfileFile()), kExpectedHmdProfile);
            EXPECT_TRUE(linesWith(output, "failed").empty()) << output;
        } else {
            EXPECT_TRUE(endedWhileHeld) << "the patch gave up while the file was still held";
            EXPECT_EQ(readBytes(steamvr.genericFile()), kGenericOriginal);
            EXPECT_EQ(linesWith(output, "[INFO] Tessun[patch]: rename to " +
                                            steamvr.genericFile().u8string() + " failed: ")
                          .size(),
                      1u)
                << output;
            // After a failed replace of the generic file, the headset bindings file is not written
            // either.
            EXPECT_FALSE(fs::exists(steamvr.hmdBindingsFile()));
        }
    }
}

TEST_F(TessunModes, AnUnresolvedSteamVRFolderFailsBothBindingsModes) {
    SteamVRInstall steamvr;
    // Without this file the SteamVR config folder cannot be found, and both modes must fail the
    // same way.
    fs::remove(steamvr.localAppData() / "openvr" / "openvrpaths.vrpath");
    const auto untouched = snapshotFiles(steamvr.root());
    for (const wchar_t* option : {L"--patch-bindings", L"--unpatch-bindings"}) {
        // Each wide character is narrowed on its own, which is enough for these ASCII option
        // names.
        SCOPED_TRACE(std::string(option, option + wcslen(option)));
        const ModeRun run = runMode(temp_.path(), {option});
        EXPECT_EQ(run.exitCode, 1u) << run.output;
        EXPECT_EQ(
            linesWith(run.output, "[ERROR] Could not resolve SteamVR config dir from openvrpaths.vrpath")
                .size(),
            1u)
            << run.output;
        EXPECT_EQ(snapshotFiles(steamvr.root()), untouched);
    }
}

TEST_F(TessunModes, OneShotModesRunBesideTheTrayApplication) {
    SteamVRInstall steamvr;
    // The tray instance runs for the whole test, so the one-shot run starts while another instance
    // is running.
    TessunProcess tray(temp_.path(), {L"--minimized"});
    HWND window = tray.waitUntilStarted();
    ASSERT_NE(window, nullptr);

    const ModeRun run = runMode(temp_.path(), {L"--patch-bindings"});
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    EXPECT_TRUE(
        steamvr::hasCurrentMarker(nlohmann::json::parse(readBytes(steamvr.genericFile()), nullptr, false)));
    // settle ensures anything the run might have posted to the window has been handled before
    // visibility is checked.
    ASSERT_TRUE(TessunProcess::settle(window));
    EXPECT_TRUE(tray.process().running());
    EXPECT_FALSE(probe::isVisible(window)) << "the running instance is not told";

    // 203 is the tray's exit command, which the start tests name kTrayExit.
    ASSERT_TRUE(probe::post(window, WM_COMMAND, 203, 0));
    EXPECT_EQ(tray.process().waitForExit(seconds(20)), std::optional<DWORD>(0));
}

} // namespace
} // namespace tessun::test
