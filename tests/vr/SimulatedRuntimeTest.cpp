/*
 * Tests the simulated VR runtime: parsing its JSON settings, selecting it through the
 * TESSUN_VR_RUNTIME environment variable, and how init, applications, event polling and manifest
 * handling behave once it is selected. Selection is process-wide state, so each test restores it.
 * ScopedSelection unsets the variable and calls sim::selectNone when it leaves scope, and the
 * fixture selects default settings in SetUp and none in TearDown. One test starts this same
 * executable as a child process, filtered to a disabled test, then compares the call log the
 * child's runtime writes with the exact expected sequence.
 */
#include "sim/vrruntime/SimulatedRuntime.h"

#include "tests/support/TempDir.h"
#include "tests/support/LogCapture.h"
#include "tests/vr/VRTestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <windows.h>

#include <filesystem>

namespace tessun::vrruntime {
namespace {

using test::callTexts;

// A test folder that also writes a file and hands back its path.
class TempFolder : public test::TempDir {
public:
    TempFolder() : TempDir("tessun-vrsim") {}
    // Returns the full path so callers can hand it straight to the runtime, to ScopedSelection or
    // to a manifest call.
    std::filesystem::path write(const std::string& name, const std::string& content) const {
        const auto file = path() / name;
        test::writeBytes(file, content);
        return file;
    }
};

// Sets TESSUN_VR_RUNTIME for the scope (inherited by child processes).
class ScopedSelection {
public:
    // A null value unsets the variable.
    explicit ScopedSelection(const wchar_t* value) { SetEnvironmentVariableW(L"TESSUN_VR_RUNTIME", value); }
    // Unsets the variable and also deselects, so a runtime chosen through selectFromEnvironment
    // does not carry into later tests.
    ~ScopedSelection() {
        SetEnvironmentVariableW(L"TESSUN_VR_RUNTIME", nullptr);
        sim::selectNone();
    }
};

// Every recognised member gets a non-default value, so a member that is ignored or stored in the
// wrong field fails here; the second parse checks the defaults.
TEST(SimulatedRuntimeSettings, ParsesEveryMember) {
    std::string error;
    const auto settings = sim::parseSettings(R"({
        "installed": true, "hmdPresent": false, "initError": 2, "installAfterChecks": 4,
        "installedApps": ["a.b"], "addError": 107, "autoLaunchError": 115, "removeError": 104,
        "events": [{"type": 700, "delayMs": 250}, {"type": 5}], "callLog": "C:\\x\\calls.log"})",
                                             error);
    ASSERT_TRUE(settings) << error;
    EXPECT_TRUE(settings->installed);
    EXPECT_FALSE(settings->hmdPresent);
    // The integer initError is stored as an InitError; 2 corresponds to RuntimeNotRunning.
    EXPECT_EQ(settings->initError, InitError::RuntimeNotRunning);
    EXPECT_EQ(settings->installAfterChecks, 4);
    EXPECT_EQ(settings->installedApps, std::vector<std::string>{"a.b"});
    EXPECT_EQ(settings->addError, 107);
    EXPECT_EQ(settings->autoLaunchError, 115);
    EXPECT_EQ(settings->removeError, 104);
    ASSERT_EQ(settings->events.size(), 2u);
    EXPECT_EQ(settings->events[0].type, 700u);
    EXPECT_EQ(settings->events[0].delayMs, 250);
    // An event without delayMs gets 0, which the event tests below show means it is due at once.
    EXPECT_EQ(settings->events[1].delayMs, 0);
    EXPECT_EQ(settings->callLogPath, "C:\\x\\calls.log");

    // An empty object is valid: the runtime is installed with a headset, and installAfterChecks 1
    // reports an application installed from its first check.
    const auto defaults = sim::parseSettings("{}", error);
    ASSERT_TRUE(defaults);
    EXPECT_TRUE(defaults->installed);
    EXPECT_TRUE(defaults->hmdPresent);
    EXPECT_EQ(defaults->installAfterChecks, 1);
}

