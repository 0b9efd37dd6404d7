// The program's own files as a user meets them, for a user whose folders lie
// under a name with accented and CJK letters and a space: the log, the
// settings and the trained profile in that folder, config.json files that are
// no configuration, and nothing written in the folder the program starts in.
//
// ctest runs this program as the Wine user "Jösé 测试" (tests/process.cmake
// sets USER, after which Wine names the user and so the user's folders); the
// programs it starts inherit that user.
#include <windows.h>

#include <psapi.h>
#include <shlobj.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/TextEncoding.h"
#include "core/AppConfig.h"
#include "core/ConfigManager.h"
#include "steamvr/DriverApi.h"
#include "steamvr/DriverSettings.h"
#include "tests/e2e/Scenario.h"
#include "tests/process/ProcessTestSupport.h"
#include "tests/process/WindowProbe.h"

namespace tessun::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr WPARAM kTrayExit = 203;
constexpr int kDriverPort = 27015;
constexpr wchar_t kUserName[] = L"J\u00f6s\u00e9 \u6d4b\u8bd5";
// A training-data file name with accented and CJK letters.
constexpr char kDataFile[] = "pr\u00f3fil \u6d4b\u8bd5.bin";

// The test user's folders in the prefix: made with the application-data
// folder when the test starts, removed with everything in them when it ends.
class UserProfile {
public:
    UserProfile() {
        wchar_t user[256] = {};
        DWORD length = 256;
        GetUserNameW(user, &length);
        if (std::wstring(user) != kUserName) {
            ADD_FAILURE() << "the test runs as the user \"" << common::wideToUtf8(user)
                          << "\", not as the one tests/process.cmake names: run it through ctest";
            return;
        }
        wchar_t appData[MAX_PATH] = {};
        if (FAILED(SHGetFolderPathW(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, appData))) {
            ADD_FAILURE() << "cannot make the user's application-data folder";
            return;
        }
        // <profiles>\<user>\AppData\Roaming
        const fs::path profile = fs::path(appData).parent_path().parent_path();
        if (profile.filename() == kUserName) {
            profile_ = profile;
        }
    }
    ~UserProfile() {
        std::error_code ignored;
        if (!profile_.empty()) {
            fs::remove_all(profile_, ignored);
        }
    }
    UserProfile(const UserProfile&) = delete;
    UserProfile& operator=(const UserProfile&) = delete;

private:
    fs::path profile_;
};

class UserFiles : public ::testing::Test {
protected:
    UserProfile profile_;
};

bool isUtf8(const std::string& text) {
    std::wstring wide;
    return common::utf8ToWide(text, wide);
}

void exitProgram(TessunProcess& tessun, HWND window) {
    ASSERT_TRUE(probe::post(window, WM_COMMAND, kTrayExit, 0));
    EXPECT_EQ(tessun.process().waitForExit(seconds(20)), std::optional<DWORD>(0));
}

// The profile's name and the log's path hold letters that the process code
// page has no byte for; the program started in an empty folder of its own.
TEST_F(UserFiles, ATrainingInAFolderWithAccentsAndCjkLettersIsLoadedLoggedInUtf8AndWritesNothingElsewhere) {
    TempDir work("tessun-files");
    ProgramFolder folder;
    ASSERT_NE(folder.path().u8string().find("\xc3\xb6"), std::string::npos) << folder.path().u8string();
    folder.writeConfig({{"training", {{"dataFile", kDataFile}}}});

    // The driver hears its own synthetic covered microphone and, without a
    // training file, writes the profile where its configuration store says.
    SimDriverProgram driver(kDriverPort, {L"--collect-ms", L"1000", L"--compute-ms", L"300"},
                            work / L"driver.txt");
    ASSERT_TRUE(driver.started() && driver.waitUntilUp(seconds(20))) << driver.output();
    // It reads the same settings as the program.
    core::AppConfig settings;
    settings.training.dataFile = kDataFile;
    const auto client = steamvr::createDriverApi("127.0.0.1", kDriverPort, kDriverPort);
    ASSERT_EQ(client->connect(), steamvr::ConnectResult::Connected);
    ASSERT_EQ(client->putSettings(settings).status, steamvr::RequestStatus::Ok);

    TempDir workingFolder("tessun-working-folder");
    TessunProcess tessun(work.path(), {}, {}, workingFolder.path());
    const HWND handle = tessun.waitUntilStarted();
    ASSERT_NE(handle, nullptr);
    const auto window = e2e::ProgramWindow::find(milliseconds(10000));
    ASSERT_TRUE(window);

    // "Train Pattern", then "Confirm & Save" once the preview is ready: the
    // program reloads the profile that the driver saved.
    const e2e::DriverControl control(kDriverPort);
    const auto state = [&] {
        const auto progress = control.get("/training/progress");
        return progress ? progress->value("state", "") : std::string();
    };
    const fs::path scratchPng = work / L"buttons.png";
    ASSERT_GT(window->clickButtonUntil(e2e::Buttons::kTrainWidth, e2e::Buttons::kTrainHeight, 0, scratchPng,
                                       [&] { return state() != "idle"; }),
              0)
        << "state " << state();
    ASSERT_TRUE(waitUntil([&] { return state() == "ready"; }, milliseconds(30000))) << "state " << state();
    ASSERT_GT(window->clickButtonUntil(e2e::Buttons::kConfirmWidth, e2e::Buttons::kConfirmHeight, 0,
                                       scratchPng, [&] { return state() == "finalized"; }),
              0)
        << "state " << state();
    core::ConfigManagerImpl store(folder.path());
    store.config().training.dataFile = kDataFile;
    const std::string loaded =
        "[INFO] Loaded training data from: " + common::pathToUtf8(store.trainingDataPath());
    EXPECT_TRUE(waitUntil([&] { return !linesWith(folder.logText(), loaded).empty(); }, milliseconds(10000)))
        << folder.logText();
    EXPECT_TRUE(fs::exists(store.trainingDataPath()));
    std::string error;
    EXPECT_TRUE(probe::screenshot(handle, screenshotFile("files-profile-loaded"), &error)) << error;
    exitProgram(tessun, handle);

    // One encoding throughout the log, whose first line names it.
    const std::string log = folder.logText();
    EXPECT_TRUE(isUtf8(log)) << log;
    const std::string wired =
        "[INFO] Tessun client logger wired (file: " + common::pathToUtf8(folder.logFile()) + ")";
    EXPECT_NE(log.substr(0, log.find('\n')).find(wired), std::string::npos) << log;

    EXPECT_EQ(workingFolder.entries(), std::vector<std::wstring>{})
        << "the program wrote in its working folder";
}

