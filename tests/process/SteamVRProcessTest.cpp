// Tessun.exe with SteamVR: the stand-in for SteamVR's client library installed
// where SteamVR's installer puts SteamVR, and named by openvrpaths.vrpath in
// the user's local application data, as on a user's PC.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/process/ProcessTestSupport.h"
#include "tests/process/WindowProbe.h"
#include "tests/support/SteamVRStandIn.h"

namespace tessun::test {
namespace {

using std::chrono::seconds;
using Calls = std::vector<std::string>;

constexpr WPARAM kTrayExit = 203;
constexpr const char* kAppKey = "corvane.tessun";

const Calls kConnectAsUtility{"load", "VRClientCoreFactory(IVRClientCore_003)", "Init(Utility, null)",
                              "IsInterfaceVersionValid(IVRSystem_022)", "GetGenericInterface(IVRSystem_022)"};
const Calls kDisconnect{"Cleanup()", "unload"};
const std::string kApplications = "GetGenericInterface(IVRApplications_007)";

Calls concat(std::initializer_list<Calls> parts) {
    Calls all;
    for (const Calls& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// The calls that process `processId` made into SteamVR's library.
Calls callsOf(const SteamVRStandIn& steamvr, DWORD processId) {
    Calls texts;
    for (const auto& call : steamvr.calls()) {
        if (call.processId == processId) {
            texts.push_back(call.text);
        }
    }
    return texts;
}

std::size_t countOf(const Calls& calls, const std::string& text) {
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), text));
}

class TessunWithSteamVR : public ::testing::Test {
protected:
    // SteamVR installed as its installer and its set-up do it.
    static SteamVRStandIn::Where usersMachine() { return {usersLocalAppData(), defaultSteamVRFolder()}; }

    struct Run {
        DWORD exitCode = 99;
        std::string output;
        DWORD processId = 0;
    };
    Run runMode(std::vector<std::wstring> arguments) {
        TessunProcess tessun(temp_.path(), std::move(arguments));
        Run run;
        run.exitCode = tessun.process().waitForExit(seconds(60)).value_or(99);
        run.output = tessun.process().output();
        run.processId = tessun.process().id();
        return run;
    }