// Each input is paired with the exact error text, so rewording a message breaks this test.
// 5000000000 is past the 32-bit range, -1 is below the 0 to 1000000 range, an event needs a type
// and the type cannot be negative, and unknown members such as the misspelt "hmdPresnet" are
// rejected rather than ignored.
TEST(SimulatedRuntimeSettings, RejectsBadDocuments) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "not valid JSON"},
        {"{\"installed\": true", "not valid JSON"},
        {"[]", "the document is not a JSON object"},
        {R"({"installed": 1})", "\"installed\" must be true or false"},
        {R"({"initError": "2"})", "\"initError\" must be an integer"},
        {R"({"addError": 5000000000})", "\"addError\" must be a 32-bit integer"},
        {R"({"installAfterChecks": -1})", "\"installAfterChecks\" must be an integer from 0 to 1000000"},
        {R"({"installedApps": [1]})", "\"installedApps\" must be an array of application keys"},
        {R"({"events": [{"delayMs": 5}]})", "\"events\" must be an array of {\"type\", \"delayMs\"} objects"},
        {R"({"events": [{"type": -700}]})", "\"events\" must be an array of {\"type\", \"delayMs\"} objects"},
        {R"({"callLog": 3})", "\"callLog\" must be a file path"},
        {R"({"hmdPresnet": true})", "unknown member \"hmdPresnet\""},
    };
    for (const auto& [text, expected] : cases) {
        std::string error;
        // A failed parse yields an empty result and leaves the reason in error.
        EXPECT_FALSE(sim::parseSettings(text, error)) << text;
        EXPECT_EQ(error, expected) << text;
    }
}

TEST(SimulatedRuntimeSelection, NothingSelectedMeansNoRuntime) {
    // Unset, or set to an empty value.
    for (const wchar_t* value : {static_cast<const wchar_t*>(nullptr), L""}) {
        // Labels any failure with which of the two values was in force.
        SCOPED_TRACE(value ? "empty" : "unset");
        ScopedSelection selection(value);
        test::LogCapture log;
        std::string error;
        // Selecting nothing still counts as success, with no error text and no log line.
        EXPECT_TRUE(sim::selectFromEnvironment(&error));
        EXPECT_EQ(error, "");
        EXPECT_TRUE(log.records().empty());
        EXPECT_FALSE(isRuntimeInstalled());
        EXPECT_FALSE(isHmdPresent());
        InitError initError = InitError::None;
        // init returns null and reports RuntimeNotInstalled through its out parameter.
        EXPECT_EQ(init(ApplicationType::Background, initError), nullptr);
        EXPECT_EQ(initError, InitError::RuntimeNotInstalled);
        // applications() stays null because nothing is connected.
        EXPECT_EQ(applications(), nullptr);
    }
}

// Both an unparsable file and a missing one make selection fail, put the reason in error, log it
// once as a warning ending in "; no runtime installed", and leave no runtime installed.
TEST(SimulatedRuntimeSelection, UnusableFileIsReportedAndMeansNoRuntime) {
    TempFolder folder;
    const auto bad = folder.write("runtime.json", R"({"installed": "yes"})");
    const auto missing = folder.path() / "missing.json";
    // A parse error is prefixed with the file path, while an unreadable file gives "cannot read"
    // followed by the path.
    const std::pair<std::filesystem::path, std::string> cases[] = {
        {bad, bad.u8string() + ": \"installed\" must be true or false"},
        {missing, "cannot read " + missing.u8string()},
    };
    for (const auto& [file, expected] : cases) {
        // path::c_str() is wide on Windows, which matches the wchar_t constructor.
        ScopedSelection selection(file.c_str());
        test::LogCapture log;
        std::string error;
        EXPECT_FALSE(sim::selectFromEnvironment(&error));
        EXPECT_EQ(error, expected);
        EXPECT_TRUE(log.contains(common::LogLevel::Warn,
                                 "VR runtime simulator: " + expected + "; no runtime installed"));
        EXPECT_FALSE(isRuntimeInstalled());
    }
}

// Members the file leaves out keep their defaults, so installed stays true while hmdPresent and
// initError come from the file.
TEST(SimulatedRuntimeSelection, FileDescribesTheRuntime) {
    TempFolder folder;
    const auto file = folder.write("runtime.json", R"({"hmdPresent": false, "initError": 3})");
    ScopedSelection selection(file.c_str());
    ASSERT_TRUE(sim::selectFromEnvironment());
    EXPECT_TRUE(isRuntimeInstalled());
    EXPECT_FALSE(isHmdPresent());
    InitError error = InitError::None;
    // initError 3 makes init fail with ConnectionRefused even though the runtime reports itself
    // installed.
    EXPECT_EQ(init(ApplicationType::Utility, error), nullptr);
    EXPECT_EQ(error, InitError::ConnectionRefused);
    EXPECT_STREQ(initErrorDescription(error), "The VR runtime refused the connection");
}

