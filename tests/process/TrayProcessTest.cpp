// Tessun.exe's tray icon when the shell restarts.
#include <windows.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "tests/process/ProcessTestSupport.h"
#include "tests/process/WindowProbe.h"

namespace tessun::test {
namespace {

using std::chrono::seconds;

constexpr WPARAM kTrayExit = 203;
constexpr const char* kAddRefused = "[WARN] Shell_NotifyIconW(NIM_ADD) failed; tray icon may be missing";

class TessunTray : public ::testing::Test {
protected:
    TempDir temp_{"tessun-tray"};
    ProgramFolder folder_;
};

TEST_F(TessunTray, TheIconComesBackWhenTheShellRestarts) {
    TessunProcess tessun(temp_.path(), {L"--minimized"});
    HWND window = tessun.waitUntilStarted();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(TessunProcess::settle(window));
    ASSERT_TRUE(probe::trayIconExists(window));
    EXPECT_TRUE(linesWith(tessun.process().output(), kAddRefused).empty());
    EXPECT_TRUE(linesWith(tessun.process().output(), "ChangeWindowMessageFilterEx").empty())
        << "the shell's message is let through the window's filter";

    // A restarted shell has forgotten every icon, then tells every top-level window.
    ASSERT_TRUE(probe::deleteTrayIcon(window));
    ASSERT_FALSE(probe::trayIconExists(window));
    ASSERT_TRUE(probe::post(window, probe::taskbarCreatedMessage(), 0, 0));
    EXPECT_TRUE(waitUntil([&] { return probe::trayIconExists(window); }, seconds(10)));
    ASSERT_TRUE(TessunProcess::settle(window));
    EXPECT_TRUE(linesWith(tessun.process().output(), kAddRefused).empty()) << tessun.process().output();

    // The same icon: its double click still shows the window.
    ASSERT_TRUE(probe::post(window, WM_USER + 1, 1, WM_LBUTTONDBLCLK));
    EXPECT_TRUE(probe::waitVisible(window, true, seconds(10)));

    ASSERT_TRUE(probe::post(window, WM_COMMAND, kTrayExit, 0));
    EXPECT_EQ(tessun.process().waitForExit(seconds(20)), std::optional<DWORD>(0));
    EXPECT_FALSE(probe::trayIconExists(window));
}

TEST_F(TessunTray, AnAddTheShellRefusesIsLogged) {
    TessunProcess tessun(temp_.path(), {L"--minimized"});
    HWND window = tessun.waitUntilStarted();
    ASSERT_NE(window, nullptr);

    // This shell refuses a second add of an icon it still has.
    ASSERT_TRUE(probe::post(window, probe::taskbarCreatedMessage(), 0, 0));
    EXPECT_TRUE(
        waitUntil([&] { return !linesWith(tessun.process().output(), kAddRefused).empty(); }, seconds(10)))
        << tessun.process().output();
    EXPECT_EQ(linesWith(folder_.logText(), kAddRefused).size(), 1u);
    EXPECT_TRUE(probe::trayIconExists(window));
    EXPECT_TRUE(tessun.process().running());

    ASSERT_TRUE(probe::post(window, WM_COMMAND, kTrayExit, 0));
    EXPECT_EQ(tessun.process().waitForExit(seconds(20)), std::optional<DWORD>(0));
}

} // namespace
} // namespace tessun::test