// config.json files that are no configuration: 50 MB that never close their
// first array, and a small object nested deeper than the program reads. Each
// is set aside as a corrupt file, and the program starts at once, within a
// normal start's memory, with the default settings (which the first hidden
// start sends to the driver).
TEST_F(UserFiles, AConfigTooLargeOrNestedTooDeeplyIsSetAsideAndTheDefaultsUsed) {
    const std::string deepArray = std::string(300, '[') + std::string(300, ']');
    const struct {
        const char* label;
        std::string content;
    } cases[] = {
        {"50 MB of [", std::string(50'000'000, '[')},
        {"an object nested 301 levels deep",
         R"({"detection": {"cooldownMs": 1500}, "deep": )" + deepArray + "}"},
    };
    core::AppConfig defaults;
    defaults.shownTrayNotification = true;
    const nlohmann::json expectedSettings = steamvr::settingsToJson(defaults);
    // A normal start peaks at about 160 MB; reading 50 MB of "[" whole took gigabytes.
    constexpr SIZE_T kMemoryBound = 1024u * 1024u * 1024u;

    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir work("tessun-files-case");
        ProgramFolder folder;
        fs::create_directories(folder.path());
        const fs::path config = folder.path() / L"config.json";
        writeBytes(config, c.content);
        SimDriverProcess driver(work.path());
        ASSERT_TRUE(driver.ready());

        TessunProcess tessun(work.path(), {L"--minimized"});
        const HWND window = tessun.waitUntilStarted(seconds(30));
        ASSERT_NE(window, nullptr);
        EXPECT_TRUE(waitUntil([&] { return !driver.requests("PUT", "/settings").empty(); }, seconds(20)));
        PROCESS_MEMORY_COUNTERS memory{};
        ASSERT_TRUE(GetProcessMemoryInfo(tessun.process().handle(), &memory, sizeof memory));
        exitProgram(tessun, window);

        EXPECT_GT(memory.PeakWorkingSetSize, 0u);
        EXPECT_LT(memory.PeakWorkingSetSize, kMemoryBound)
            << memory.PeakWorkingSetSize / (1024 * 1024) << " MB";
        const auto put = driver.requests("PUT", "/settings");
        ASSERT_EQ(put.size(), 1u);
        EXPECT_EQ(nlohmann::json::parse(put[0].value("body", ""), nullptr, false), expectedSettings);

        const std::string log = folder.logText();
        EXPECT_EQ(linesWith(log, "[WARN] Config file corrupted; backing up and using defaults: " +
                                     common::pathToUtf8(config))
                      .size(),
                  1u)
            << log;
        const auto entries = TempDir::entriesOf(folder.path());
        const auto backup = std::find_if(entries.begin(), entries.end(), [](const std::wstring& name) {
            return name.rfind(L"config.json.corrupted.", 0) == 0;
        });
        ASSERT_NE(backup, entries.end()) << log;
        EXPECT_EQ(fs::file_size(folder.path() / *backup), c.content.size());
        EXPECT_FALSE(fs::exists(config));
    }
}

} // namespace
} // namespace tessun::test