// A child process inherits the selection: it connects, registers the shipped
// manifest and acknowledges a scheduled quit; the call log file shows it all.
TEST(SimulatedRuntimeSelection, ChildProcessUsesTheSelectedRuntimeAndLogsItsCalls) {
    TempFolder folder;
    const auto callLog = folder.path() / "calls.log";
    // installAfterChecks 2 makes the child's first isApplicationInstalled false and the second
    // true. The single event has delay 0, so it is due as soon as the child connects, and callLog
    // names the file that receives the child's calls.
    nlohmann::json description = {
        {"installAfterChecks", 2},
        {"events", {{{"type", 700}, {"delayMs", 0}}}},
        {"callLog", callLog.u8string()},
    };
    const auto file = folder.write("runtime.json", description.dump());
    // The variable must be set before CreateProcessW, which gets a null environment and so passes
    // this process's environment, selection included, to the child.
    ScopedSelection selection(file.c_str());

    // 32768 wide characters covers the longest path Windows accepts; resize then trims the string
    // to the length GetModuleFileNameW returns.
    std::wstring exe(32768, L'\0');
    exe.resize(GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size())));
    // The child runs only the disabled test below; DISABLED_ tests are skipped unless
    // --gtest_also_run_disabled_tests is given.
    std::wstring commandLine = L"\"" + exe +
                               L"\" --gtest_also_run_disabled_tests "
                               L"--gtest_filter=SimulatedRuntimeChild.DISABLED_RegisterAndQuit";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &startup, &process));
    // Waits up to 60000 ms for the child to exit.
    ASSERT_EQ(WaitForSingleObject(process.hProcess, 60000), WAIT_OBJECT_0);
    // Starts at 1 so that a failed GetExitCodeProcess still reads as a failure.
    DWORD exitCode = 1;
    GetExitCodeProcess(process.hProcess, &exitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    // gtest exits with 0 only when every selected test passed, so this carries the child's
    // assertions.
    EXPECT_EQ(exitCode, 0u);

    // Builds the manifest path the same way the child does, next to the executable, so the logged
    // argument matches.
    std::filesystem::path manifest(exe);
    manifest = manifest.parent_path() / "app.vrmanifest";
    // The log lists each runtime call in order with its arguments. The two isApplicationInstalled
    // lines come from installAfterChecks 2, and pollNextEvent appears once because the child's
    // second, empty poll is not logged.
    EXPECT_EQ(test::readBytes(callLog), "isRuntimeInstalled()\n"
                                        "init(Utility)\n"
                                        "addApplicationManifest(" +
                                            manifest.u8string() +
                                            ", false)\n"
                                            "isApplicationInstalled(corvane.tessun)\n"
                                            "isApplicationInstalled(corvane.tessun)\n"
                                            "setApplicationAutoLaunch(corvane.tessun, true)\n"
                                            "pollNextEvent(700)\n"
                                            "acknowledgeQuitExiting()\n"
                                            "shutdown()\n");
}

// Runs only as the child process of the test above.
TEST(SimulatedRuntimeChild, DISABLED_RegisterAndQuit) {
    // Passes only if the inherited selection describes an installed runtime.
    ASSERT_TRUE(isRuntimeInstalled());
    InitError error = InitError::None;
    ISystem* system = init(ApplicationType::Utility, error);
    ASSERT_NE(system, nullptr);

    std::wstring exe(32768, L'\0');
    exe.resize(GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size())));
    const std::string path = (std::filesystem::path(exe).parent_path() / "app.vrmanifest").u8string();
    IApplications* apps = applications();
    ASSERT_NE(apps, nullptr);
    // 0 is the success code for addApplicationManifest.
    ASSERT_EQ(apps->addApplicationManifest(path.c_str(), false), 0);
    // With installAfterChecks 2 the first check reports the key missing and the second reports it
    // installed; setApplicationAutoLaunch needs that second, successful check.
    EXPECT_FALSE(apps->isApplicationInstalled("corvane.tessun"));
    EXPECT_TRUE(apps->isApplicationInstalled("corvane.tessun"));
    EXPECT_EQ(apps->setApplicationAutoLaunch("corvane.tessun", true), 0);

    EventRecord record;
    // The quit event has delay 0, so it is already due at the first poll.
    ASSERT_TRUE(system->pollNextEvent(&record, sizeof(record)));
    EXPECT_EQ(record.type, kEventQuit);
    system->acknowledgeQuitExiting();
    // The queue held only that event, so the second poll finds nothing.
    EXPECT_FALSE(system->pollNextEvent(&record, sizeof(record)));
    // Must come last, since the parent expects shutdown() as the final logged call.
    shutdown();
}

class SimulatedRuntimeTest : public ::testing::Test {
protected:
    // Every test starts with default settings: installed, headset present, no init error.
    void SetUp() override { sim::select(sim::RuntimeSettings{}); }
    // Keeps the process-wide selection from leaking into other tests.
    void TearDown() override { sim::selectNone(); }

    // Expects the connection to succeed. Tests that only need the side effect ignore the returned
    // pointer.
    ISystem* connect() {
        InitError error = InitError::None;
        ISystem* system = init(ApplicationType::Background, error);
        EXPECT_EQ(error, InitError::None);
        return system;
    }

