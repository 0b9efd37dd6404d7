// How Tessun.exe starts: hidden in the tray with its one-time balloon, and as
// the only instance, whose second start shows the first one's window.
#include <windows.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apps/SingleInstance.h"
#include "common/SystemError.h"
#include "common/TextEncoding.h"
#include "common/win/UniqueHandle.h"
#include "tests/driver/SavedSettings.h"
#include "tests/support/LogCapture.h"
#include "tests/process/ProcessTestSupport.h"
#include "tests/process/WindowProbe.h"

namespace tessun::test {
namespace {

using std::chrono::seconds;

// The command the tray's exit item sends through WM_COMMAND.
constexpr WPARAM kTrayExit = 203;
// Tray icon notifications arrive as this message, with the mouse message in lParam.
constexpr UINT kTrayCallback = WM_USER + 1;

// The program folder is emptied around each test, so every test starts with no config.json unless
// it writes one.
class TessunStart : public ::testing::Test {
protected:
    TempDir temp_{"tessun-start"};
    ProgramFolder folder_;
};

// The ASSERT returns only from this helper, so the caller's test goes on after a failed post.
void exitProgram(TessunProcess& tessun, HWND window) {
    ASSERT_TRUE(probe::post(window, WM_COMMAND, kTrayExit, 0));
    EXPECT_EQ(tessun.process().waitForExit(seconds(20)), std::optional<DWORD>(0));
}

// The simulated driver's arguments that give it driversOwnSettings.
std::vector<std::wstring> driverWithItsOwnSettings(const fs::path& folder) {
    // The settings file goes in the test's temporary folder, and its path is passed quoted as one
    // argument.
    const fs::path file = folder / L"driver-settings.json";
    std::ofstream(file, std::ios::binary) << driversOwnSettings().dump();
    return {L"--settings", quoted(file.wstring())};
}

// Where the first request of `method` and `path` stands among `all`; -1: nowhere.
int indexOf(const std::vector<nlohmann::json>& all, const std::string& method, const std::string& path) {
    // The index is used to compare the order in which the driver received requests.
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].value("method", "") == method && all[i].value("path", "") == path) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// No config.json: a first start. The balloon shows, and once the driver is
// connected the flag goes to it on the driver's own settings, which keep
// everything else they had.
TEST_F(TessunStart, TheFirstStartHiddenInTheTrayTellsTheUserWhereItWentOnce) {
    // The driver is up before the program starts, so the program can connect on its first tries.
    SimDriverProcess driver(temp_.path(), driverWithItsOwnSettings(temp_.path()));
    ASSERT_TRUE(driver.ready());
    TessunProcess tessun(temp_.path(), {L"--minimized"});
    HWND window = tessun.waitUntilStarted();
    ASSERT_NE(window, nullptr);
    // The PUT marks the end of the first-start work. settle then flushes what the window still had
    // queued.
    EXPECT_TRUE(waitUntil([&] { return !driver.requests("PUT", "/settings").empty(); }, seconds(20)));
    ASSERT_TRUE(TessunProcess::settle(window));
    EXPECT_FALSE(probe::isVisible(window)) << "the window exists but is not shown";

    const auto settings = driver.requests("PUT", "/settings");
    ASSERT_EQ(settings.size(), 1u) << "one settings request carrying the flag\n" << folder_.logText();
    // The body is parsed before comparing, so key order and spacing in the sent text do not
    // matter; only the flag may differ from the driver's settings.
    nlohmann::json expected = driversOwnSettings();
    expected["shownTrayNotification"] = true;
    EXPECT_EQ(nlohmann::json::parse(settings[0].value("body", ""), nullptr, false), expected)
        << settings[0].dump();
    const auto all = driver.requests();
    EXPECT_EQ(driver.requests("GET", "/settings").size(), 1u);
    const int read = indexOf(all, "GET", "/settings");
    EXPECT_GT(read, indexOf(all, "GET", "/health")) << "read once the driver answered its probe";
    EXPECT_GT(indexOf(all, "PUT", "/settings"), read);
    const std::string log = folder_.logText();
    const auto balloon = linesWith(log, "balloon");
    ASSERT_EQ(balloon.size(), 1u) << log;
    EXPECT_NE(balloon[0].find("[INFO] tray balloon fired (first silent launch)"), std::string::npos) << log;

    // Later health checks send nothing more.
    const std::size_t checks = driver.requests("GET", "/health").size();
    // Three more health checks after this count show the program kept polling, and the counts
    // after them show no further settings traffic.
    EXPECT_TRUE(
        waitUntil([&] { return driver.requests("GET", "/health").size() >= checks + 3; }, seconds(20)));
    EXPECT_EQ(driver.requests("GET", "/settings").size(), 1u);
    EXPECT_EQ(driver.requests("PUT", "/settings").size(), 1u);

    // The tray brings the window back.
    ASSERT_TRUE(probe::post(window, kTrayCallback, 1, WM_LBUTTONDBLCLK));
    EXPECT_TRUE(probe::waitVisible(window, true, seconds(10)));
    exitProgram(tessun, window);
}

// The driver or another program holds config.json open without sharing while
// the program starts: the file is there, so this is no first start, whatever
// it holds. The program says why it could not read it, shows no balloon and
// sends the driver none of its defaults.
TEST_F(TessunStart, AConfigFileHeldByAnotherProgramIsNoFirstStart) {
    // The file is written first and then opened with no sharing, so the program's read fails with
    // a sharing violation while the file exists.
    folder_.writeConfig({{"shownTrayNotification", false}});
    const fs::path config = folder_.path() / L"config.json";
    const std::string content = readBytes(config);
    common::UniqueHandle holder(
        CreateFileW(config.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(holder.valid());
    SimDriverProcess driver(temp_.path(), driverWithItsOwnSettings(temp_.path()));
    ASSERT_TRUE(driver.ready());
    TessunProcess tessun(temp_.path(), {L"--minimized"});
    HWND window = tessun.waitUntilStarted();
    ASSERT_NE(window, nullptr);
    // Connected and polled: the state read comes after the health step that
    // would have written the flag.
    EXPECT_TRUE(waitUntil([&] { return !driver.requests("GET", "/state").empty(); }, seconds(20)))
        << folder_.logText();
    ASSERT_TRUE(TessunProcess::settle(window));

    const std::string log = folder_.logText();
    const auto unreadable = linesWith(log, "Could not read config file");
    ASSERT_EQ(unreadable.size(), 1u) << log;
    // The exact warning is built from the path and the system's text for the sharing error.
    EXPECT_NE(unreadable[0].find("[WARN] Could not read config file " + common::pathToUtf8(config) + ": " +
                                 common::systemErrorText(ERROR_SHARING_VIOLATION) + "; using defaults"),
              std::string::npos)
        << unreadable[0];
    EXPECT_TRUE(linesWith(log, "No config file").empty()) << log;
    EXPECT_TRUE(linesWith(log, "balloon").empty()) << log;
    EXPECT_TRUE(driver.requests("PUT", "/settings").empty()) << "no defaults sent to the driver";
    EXPECT_TRUE(driver.requests("GET", "/settings").empty());

    // The handle is closed only after the program has ended, and the bytes are compared with those
    // read before the start.
    exitProgram(tessun, window);
    holder.reset();
    EXPECT_EQ(readBytes(config), content);
}

TEST_F(TessunStart, AHiddenStartAfterTheBalloonWasShownStaysSilent) {
    SimDriverProcess driver(temp_.path());
    ASSERT_TRUE(driver.ready());
    // The flag is already true, so this start must send no settings and show no balloon.
    folder_.writeConfig({{"shownTrayNotification", true}});
    TessunProcess tessun(temp_.path(), {L"--minimized"});
    HWND window = tessun.waitUntilStarted();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(TessunProcess::settle(window));
    EXPECT_FALSE(probe::isVisible(window));
    // Shown from the tray: the main loop runs, so the start is complete.
    ASSERT_TRUE(probe::post(window, kTrayCallback, 1, WM_LBUTTONDBLCLK));
    EXPECT_TRUE(probe::waitVisible(window, true, seconds(10)));
    EXPECT_TRUE(linesWith(folder_.logText(), "balloon").empty()) << folder_.logText();
    EXPECT_TRUE(driver.requests("PUT", "/settings").empty());
    exitProgram(tessun, window);
}

TEST_F(TessunStart, ASecondStartShowsTheFirstInstanceOrLeavesItAloneWhenMinimized) {
    TessunProcess first(temp_.path(), {L"--minimized"});
    HWND window = first.waitUntilStarted();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(TessunProcess::settle(window));
    ASSERT_FALSE(probe::isVisible(window));

    // The cases run in order on the same first instance: the minimized start must leave the window
    // hidden first, and then the plain start shows it. Swapping them would begin the first case
    // with a visible window.
    const struct {
        const char* name;
        std::vector<std::wstring> arguments;
        bool shown;
    } cases[] = {
        {"second start with --minimized", {L"--minimized"}, false},
        {"second start", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TessunProcess second(temp_.path(), c.arguments);
        // The second start ends by itself with code 0 in both cases.
        EXPECT_EQ(second.process().waitForExit(seconds(30)), std::optional<DWORD>(0));
        ASSERT_TRUE(TessunProcess::settle(window));
        EXPECT_EQ(probe::waitVisible(window, c.shown, seconds(10)), true);
        EXPECT_EQ(mainWindows(), std::vector<HWND>{window}) << "the second start made no window";
        EXPECT_TRUE(first.process().running());
        const std::string output = second.process().output();
        // Every line holding "[" must be a logger-wired line, so nothing else was logged.
        EXPECT_EQ(linesWith(output, "["), linesWith(output, "Tessun client logger wired"))
            << "nothing else is logged:\n"
            << output;
    }
    exitProgram(first, window);
}

TEST_F(TessunStart, ASecondStartThatCannotOpenAnElevatedFirstInstancesMutexStillShowsIt) {
    TessunProcess first(temp_.path(), {L"--minimized"});
    HWND window = first.waitUntilStarted();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(TessunProcess::settle(window));

    // Builds a mutex creator that returns no handle and the given error, as when a first
    // instance's mutex cannot be opened.
    const auto refused = [](DWORD error) {
        return [error](const wchar_t*) { return apps::MutexCreation{nullptr, error}; };
    };
    // claimSingleInstance runs inside the test process against the running first instance. The
    // case that shows the window comes last, because the cases before it expect the window still
    // hidden.
    const struct {
        const char* name;
        apps::MutexCreator create;
        bool minimized;
        apps::InstanceClaim claim;
        bool shown;
        const char* logged; // null: nothing
    } cases[] = {
        {"access denied, minimized", refused(ERROR_ACCESS_DENIED), true, apps::InstanceClaim::OtherRunning,
         false, nullptr},
        {"other failure", refused(ERROR_INVALID_PARAMETER), false, apps::InstanceClaim::Failed, false,
         "CreateMutexW failed: 87"},
        {"the real mutex, minimized", apps::createOwnedMutex, true, apps::InstanceClaim::OtherRunning, false,
         nullptr},
        {"access denied", refused(ERROR_ACCESS_DENIED), false, apps::InstanceClaim::OtherRunning, true,
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only messages logged at Info or above during this case are collected.
        LogCapture log(common::LogLevel::Info);
        const apps::InstanceResult result = apps::claimSingleInstance(c.minimized, c.create);
        EXPECT_EQ(result.claim, c.claim);
        EXPECT_FALSE(result.mutex) << "only the first instance keeps the mutex";
        ASSERT_TRUE(TessunProcess::settle(window));
        EXPECT_TRUE(probe::waitVisible(window, c.shown, seconds(10)));
        const auto messages = log.messages();
        if (c.logged == nullptr) {
            EXPECT_TRUE(messages.empty()) << ::testing::PrintToString(messages);
        } else {
            EXPECT_EQ(messages, std::vector<std::string>{c.logged});
        }
    }
    exitProgram(first, window);
}

TEST_F(TessunStart, ASecondStartLetsTheFirstInstanceTakeTheForegroundBeforeAskingItToShow) {
    TessunProcess first(temp_.path(), {L"--minimized"});
    HWND window = first.waitUntilStarted();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(TessunProcess::settle(window));

    // The minimized case runs first while the window is still hidden; the second case then shows
    // it.
    for (const bool minimized : {true, false}) {
        SCOPED_TRACE(minimized ? "second start with --minimized" : "second start");
        // Each call is recorded, then made.
        std::vector<std::string> calls;
        apps::ShowOtherInstanceCalls recording;
        recording.allowSetForegroundWindow = [&](DWORD processId) {
            // The process id tells the first instance apart from any other process granted the
            // foreground.
            calls.push_back(processId == first.process().id() ? "AllowSetForegroundWindow(first instance)"
                                                              : "AllowSetForegroundWindow(another process)");
            return AllowSetForegroundWindow(processId);
        };
        recording.postMessage = [&](HWND target, UINT message, WPARAM wParam, LPARAM lParam) {
            calls.push_back(std::string("PostMessage(") + (target == window ? "window" : "another window") +
                            ", " + std::to_string(message) + ", " + std::to_string(wParam) + ", " +
                            std::to_string(lParam) + ")");
            return PostMessageW(target, message, wParam, lParam);
        };
        recording.setForegroundWindow = [&](HWND target) {
            calls.push_back(target == window ? "SetForegroundWindow(window)"
                                             : "SetForegroundWindow(another)");
            return SetForegroundWindow(target);
        };

        EXPECT_EQ(apps::claimSingleInstance(minimized, apps::createOwnedMutex, recording).claim,
                  apps::InstanceClaim::OtherRunning);

        // A minimized second start makes no call at all. Otherwise the first instance may take the
        // foreground before the show command is posted, and the window is then brought forward.
        const std::vector<std::string> expected =
            minimized
                ? std::vector<std::string>{}
                : std::vector<std::string>{"AllowSetForegroundWindow(first instance)",
                                           "PostMessage(window, " + std::to_string(WM_COMMAND) + ", 201, 0)",
                                           "SetForegroundWindow(window)"};
        EXPECT_EQ(calls, expected);
        ASSERT_TRUE(TessunProcess::settle(window));
        EXPECT_TRUE(probe::waitVisible(window, !minimized, seconds(10)));
    }
    exitProgram(first, window);
}

TEST_F(TessunStart, WindowsAskingTheProgramToCloseEndsItInOrderBeforeItAnswers) {
    SimDriverProcess driver(temp_.path());
    ASSERT_TRUE(driver.ready());
    TessunProcess tessun(temp_.path(), {});
    HWND window = tessun.waitUntilStarted();
    ASSERT_NE(window, nullptr);
    // Connected: the start-up thread has reached the driver.
    ASSERT_TRUE(waitUntil([&] { return !driver.requests("GET", "/health").empty(); }, seconds(20)))
        << folder_.logText();
    ASSERT_TRUE(TessunProcess::settle(window));

    // What the Restart Manager (an installer) or a log-off sends, and waits for.
    const auto send = [window](UINT message, WPARAM wParam) {
        // The answer starts at a value other than 0 and TRUE, so a reply that was never filled in
        // cannot pass.
        DWORD_PTR answer = 0xBAD;
        const LRESULT sent =
            SendMessageTimeoutW(window, message, wParam, ENDSESSION_CLOSEAPP, SMTO_NORMAL, 20000, &answer);
        return sent != 0 ? std::optional<DWORD_PTR>(answer) : std::nullopt;
    };
    EXPECT_EQ(send(WM_QUERYENDSESSION, 0), std::optional<DWORD_PTR>(TRUE)) << "the program may be closed";
    // Another program refused: the session goes on, and so does the program.
    EXPECT_EQ(send(WM_ENDSESSION, FALSE), std::optional<DWORD_PTR>(0));
    ASSERT_TRUE(TessunProcess::settle(window));
    EXPECT_TRUE(tessun.process().running());
    EXPECT_TRUE(probe::trayIconExists(window));

    // The answer to the ending session comes only after the shutdown, so the tray icon is already
    // gone when it returns.
    EXPECT_EQ(send(WM_ENDSESSION, TRUE), std::optional<DWORD_PTR>(0));
    // Windows may end the process from here on: the shutdown is complete.
    EXPECT_FALSE(probe::trayIconExists(window));
    const std::string log = folder_.logText();
    const char* const steps[] = {"[INFO] Windows asked the program to close; shutting down",
                                 "[INFO] Audio capture stopped", "[INFO] Disconnecting from Tessun driver"};
    std::size_t from = 0;
    for (const char* step : steps) {
        SCOPED_TRACE(step);
        // Each search starts where the previous step was found, so the steps must appear in this
        // order.
        const std::size_t at = log.find(step, from);
        ASSERT_NE(at, std::string::npos) << "in this order:\n" << log;
        from = at;
    }
    EXPECT_EQ(tessun.process().waitForExit(seconds(5)), std::optional<DWORD>(0)) << log;
    // NIM_DELETE is the call that removes the tray icon; the log must hold no line naming it.
    EXPECT_TRUE(linesWith(folder_.logText(), "NIM_DELETE").empty()) << folder_.logText();
}

TEST_F(TessunStart, TheMutexIsFreeAgainOnceTheProgramHasEnded) {
    {
        TessunProcess tessun(temp_.path(), {L"--minimized"});
        HWND window = tessun.waitUntilStarted();
        ASSERT_NE(window, nullptr);
        exitProgram(tessun, window);
    }
    // The claim runs in the test process: with the program ended, it becomes the first instance
    // and holds the mutex.
    const apps::InstanceResult result = apps::claimSingleInstance(true);
    EXPECT_EQ(result.claim, apps::InstanceClaim::First);
    EXPECT_TRUE(result.mutex);
}

} // namespace
} // namespace tessun::test