    TempDir temp_{"tessun-steamvr"};
    ProgramFolder folder_;
};

TEST_F(TessunWithSteamVR, ManifestModesRegisterOrRemoveTheManifestThroughSteamVR) {
    const std::string manifest = (programFolder() / L"app.vrmanifest").u8string();
    const Calls registering{kApplications, "AddApplicationManifest(" + manifest + ", false)",
                            kApplications, "IsApplicationInstalled(corvane.tessun)",
                            kApplications, "SetApplicationAutoLaunch(corvane.tessun, true)"};
    const struct {
        const char* name;
        std::vector<std::wstring> arguments;
        StandInSettings settings;
        DWORD exitCode;
        Calls calls;
        bool registeredAfter;
        const char* logLine; // a line the run logs, or null
    } cases[] = {
        {"register",
         {L"--register-vrmanifest"},
         {},
         0,
         concat({kConnectAsUtility, registering, kDisconnect}),
         true,
         "[INFO] manifest registered + auto-launch enabled: corvane.tessun"},
        {"both: registering wins",
         {L"--unregister-vrmanifest", L"--register-vrmanifest"},
         {},
         0,
         concat({kConnectAsUtility, registering, kDisconnect}),
         true,
         nullptr},
        {"unregister",
         {L"--unregister-vrmanifest"},
         {},
         0,
         concat({kConnectAsUtility,
                 {kApplications, "RemoveApplicationManifest(" + manifest + ")"},
                 kDisconnect}),
         false,
         "[INFO] manifest removed: corvane.tessun"},
        {"SteamVR refuses the manifest",
         {L"--register-vrmanifest"},
         [] {
             StandInSettings s;
             s.addError = 107;
             return s;
         }(),
         1,
         concat({kConnectAsUtility,
                 {kApplications, "AddApplicationManifest(" + manifest + ", false)", kApplications,
                  "GetApplicationsErrorNameFromEnum(107)"},
                 kDisconnect}),
         false,
         "[WARN] AddApplicationManifest: VRApplicationError_InvalidManifest"},
        {"SteamVR not running",
         {L"--register-vrmanifest"},
         [] {
             StandInSettings s;
             s.initError = 121;
             return s;
         }(),
         1,
         {"load", "VRClientCoreFactory(IVRClientCore_003)", "Init(Utility, null)", "unload"},
         false,
         "[ERROR] CLI VR_Init(Utility) failed: SteamVR is not running: no server for a background "
         "application "
         "(121)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SteamVRStandIn steamvr(c.settings, usersMachine());
        if (std::string(c.name) == "unregister") {
            ASSERT_EQ(runMode({L"--register-vrmanifest"}).exitCode, 0u);
            steamvr.clearCalls();
        }
        const std::size_t before = steamvr.calls().size();
        const Run run = runMode(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
        const Calls calls = callsOf(steamvr, run.processId);
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(steamvr.calls().size() - before, calls.size()) << "no other process called SteamVR";
        EXPECT_EQ(steamvr.isApplicationListed(kAppKey), c.registeredAfter);
        EXPECT_EQ(steamvr.isAutoLaunchEnabled(kAppKey), c.registeredAfter);
        if (c.logLine != nullptr) {
            EXPECT_EQ(linesWith(run.output, c.logLine).size(), 1u) << run.output;
        }
        EXPECT_TRUE(mainWindows().empty()) << "a one-shot mode makes no window";
    }
}

TEST_F(TessunWithSteamVR, ManifestModesWithoutSteamVRFailWithTheReason) {
    std::error_code ignored;
    const fs::path pathsFile = usersLocalAppData() / L"openvr" / L"openvrpaths.vrpath";
    fs::remove(pathsFile, ignored);
    for (const wchar_t* mode : {L"--register-vrmanifest", L"--unregister-vrmanifest"}) {
        const Run run = runMode({mode});
        EXPECT_EQ(run.exitCode, 1u) << run.output;
        const auto errors = linesWith(run.output, "[ERROR] CLI VR_Init(Utility) failed: ");
        ASSERT_EQ(errors.size(), 1u) << run.output;
        EXPECT_NE(errors[0].find("(110) (openvrpaths.vrpath not found at " + pathsFile.u8string() + ")"),
                  std::string::npos)
            << errors[0];
    }
}

TEST_F(TessunWithSteamVR, WithoutSteamVRTheProgramRunsAndSaysWhyOnce) {
    std::error_code ignored;
    const fs::path pathsFile = usersLocalAppData() / L"openvr" / L"openvrpaths.vrpath";
    fs::remove(pathsFile, ignored);
    TessunProcess tessun(temp_.path(), {});
    HWND window = tessun.waitUntilStarted();
    ASSERT_NE(window, nullptr);
    // Several reconnect checks (one every 40 frames while the window shows).
    Sleep(4000);
    EXPECT_TRUE(TessunProcess::settle(window)) << "the window answers";
    const std::string expected = "[ERROR] OpenVR runtime is not installed (openvrpaths.vrpath not found at " +
                                 pathsFile.u8string() + ")";
    EXPECT_EQ(linesWith(folder_.logText(), expected).size(), 1u) << folder_.logText();
    ASSERT_TRUE(probe::post(window, WM_COMMAND, kTrayExit, 0));
    EXPECT_EQ(tessun.process().waitForExit(seconds(20)), std::optional<DWORD>(0));
}

// SteamVR installed but not running: each attempt loads and frees its
// library. Once SteamVR runs, the program connects and its manifest watcher
// registers it with automatic launch.
TEST_F(TessunWithSteamVR, SteamVRStartedLaterIsConnectedAndTheProgramRegistered) {
    StandInSettings notRunning;
    notRunning.initError = 121;
    SteamVRStandIn steamvr(notRunning, usersMachine());
    TessunProcess tessun(temp_.path(), {});
    HWND window = tessun.waitUntilStarted();
    ASSERT_NE(window, nullptr);
    const DWORD id = tessun.process().id();
    const auto attempts = [&] { return countOf(callsOf(steamvr, id), "Init(Background, null)"); };
    ASSERT_TRUE(waitUntil([&] { return attempts() >= 3; }, seconds(60))) << attempts() << " attempts";
    EXPECT_TRUE(TessunProcess::settle(window)) << "the window answers";
    {
        const Calls calls = callsOf(steamvr, id);
        EXPECT_EQ(countOf(calls, "load"), countOf(calls, "unload")) << "each attempt frees the library";
        EXPECT_EQ(countOf(calls, "Cleanup()"), 0u) << "a refused Init is not cleaned up";
        const std::string line =
            "[ERROR] Failed to initialize OpenVR: SteamVR is not running: no server for a "
            "background application (121)";
        EXPECT_EQ(linesWith(folder_.logText(), line).size(), 1u) << "once, not at every attempt";
    }

    steamvr.adjust([](StandInSettings& s) { s.initError = 0; });
    EXPECT_TRUE(waitUntil([&] { return steamvr.isAutoLaunchEnabled(kAppKey); }, seconds(60)));
    EXPECT_TRUE(steamvr.isApplicationListed(kAppKey));
    EXPECT_EQ(linesWith(folder_.logText(), "[INFO] OpenVR initialized successfully").size(), 1u);
    EXPECT_EQ(linesWith(folder_.logText(), "[INFO] manifest registered + auto-launch enabled: corvane.tessun")
                  .size(),
              1u);

    ASSERT_TRUE(probe::post(window, WM_COMMAND, kTrayExit, 0));
    EXPECT_EQ(tessun.process().waitForExit(seconds(20)), std::optional<DWORD>(0));
    const Calls calls = callsOf(steamvr, id);
    EXPECT_EQ(Calls(calls.end() - 2, calls.end()), kDisconnect);
    EXPECT_EQ(countOf(calls, "load"), countOf(calls, "unload"));
    for (const auto& call : calls) {
        EXPECT_EQ(call.find("not served"), std::string::npos) << call;
    }
}

TEST_F(TessunWithSteamVR, SteamVRsQuitRequestEndsTheProgram) {
    const struct {
        const char* name;
        std::vector<std::wstring> arguments;
    } cases[] = {{"window shown", {}}, {"hidden in the tray", {L"--minimized"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandInSettings settings;
        settings.events = {{700, 1500}};
        SteamVRStandIn steamvr(settings, usersMachine());
        steamvr.seedInstalled({kAppKey});
        TessunProcess tessun(temp_.path(), c.arguments);
        HWND window = tessun.waitUntilStarted();
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(tessun.process().waitForExit(seconds(30)), std::optional<DWORD>(0))
            << tessun.process().output();
        const Calls calls = callsOf(steamvr, tessun.process().id());
        const auto quit = std::find(calls.begin(), calls.end(), "PollNextEvent(700)");
        ASSERT_NE(quit, calls.end()) << ::testing::PrintToString(calls);
        ASSERT_NE(quit + 1, calls.end());
        EXPECT_EQ(*(quit + 1), "AcknowledgeQuit_Exiting()");
        EXPECT_EQ(Calls(calls.end() - 2, calls.end()), kDisconnect) << ::testing::PrintToString(calls);
        EXPECT_FALSE(probe::trayIconExists(window)) << "ended through the normal shutdown";
    }
}

} // namespace
} // namespace tessun::test
