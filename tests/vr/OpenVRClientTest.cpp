// The OpenVR client against the stand-in for SteamVR's client library, found
// through openvrpaths.vrpath and loaded as SteamVR's own library is.

#include "steamvr/VRRuntime.h"

#include "tests/support/SteamVRStandIn.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace tessun::vrruntime {
namespace {

namespace fs = std::filesystem;
using test::StandInSettings;
using test::SteamVRStandIn;
using Calls = std::vector<std::string>;

const Calls kLoad{"load", "VRClientCoreFactory(IVRClientCore_003)"};

Calls concat(std::initializer_list<Calls> parts) {
    Calls all;
    for (const Calls& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

std::size_t countOf(const Calls& calls, const std::string& text) {
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), text));
}

// Every test ends disconnected, and the program called no slot it has no
// business calling.
class OpenVRClientTest : public ::testing::Test {
protected:
    void TearDown() override {
        shutdown();
        Calls calls;
        for (const auto& call : steamvr.calls()) {
            EXPECT_EQ(call.text.find("not served"), std::string::npos) << call.text;
            calls.push_back(call.text);
        }
        EXPECT_EQ(countOf(calls, "load"), countOf(calls, "unload")) << "every load is freed again";
    }

    SteamVRStandIn steamvr;
};

TEST_F(OpenVRClientTest, ConnectsPollsEventsAcknowledgesQuitAndShutsDown) {
    EXPECT_TRUE(isRuntimeInstalled());
    InitError error = InitError::InterfaceNotFound;
    ISystem* system = init(ApplicationType::Background, error);
    ASSERT_NE(system, nullptr);
    EXPECT_EQ(error, InitError::None);
    EXPECT_EQ(steamvr.callTexts(),
              concat({kLoad,
                      {"Init(Background, null)", "IsInterfaceVersionValid(IVRSystem_022)",
                       "GetGenericInterface(IVRSystem_022)"}}));
    EXPECT_EQ(init(ApplicationType::Background, error), system) << "already connected";
    EXPECT_EQ(steamvr.count("Init"), 1u);

    EventRecord record;
    EXPECT_FALSE(system->pollNextEvent(&record, sizeof record));
    steamvr.queueEvent(1700);
    steamvr.queueEvent(kEventQuit);
    ASSERT_TRUE(system->pollNextEvent(&record, sizeof record));
    EXPECT_EQ(record.eventType, 1700u);
    ASSERT_TRUE(system->pollNextEvent(&record, sizeof record));
    EXPECT_EQ(record.eventType, kEventQuit);
    EXPECT_FALSE(system->pollNextEvent(&record, sizeof record));
    system->acknowledgeQuitExiting();

    steamvr.clearCalls();
    shutdown();
    EXPECT_EQ(steamvr.callTexts(), (Calls{"Cleanup()", "unload"}));
    // After the shutdown nothing reaches the library.
    EXPECT_FALSE(system->pollNextEvent(&record, sizeof record));
    system->acknowledgeQuitExiting();
    EXPECT_EQ(applications(), nullptr);
    shutdown();
    EXPECT_EQ(steamvr.callTexts(), (Calls{"Cleanup()", "unload"}));
}

TEST_F(OpenVRClientTest, ScheduledEventsAreDeliveredOnceDue) {
    steamvr.adjust([](StandInSettings& s) { s.events = {{kEventQuit, 0}, {600, 60000}}; });
    InitError error = InitError::None;
    ISystem* system = init(ApplicationType::Background, error);
    ASSERT_NE(system, nullptr);
    EventRecord record;
    ASSERT_TRUE(system->pollNextEvent(&record, sizeof record));
    EXPECT_EQ(record.eventType, kEventQuit);
    EXPECT_FALSE(system->pollNextEvent(&record, sizeof record)) << "the other one is not due";
}