    TempFolder folder;
};

TEST_F(SimulatedRuntimeTest, EventsFlowOnlyWhileConnectedAndWhenDue) {
    sim::RuntimeSettings settings;
    // Event 701 is due immediately and 700 only after 600000 ms (ten minutes), so only 701 arrives
    // during the test.
    settings.events = {{701, 0}, {700, 600000}};
    sim::select(settings);
    // Queued before connecting, yet it still comes out first, ahead of the configured events.
    sim::queueEvent(5);

    ISystem* system = connect();
    ASSERT_NE(system, nullptr);
    EventRecord record;
    // A buffer one byte smaller than EventRecord is refused, and the event stays queued because
    // the next poll returns it.
    EXPECT_FALSE(system->pollNextEvent(&record, sizeof(record) - 1)); // record too small
    ASSERT_TRUE(system->pollNextEvent(&record, sizeof(record)));
    EXPECT_EQ(record.type, 5u);
    ASSERT_TRUE(system->pollNextEvent(&record, sizeof(record)));
    EXPECT_EQ(record.type, 701u);
    EXPECT_FALSE(system->pollNextEvent(&record, sizeof(record))); // 700 is due in ten minutes

    shutdown();
    sim::queueEvent(9);
    // After shutdown the old system pointer delivers nothing, even with an event queued.
    EXPECT_FALSE(system->pollNextEvent(&record, sizeof(record)));
}

// applications() follows the connection: it is null before init and again after shutdown.
TEST_F(SimulatedRuntimeTest, ApplicationsExistOnlyWhileConnected) {
    EXPECT_EQ(applications(), nullptr);
    connect();
    EXPECT_NE(applications(), nullptr);
    shutdown();
    EXPECT_EQ(applications(), nullptr);
}

// An unparsable file, an entry without app_key and an empty applications array are each
// InvalidManifest; only a file with a keyed entry is accepted.
TEST_F(SimulatedRuntimeTest, AddReadsTheManifestFile) {
    connect();
    IApplications* apps = applications();
    ASSERT_NE(apps, nullptr);
    const struct {
        const char* name;
        const char* content;
        ApplicationError expected;
    } cases[] = {
        {"broken.vrmanifest", "{", app_error::InvalidManifest},
        {"nokey.vrmanifest", R"({"applications": [{"launch_type": "binary"}]})", app_error::InvalidManifest},
        {"empty.vrmanifest", R"({"applications": []})", app_error::InvalidManifest},
        {"good.vrmanifest", R"({"applications": [{"app_key": "x.y"}]})", app_error::None},
    };
    for (const auto& c : cases) {
        const auto file = folder.write(c.name, c.content);
        EXPECT_EQ(apps->addApplicationManifest(file.u8string().c_str(), false), c.expected) << c.name;
    }
    const auto missing = (folder.path() / "missing.vrmanifest").u8string();
    // A file that does not exist gives NoManifest rather than InvalidManifest.
    EXPECT_EQ(apps->addApplicationManifest(missing.c_str(), false), app_error::NoManifest);

    // Not listed before its first check: automatic launch is refused.
    EXPECT_EQ(apps->setApplicationAutoLaunch("x.y", true), app_error::UnknownApplication);
    EXPECT_TRUE(apps->isApplicationInstalled("x.y"));
    EXPECT_EQ(apps->setApplicationAutoLaunch("x.y", true), app_error::None);
    // sim::isAutoLaunchEnabled lets tests read the flag that setApplicationAutoLaunch set.
    EXPECT_TRUE(sim::isAutoLaunchEnabled("x.y"));

    // The file at that path is overwritten with "{}" before removal, yet x.y is still removed, so
    // removal does not depend on the file's current contents.
    EXPECT_EQ(apps->removeApplicationManifest(folder.write("good.vrmanifest", "{}").u8string().c_str()),
              app_error::None);
    EXPECT_FALSE(apps->isApplicationInstalled("x.y"));
    // Removing the application also clears its automatic-launch flag.
    EXPECT_FALSE(sim::isAutoLaunchEnabled("x.y"));
    EXPECT_EQ(apps->removeApplicationManifest(missing.c_str()), app_error::NoManifest);
    // Known codes map to their VRApplicationError_ names, and an unrecognised code such as 4711
    // maps to VRApplicationError_Unknown.
    EXPECT_STREQ(apps->getApplicationsErrorNameFromEnum(107), "VRApplicationError_InvalidManifest");
    EXPECT_STREQ(apps->getApplicationsErrorNameFromEnum(4711), "VRApplicationError_Unknown");
}

} // namespace
} // namespace tessun::vrruntime
