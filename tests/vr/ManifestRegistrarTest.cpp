#include "steamvr/ManifestRegistrar.h"

#include "common/TextEncoding.h"

#include "tests/support/LogCapture.h"
#include "tests/support/SteamVRStandIn.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>

namespace tessun::steamvr {
namespace {

using common::LogLevel;
using common::wideToUtf8;
using test::StandInSettings;
using test::SteamVRStandIn;

constexpr const char* kKey = "corvane.tessun";

std::filesystem::path executableFolder() {
    std::wstring buffer(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    buffer.resize(length);
    return std::filesystem::path(buffer).parent_path();
}

// The registrar of the program over SteamVR's client library (the stand-in),
// connected the way the command-line modes connect.
class ManifestRegistrarTest : public ::testing::Test {
protected:
    void SetUp() override { connect(StandInSettings{}); }
    void TearDown() override { vrruntime::shutdown(); }

    void connect(const StandInSettings& settings) {
        vrruntime::shutdown();
        steamvr.emplace(settings);
        vrruntime::InitError error = vrruntime::InitError::None;
        ASSERT_NE(vrruntime::init(vrruntime::ApplicationType::Utility, error), nullptr);
        steamvr->clearCalls();
    }

    // The registry calls that reached SteamVR, without the interface lookups
    // that come before each of them.
    std::vector<std::string> registryCalls() const {
        std::vector<std::string> calls;
        for (const auto& call : steamvr->callTexts()) {
            if (call != "GetGenericInterface(IVRApplications_007)") {
                calls.push_back(call);
            }
        }
        return calls;
    }
    std::size_t count(const std::string& method) const { return steamvr->count(method); }

    std::string manifestPath() const { return wideToUtf8(resolveManifestPath()); }

    std::optional<SteamVRStandIn> steamvr;
    test::LogCapture log;
    std::unique_ptr<IManifestRegistrar> registrar = createManifestRegistrar();
};

TEST_F(ManifestRegistrarTest, ManifestPathIsTheShippedFileBesideTheExecutable) {
    const std::wstring path = resolveManifestPath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(std::filesystem::path(path), executableFolder() / "app.vrmanifest");
    EXPECT_NE(path.find(L"\\app.vrmanifest"), std::wstring::npos);

    std::ifstream in{std::filesystem::path(path)};
    ASSERT_TRUE(in) << "app.vrmanifest was not copied beside the executable";
    const auto manifest = nlohmann::json::parse(in, nullptr, false);
    ASSERT_TRUE(manifest.is_object());
    EXPECT_EQ(manifest["applications"][0]["app_key"], kKey);
}

TEST_F(ManifestRegistrarTest, KeyListedOnTheNthCheckEnablesAutoLaunch) {
    for (int checks : {1, 3}) {
        SCOPED_TRACE(checks);
        StandInSettings settings;
        settings.installAfterChecks = checks;
        connect(settings);

        EXPECT_EQ(registrar->registerManifest(), ManifestResult::Ok);

        std::vector<std::string> expected{"AddApplicationManifest(" + manifestPath() + ", false)"};
        expected.insert(expected.end(), checks, "IsApplicationInstalled(corvane.tessun)");
        expected.push_back("SetApplicationAutoLaunch(corvane.tessun, true)");
        EXPECT_EQ(registryCalls(), expected);
        EXPECT_TRUE(log.contains(LogLevel::Info, "polling for manifest install"));
        EXPECT_TRUE(
            log.contains(LogLevel::Info, "manifest ready after " + std::to_string(checks * 100) + "ms"));
        EXPECT_TRUE(
            log.contains(LogLevel::Info, "manifest registered + auto-launch enabled: corvane.tessun"));
        EXPECT_TRUE(steamvr->isAutoLaunchEnabled(kKey));
        EXPECT_EQ(registrar->getLastError(), "");
    }
}

TEST_F(ManifestRegistrarTest, KeyNeverListedTimesOutAfterTwentyChecks) {
    StandInSettings settings;
    settings.installAfterChecks = 0;
    connect(settings);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(registrar->registerManifest(), ManifestResult::InstallTimeout);
    const auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(count("IsApplicationInstalled"), 20u);
    EXPECT_EQ(count("SetApplicationAutoLaunch"), 0u);
    EXPECT_GE(elapsed, std::chrono::milliseconds(1900));
    EXPECT_LT(elapsed, std::chrono::milliseconds(6000));
    EXPECT_EQ(registrar->getLastError(), "IsApplicationInstalled timeout after 2000ms");
    EXPECT_TRUE(log.contains(LogLevel::Warn, "timeout after 2000ms"));
}

TEST_F(ManifestRegistrarTest, RuntimeErrorsAreNamedInTheLastErrorAndTheLog) {
    struct Case {
        const char* name;
        std::function<void(StandInSettings&)> fault;
        bool unregister;
        ManifestResult expected;
        std::string error;
        std::function<void()> thenAlso;
    };
    const Case cases[] = {
        {"add", [](StandInSettings& s) { s.addError = 108; }, false, ManifestResult::RegisterFailed,
         "AddApplicationManifest: VRApplicationError_InvalidApplication",
         [this] { EXPECT_EQ(count("IsApplicationInstalled"), 0u) << "registration stops"; }},
        {"automatic launch", [](StandInSettings& s) { s.autoLaunchError = 115; }, false,
         ManifestResult::AutoLaunchFailed, "SetApplicationAutoLaunch: VRApplicationError_SteamVRIsExiting",
         [this] { EXPECT_FALSE(steamvr->isAutoLaunchEnabled(kKey)); }},
        {"remove", [](StandInSettings& s) { s.removeError = 104; }, true, ManifestResult::UnregisterFailed,
         "RemoveApplicationManifest: VRApplicationError_UnknownApplication", [] {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StandInSettings settings;
        c.fault(settings);
        connect(settings);
        registrar = createManifestRegistrar();

        EXPECT_EQ(c.unregister ? registrar->unregisterManifest() : registrar->registerManifest(), c.expected);
        EXPECT_EQ(registrar->getLastError(), c.error);
        EXPECT_TRUE(log.contains(LogLevel::Warn, c.error));
        EXPECT_EQ(count("GetApplicationsErrorNameFromEnum"), 1u) << "SteamVR names its error";
        c.thenAlso();
    }
}

TEST_F(ManifestRegistrarTest, WithoutRuntimeConnectionCallsFailAsIpcFailed) {
    vrruntime::shutdown();

    EXPECT_EQ(registrar->registerManifest(), ManifestResult::RegisterFailed);
    EXPECT_EQ(registrar->getLastError(), "AddApplicationManifest: VRApplicationError_IPCFailed");
    EXPECT_EQ(registrar->unregisterManifest(), ManifestResult::UnregisterFailed);
    EXPECT_EQ(registrar->getLastError(), "RemoveApplicationManifest: VRApplicationError_IPCFailed");
    // With no connection nothing reaches SteamVR.
    EXPECT_EQ(steamvr->callTexts(), (std::vector<std::string>{"Cleanup()", "unload"}));
    EXPECT_EQ(count("AddApplicationManifest"), 0u);
}

TEST_F(ManifestRegistrarTest, UnregisterRemovesTheManifest) {
    ASSERT_EQ(registrar->registerManifest(), ManifestResult::Ok);
    ASSERT_TRUE(steamvr->isApplicationListed(kKey));
    steamvr->clearCalls();

    EXPECT_EQ(registrar->unregisterManifest(), ManifestResult::Ok);
    EXPECT_EQ(registryCalls(), std::vector<std::string>{"RemoveApplicationManifest(" + manifestPath() + ")"});
    EXPECT_TRUE(log.contains(LogLevel::Info, "manifest removed: corvane.tessun"));
    EXPECT_FALSE(steamvr->isApplicationListed(kKey));
    EXPECT_EQ(registrar->getLastError(), "");
}

TEST_F(ManifestRegistrarTest, EnsureLeavesAnEarlierRunsRegistrationAlone) {
    StandInSettings settings;
    settings.removeError = 104;
    connect(settings);
    steamvr->seedInstalled({kKey});
    ASSERT_EQ(registrar->unregisterManifest(), ManifestResult::UnregisterFailed); // leaves a lastError
    steamvr->clearCalls();

    EXPECT_EQ(registrar->ensureRegistered(), ManifestResult::Ok);
    EXPECT_EQ(registryCalls(), std::vector<std::string>{"IsApplicationInstalled(corvane.tessun)"});
    EXPECT_EQ(registrar->getLastError(), "");
}

TEST_F(ManifestRegistrarTest, EnsureRegistersWhenTheKeyIsMissing) {
    EXPECT_EQ(registrar->ensureRegistered(), ManifestResult::Ok);
    EXPECT_EQ(count("AddApplicationManifest"), 1u);
    EXPECT_TRUE(steamvr->isAutoLaunchEnabled(kKey));
}

// The watcher retries with ensureRegistered after a failed registration; the
// key is installed by then, but automatic launch is still off.
TEST_F(ManifestRegistrarTest, EnsureCompletesAutoLaunchAfterOwnFailedAttempt) {
    steamvr->adjust([](StandInSettings& s) { s.autoLaunchError = 115; });
    ASSERT_EQ(registrar->registerManifest(), ManifestResult::AutoLaunchFailed);

    // Still failing: the retry reports the real outcome.
    steamvr->clearCalls();
    EXPECT_EQ(registrar->ensureRegistered(), ManifestResult::AutoLaunchFailed);
    EXPECT_EQ(registrar->getLastError(), "SetApplicationAutoLaunch: VRApplicationError_SteamVRIsExiting");
    EXPECT_EQ(count("AddApplicationManifest"), 0u);

    steamvr->adjust([](StandInSettings& s) { s.autoLaunchError = 0; });
    steamvr->clearCalls();
    EXPECT_EQ(registrar->ensureRegistered(), ManifestResult::Ok);
    EXPECT_EQ(registryCalls(), (std::vector<std::string>{"IsApplicationInstalled(corvane.tessun)",
                                                         "SetApplicationAutoLaunch(corvane.tessun, true)"}));
    EXPECT_TRUE(steamvr->isAutoLaunchEnabled(kKey));
    EXPECT_EQ(registrar->getLastError(), "");

    // Done once: later calls leave the registration alone again.
    steamvr->clearCalls();
    EXPECT_EQ(registrar->ensureRegistered(), ManifestResult::Ok);
    EXPECT_EQ(count("SetApplicationAutoLaunch"), 0u);
}

TEST_F(ManifestRegistrarTest, EnsureCompletesAutoLaunchAfterOwnInstallTimeout) {
    steamvr->adjust([](StandInSettings& s) { s.installAfterChecks = 0; });
    ASSERT_EQ(registrar->registerManifest(), ManifestResult::InstallTimeout);

    // SteamVR lists the key later on.
    steamvr->adjust([](StandInSettings& s) { s.installAfterChecks = 1; });
    steamvr->clearCalls();
    EXPECT_EQ(registrar->ensureRegistered(), ManifestResult::Ok);
    EXPECT_EQ(registryCalls(), (std::vector<std::string>{"IsApplicationInstalled(corvane.tessun)",
                                                         "SetApplicationAutoLaunch(corvane.tessun, true)"}));
    EXPECT_TRUE(steamvr->isAutoLaunchEnabled(kKey));
}

// ---------------------------------------------------------------------------
// Registrar over a test surface

class TestSurface final : public IVRApplicationsSurface {
public:
    int addApplicationManifest(const char* path, bool) override {
        calls.push_back(std::string("add ") + path);
        return addError;
    }
    bool isApplicationInstalled(const char*) override {
        calls.push_back("installed?");
        return true;
    }
    int setApplicationAutoLaunch(const char*, bool) override {
        calls.push_back("autolaunch");
        return 0;
    }
    int removeApplicationManifest(const char* path) override {
        calls.push_back(std::string("remove ") + path);
        return 0;
    }
    const char* getApplicationsErrorNameFromEnum(int error) override {
        names = "surface name " + std::to_string(error);
        return names.c_str();
    }

    int addError = 0;
    std::string names;
    std::vector<std::string> calls;
};

TEST(ManifestRegistrarSurface, ForwardSlashPathFailsBeforeAnyRuntimeCall) {
    test::LogCapture log;
    TestSurface surface;
    auto registrar = createManifestRegistrar(&surface, kKey, L"C:/Program Files/Tessun/app.vrmanifest");

    EXPECT_EQ(registrar->registerManifest(), ManifestResult::RegisterFailed);
    const std::string expected = "manifest path contains forward slash; SteamVR will silently skip. Path: "
                                 "C:/Program Files/Tessun/app.vrmanifest";
    EXPECT_EQ(registrar->getLastError(), expected);
    EXPECT_TRUE(log.contains(LogLevel::Error, expected));
    EXPECT_TRUE(surface.calls.empty());

    // Removing has no such test.
    EXPECT_EQ(registrar->unregisterManifest(), ManifestResult::Ok);
    EXPECT_EQ(surface.calls, std::vector<std::string>{"remove C:/Program Files/Tessun/app.vrmanifest"});
}

TEST(ManifestRegistrarSurface, EmptyPathFailsBothWays) {
    test::LogCapture log;
    TestSurface surface;
    auto registrar = createManifestRegistrar(&surface, kKey, L"");

    EXPECT_EQ(registrar->registerManifest(), ManifestResult::RegisterFailed);
    EXPECT_EQ(registrar->getLastError(), "manifest path empty or invalid");
    EXPECT_EQ(registrar->unregisterManifest(), ManifestResult::UnregisterFailed);
    EXPECT_EQ(registrar->getLastError(), "manifest path empty or invalid");
    EXPECT_TRUE(log.contains(LogLevel::Error, "manifest path empty or invalid"));
    EXPECT_TRUE(surface.calls.empty());
}

TEST(ManifestRegistrarSurface, AddErrorUsesTheSurfacesName) {
    test::LogCapture log;
    TestSurface surface;
    surface.addError = 108;
    auto registrar = createManifestRegistrar(&surface, kKey, L"C:\\Tessun\\app.vrmanifest");

    EXPECT_EQ(registrar->registerManifest(), ManifestResult::RegisterFailed);
    EXPECT_EQ(registrar->getLastError(), "AddApplicationManifest: surface name 108");
}

TEST(ManifestRegistrarSurface, NonAsciiPathReachesTheSurfaceAsUtf8) {
    TestSurface surface;
    auto registrar =
        createManifestRegistrar(&surface, kKey, L"C:\\Spiele\\T\u00e4ssun \u6e2c\\app.vrmanifest");
    EXPECT_EQ(registrar->registerManifest(), ManifestResult::Ok);
    ASSERT_FALSE(surface.calls.empty());
    EXPECT_EQ(surface.calls[0], "add C:\\Spiele\\T\xc3\xa4ssun \xe6\xb8\xac\\app.vrmanifest");
}

TEST(ManifestRegistrarStub, EveryOperationIsUnavailable) {
    test::LogCapture log;
    auto stub = createManifestRegistrar(nullptr, kKey, L"C:\\Tessun\\app.vrmanifest");
    EXPECT_EQ(stub->registerManifest(), ManifestResult::Unavailable);
    EXPECT_EQ(stub->unregisterManifest(), ManifestResult::Unavailable);
    EXPECT_EQ(stub->ensureRegistered(), ManifestResult::Unavailable);
    EXPECT_EQ(static_cast<int>(ManifestResult::Unavailable), 5);
    EXPECT_EQ(stub->getLastError(), "OpenVR not available at build time");
    EXPECT_TRUE(log.records().empty());
}

TEST(VRApplicationErrorName, BuiltInNames) {
    const std::map<int, std::string> cases = {
        {0, "VRApplicationError_None"},
        {100, "VRApplicationError_AppKeyAlreadyExists"},
        {105, "VRApplicationError_IPCFailed"},
        {115, "VRApplicationError_SteamVRIsExiting"},
        {200, "VRApplicationError_BufferTooSmall"},
        {203, "VRApplicationError_InvalidParameter"},
        {-1, "VRApplicationError_Unknown"},
        {116, "VRApplicationError_Unknown"},
        {204, "VRApplicationError_Unknown"},
        {999, "VRApplicationError_Unknown"},
    };
    for (const auto& [value, name] : cases) {
        EXPECT_EQ(vrApplicationErrorName(value), name) << value;
    }
}

} // namespace
} // namespace tessun::steamvr