TEST_F(OpenVRClientTest, EachLoaderFailureHasOpenVRsNumberAndLeavesNothingLoaded) {
    struct Case {
        const char* label;
        std::function<void(SteamVRStandIn&)> breakIt;
        InitError error;
        const char* detail; // a part of what the loader found
        Calls calls;        // the stand-in's record of this attempt
    };
    const Case cases[] = {
        {"no openvrpaths.vrpath",
         [](SteamVRStandIn& s) { fs::remove(s.pathsFile()); },
         InitError::PathRegistryNotFound,
         "openvrpaths.vrpath not found at ",
         {}},
        {"openvrpaths.vrpath not JSON",
         [](SteamVRStandIn& s) { test::writeBytes(s.pathsFile(), "{runtime"); },
         InitError::PathRegistryNotFound,
         "cannot read ",
         {}},
        {"no runtime entry",
         [](SteamVRStandIn& s) {
             test::writeBytes(s.pathsFile(), R"({"runtime": [], "external_drivers": null})");
         },
         InitError::PathRegistryNotFound,
         "has no runtime entries",
         {}},
        {"runtime entry not a string",
         [](SteamVRStandIn& s) { test::writeBytes(s.pathsFile(), R"({"runtime": [false]})"); },
         InitError::PathRegistryNotFound,
         "type must be string",
         {}},
        {"runtime folder missing",
         [](SteamVRStandIn& s) {
             test::writeBytes(s.pathsFile(), test::openVRPathsText(s.runtimeDir().parent_path() / L"Gone"));
         },
         InitError::InstallationNotFound,
         "does not exist",
         {}},
        {"no bin folder",
         [](SteamVRStandIn& s) { fs::remove_all(s.binDir()); },
         InitError::InstallationCorrupt,
         "has no bin folder",
         {}},
        {"bin without the library",
         [](SteamVRStandIn& s) { fs::remove(s.library()); },
         InitError::VRClientDLLNotFound,
         "vrclient_x64.dll could not be loaded: ",
         {}},
        {"a file of that name that is no library",
         [](SteamVRStandIn& s) { test::writeBytes(s.library(), "MZ but not really a library"); },
         InitError::VRClientDLLNotFound,
         "vrclient_x64.dll could not be loaded: ",
         {}},
        {"a library without the factory",
         [](SteamVRStandIn& s) {
             fs::copy_file(test::libraryWithoutFactory(), s.library(), fs::copy_options::overwrite_existing);
         },
         InitError::FactoryNotFound,
         "does not export VRClientCoreFactory",
         {}},
        {"a factory that answers null",
         [](SteamVRStandIn& s) { s.adjust([](auto& x) { x.serveClientCore = false; }); },
         InitError::InterfaceNotFound, "does not serve IVRClientCore_003", concat({kLoad, {"unload"}})},
        {"a client without IVRSystem_022",
         [](SteamVRStandIn& s) { s.adjust([](auto& x) { x.serveSystem = false; }); },
         InitError::InterfaceNotFound, "does not serve IVRSystem_022",
         concat({kLoad,
                 {"Init(Utility, null)", "IsInterfaceVersionValid(IVRSystem_022)", "Cleanup()", "unload"}})},
        {"SteamVR not running", [](SteamVRStandIn& s) { s.adjust([](auto& x) { x.initError = 121; }); },
         InitError::NoServerForBackgroundApp, nullptr, concat({kLoad, {"Init(Utility, null)", "unload"}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SteamVRStandIn install;
        c.breakIt(install);
        InitError error = InitError::None;
        std::string detail;
        EXPECT_EQ(init(ApplicationType::Utility, error, &detail), nullptr);
        EXPECT_EQ(error, c.error);
        if (c.detail != nullptr) {
            EXPECT_NE(detail.find(c.detail), std::string::npos) << detail;
        } else {
            EXPECT_EQ(detail, "") << "SteamVR's own answer";
        }
        EXPECT_EQ(install.callTexts(), c.calls);
        EXPECT_EQ(applications(), nullptr);
        // The readable text is the program's own: no library is loaded.
        const std::string number = std::to_string(static_cast<int>(c.error));
        EXPECT_EQ(initErrorDescription(error), ownInitErrorDescription(error));
        EXPECT_NE(initErrorDescription(error).find("(" + number + ")"), std::string::npos);
    }
}

TEST_F(OpenVRClientTest, InstalledMeansTheFolderExistsAndNothingIsLoaded) {
    std::string reason;
    EXPECT_TRUE(isRuntimeInstalled(&reason));
    EXPECT_EQ(reason, "");
    fs::remove_all(steamvr.binDir());
    EXPECT_TRUE(isRuntimeInstalled()) << "a broken installation is still an installation";
    EXPECT_TRUE(steamvr.callTexts().empty());

    fs::remove(steamvr.pathsFile());
    EXPECT_FALSE(isRuntimeInstalled(&reason));
    EXPECT_EQ(reason.rfind("openvrpaths.vrpath not found at ", 0), 0u) << reason;
}

TEST_F(OpenVRClientTest, HeadsetPresenceLoadsAsksAndFreesWithoutConnecting) {
    for (bool present : {true, false}) {
        SCOPED_TRACE(present);
        steamvr.adjust([present](StandInSettings& s) { s.hmdPresent = present; });
        steamvr.clearCalls();
        EXPECT_EQ(isHmdPresent(), present);
        EXPECT_EQ(steamvr.callTexts(), concat({kLoad, {"BIsHmdPresent()", "unload"}}));
    }
    // While connected, the connection answers.
    InitError error = InitError::None;
    ASSERT_NE(init(ApplicationType::Background, error), nullptr);
    steamvr.clearCalls();
    EXPECT_FALSE(isHmdPresent());
    EXPECT_EQ(steamvr.callTexts(), Calls{"BIsHmdPresent()"});

    shutdown();
    fs::remove(steamvr.library());
    EXPECT_FALSE(isHmdPresent()) << "no library, no headset";
}

TEST_F(OpenVRClientTest, TheLibrarysOwnTextDescribesErrorsWhileConnected) {
    InitError error = InitError::None;
    ASSERT_NE(init(ApplicationType::Background, error), nullptr);
    EXPECT_EQ(initErrorDescription(InitError::NoServerForBackgroundApp),
              "SteamVR stand-in: initialisation error 121");
    shutdown();
    EXPECT_EQ(initErrorDescription(InitError::NoServerForBackgroundApp),
              "SteamVR is not running: no server for a background application (121)");
}

TEST_F(OpenVRClientTest, ApplicationsAreAskedForAtEachCall) {
    EXPECT_EQ(applications(), nullptr);
    InitError error = InitError::None;
    ASSERT_NE(init(ApplicationType::Utility, error), nullptr);
    IApplications* apps = applications();
    ASSERT_NE(apps, nullptr);
    steamvr.clearCalls();

    test::TempDir folder("tessun-manifest");
    const fs::path manifest = folder.path() / L"app.vrmanifest";
    test::writeBytes(manifest, R"({"applications": [{"app_key": "corvane.tessun"}]})");
    const std::string path = manifest.u8string();

    EXPECT_EQ(apps->addApplicationManifest(path.c_str(), false), app_error::None);
    EXPECT_TRUE(apps->isApplicationInstalled("corvane.tessun"));
    EXPECT_EQ(apps->setApplicationAutoLaunch("corvane.tessun", true), app_error::None);
    EXPECT_TRUE(steamvr.isAutoLaunchEnabled("corvane.tessun"));
    EXPECT_EQ(apps->getApplicationsErrorNameFromEnum(108), "VRApplicationError_InvalidApplication");
    EXPECT_EQ(apps->removeApplicationManifest(path.c_str()), app_error::None);
    EXPECT_FALSE(steamvr.isApplicationListed("corvane.tessun"));
    const std::string generic = "GetGenericInterface(IVRApplications_007)";
    EXPECT_EQ(steamvr.callTexts(), (Calls{generic, "AddApplicationManifest(" + path + ", false)", generic,
                                          "IsApplicationInstalled(corvane.tessun)", generic,
                                          "SetApplicationAutoLaunch(corvane.tessun, true)", generic,
                                          "GetApplicationsErrorNameFromEnum(108)", generic,
                                          "RemoveApplicationManifest(" + path + ")"}));

    // SteamVR no longer serves the interface: every call fails as without a connection.
    steamvr.adjust([](StandInSettings& s) { s.serveApplications = false; });
    EXPECT_EQ(apps->addApplicationManifest(path.c_str(), false), app_error::IPCFailed);
    EXPECT_FALSE(apps->isApplicationInstalled("corvane.tessun"));
    EXPECT_EQ(apps->getApplicationsErrorNameFromEnum(108), "VRApplicationError_InvalidApplication");
    EXPECT_EQ(steamvr.count("AddApplicationManifest"), 1u);
}

// The library is freed only once no other thread is inside it.
TEST_F(OpenVRClientTest, ShutdownWaitsForACallUnderWayInAnotherThread) {
    struct Case {
        const char* method;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"AcknowledgeQuit_Exiting",
         [] {
             InitError error = InitError::None;
             init(ApplicationType::Background, error)->acknowledgeQuitExiting();
         }},
        {"IsApplicationInstalled", [] { applications()->isApplicationInstalled("corvane.tessun"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        steamvr.adjust([&c](StandInSettings& s) { s.callDelaysMs = {{c.method, 300}}; });
        InitError error = InitError::None;
        ASSERT_NE(init(ApplicationType::Background, error), nullptr);
        steamvr.clearCalls();
        std::thread inside(c.call);
        // The call has begun once the stand-in records it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (steamvr.count(c.method) == 0 && std::chrono::steady_clock::now() < deadline) {
            Sleep(5);
        }
        // A reconnect attempt and a shutdown meanwhile.
        EXPECT_NE(init(ApplicationType::Background, error), nullptr);
        shutdown();
        inside.join();
        const Calls calls = steamvr.callTexts();
        const auto returned = std::find(calls.begin(), calls.end(), std::string(c.method) + " returned");
        const auto cleanup = std::find(calls.begin(), calls.end(), "Cleanup()");
        ASSERT_NE(returned, calls.end()) << ::testing::PrintToString(calls);
        ASSERT_NE(cleanup, calls.end()) << ::testing::PrintToString(calls);
        EXPECT_LT(returned, cleanup) << ::testing::PrintToString(calls);
        EXPECT_EQ(calls.back(), "unload");
        EXPECT_EQ(steamvr.count("Init"), 0u) << "the reconnect found the connection";
    }
}

// The main loop's event poll does not wait for the manifest watcher's call
// under way in another thread.
TEST_F(OpenVRClientTest, AnEventPollDoesNotWaitForARegistryCallUnderWay) {
    steamvr.adjust([](StandInSettings& s) { s.callDelaysMs = {{"IsApplicationInstalled", 1500}}; });
    InitError error = InitError::None;
    ISystem* system = init(ApplicationType::Background, error);
    ASSERT_NE(system, nullptr);
    steamvr.clearCalls();
    std::thread watcher([] { applications()->isApplicationInstalled("corvane.tessun"); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (steamvr.count("IsApplicationInstalled") == 0 && std::chrono::steady_clock::now() < deadline) {
        Sleep(5);
    }
    steamvr.queueEvent(1700);
    EventRecord record;
    EXPECT_TRUE(system->pollNextEvent(&record, sizeof record));
    watcher.join();
    const Calls calls = steamvr.callTexts();
    EXPECT_EQ(calls,
              (Calls{"GetGenericInterface(IVRApplications_007)", "IsApplicationInstalled(corvane.tessun)",
                     "PollNextEvent(1700)", "IsApplicationInstalled returned"}));
}

TEST_F(OpenVRClientTest, OwnTextsNameEveryLoaderErrorAndTheIpcErrors) {
    for (int number : {100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110,
                       121, 300, 301, 302, 303, 304, 305, 306, 307, 308, 309}) {
        const std::string text = ownInitErrorDescription(static_cast<InitError>(number));
        const std::string end = " (" + std::to_string(number) + ")";
        EXPECT_GT(text.size(), end.size());
        EXPECT_EQ(text.substr(text.size() - end.size()), end) << text;
        EXPECT_EQ(text.find("OpenVR initialisation error"), std::string::npos) << text;
    }
    EXPECT_EQ(ownInitErrorDescription(static_cast<InitError>(4711)), "OpenVR initialisation error 4711");
}

} // namespace
} // namespace tessun::vrruntime
