// Tessun.exe's window and tray icon as the user meets them: started, shown,
// hidden in the tray, shown again, resized, ended from the tray menu.
#include <windows.h>

#include <shlobj.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/process/ProcessTestSupport.h"
#include "tests/process/WindowProbe.h"

namespace tessun::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr UINT kTrayCallback = WM_USER + 1;
constexpr WPARAM kTrayShow = 201;
constexpr WPARAM kTrayExit = 203;

class TessunWindow : public ::testing::Test {
protected:
    TempDir temp_{"tessun-window"};
    ProgramFolder folder_;
};

// Screenshots until the window shows more than a plain area (the first frames
// may not be drawn yet); the last one taken.
std::optional<probe::Image> screenshotOfDrawnWindow(HWND window, const std::string& name) {
    std::optional<probe::Image> image;
    const fs::path file = screenshotFile(name);
    waitUntil(
        [&] {
            std::string error;
            if (!probe::screenshot(window, file, &error)) {
                ADD_FAILURE() << error;
                return true;
            }
            image = probe::loadImage(file);
            return image && image->colourCount() > 2;
        },
        seconds(20));
    return image;
}

// The first row, from the top, where a horizontal line crosses most of the
// panel inside its one-pixel border: the panel's first separator.
int firstSeparatorRow(const probe::Image& image, unsigned background) {
    for (int y = 2; y < image.height - 2; ++y) {
        int differing = 0;
        for (int x = 2; x < image.width - 2; ++x) {
            differing += image.pixel(x, y) != background;
        }
        if (differing > image.width * 8 / 10) {
            return y;
        }
    }
    return -1;
}

std::string appDataLogPath() {
    wchar_t appdata[MAX_PATH] = {};
    SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, 0, appdata);
    std::string narrow;
    for (const wchar_t* c = appdata; *c != L'\0'; ++c) {
        narrow.push_back(static_cast<char>(*c));
    }
    return narrow + "\\Tessun\\tessun.log";
}

TEST_F(TessunWindow, AStartShowsTheWindowLogsToTheUsersFolderAndExitRemovesTheTrayIcon) {
    SimDriverProcess driver(temp_.path());
    TessunProcess tessun(temp_.path(), {});
    HWND window = tessun.waitUntilStarted();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(probe::waitVisible(window, true, seconds(10)));
    EXPECT_EQ(mainWindows().size(), 1u);

    // What the user sees: the dark panel with its headings, the size of the client area.
    const auto rect = probe::clientRectOnScreen(window);
    ASSERT_TRUE(rect);
    const auto image = screenshotOfDrawnWindow(window, "process-window-shown");
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, rect->width);
    EXPECT_EQ(image->height, rect->height);
    EXPECT_GT(image->colourCount(), 2u) << "the screenshot is blank";
    const unsigned background = image->pixel(image->width / 2, image->height - 4);
    EXPECT_LT((background >> 16) & 0xff, 0x40u) << "dark style";

    // The log file in the user's folder, opened with the line that names it.
    ASSERT_TRUE(TessunProcess::settle(window));
    const std::string wired = "[INFO] Tessun client logger wired (file: " + appDataLogPath() + ")";
    const std::string log = folder_.logText();
    ASSERT_FALSE(log.empty()) << "no " << folder_.logFile().u8string();
    EXPECT_NE(log.substr(0, log.find('\n')).find(wired), std::string::npos) << log;
    EXPECT_NE(tessun.process().output().find(wired), std::string::npos) << "every line also goes to stderr";

    // A normal start shows no balloon and sends no settings.
    EXPECT_TRUE(linesWith(log, "balloon").empty()) << log;
    EXPECT_TRUE(driver.requests("PUT", "/settings").empty());

    ASSERT_TRUE(probe::post(window, WM_COMMAND, kTrayExit, 0));
    EXPECT_EQ(tessun.process().waitForExit(seconds(20)), std::optional<DWORD>(0));
    EXPECT_FALSE(probe::trayIconExists(window)) << "the icon stays in the tray";
    EXPECT_TRUE(linesWith(tessun.process().output(), "NIM_DELETE").empty()) << tessun.process().output();
    EXPECT_TRUE(mainWindows().empty());
}

TEST_F(TessunWindow, CloseAndMinimiseHideInTheTrayAndTheTrayShowsItAgain) {
    TessunProcess tessun(temp_.path(), {});
    HWND window = tessun.waitUntilStarted();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(probe::waitVisible(window, true, seconds(10)));

    const struct {
        const char* hide;
        UINT message;
        WPARAM wParam;
        const char* show;
        UINT showMessage;
        WPARAM showWParam;
        LPARAM showLParam;
    } cases[] = {
        {"close box", WM_CLOSE, 0, "tray double click", kTrayCallback, 1, WM_LBUTTONDBLCLK},
        {"minimise box", WM_SYSCOMMAND, SC_MINIMIZE, "tray menu Show", WM_COMMAND, kTrayShow, 0},
        {"minimised from outside", 0, 0, "tray double click", kTrayCallback, 1, WM_LBUTTONDBLCLK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.hide) + ", then " + c.show);
        if (c.message != 0) {
            ASSERT_TRUE(probe::post(window, c.message, c.wParam, 0));
        } else {
            ShowWindowAsync(window, SW_MINIMIZE); // "minimise all windows", say
        }
        EXPECT_TRUE(probe::waitVisible(window, false, seconds(10)));
        ASSERT_TRUE(TessunProcess::settle(window));
        EXPECT_TRUE(tessun.process().running());
        EXPECT_TRUE(probe::trayIconExists(window));
        EXPECT_FALSE(probe::isVisible(window));

        ASSERT_TRUE(probe::post(window, c.showMessage, c.showWParam, c.showLParam));
        EXPECT_TRUE(probe::waitVisible(window, true, seconds(10)));
        ASSERT_TRUE(TessunProcess::settle(window));
        EXPECT_FALSE(IsIconic(window)) << "shown as a window, not as a minimised taskbar button";
    }
    const auto image = screenshotOfDrawnWindow(window, "process-window-shown-again");
    ASSERT_TRUE(image);
    EXPECT_GT(image->colourCount(), 2u);

    ASSERT_TRUE(probe::post(window, WM_COMMAND, kTrayExit, 0));
    EXPECT_EQ(tessun.process().waitForExit(seconds(20)), std::optional<DWORD>(0));
}

// The popup menu that a process shows, or null.
HWND findPopupMenu(DWORD processId) {
    std::pair<DWORD, HWND> search{processId, nullptr};
    EnumWindows(
        [](HWND candidate, LPARAM context) {
            auto* found = reinterpret_cast<std::pair<DWORD, HWND>*>(context);
            wchar_t className[16] = {};
            GetClassNameW(candidate, className, 16);
            DWORD owner = 0;
            GetWindowThreadProcessId(candidate, &owner);
            if (std::wstring(className) == L"#32768" && owner == found->first && IsWindowVisible(candidate)) {
                found->second = candidate;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.second;
}

TEST_F(TessunWindow, ARightClickOnTheTrayIconOffersShowAndExit) {
    TessunProcess tessun(temp_.path(), {L"--minimized"});
    HWND window = tessun.waitUntilStarted();
    ASSERT_NE(window, nullptr);

    const struct {
        const char* item;
        int eighth; // where on the two-item menu the click lands, in eighths of its height
    } cases[] = {{"Show", 2}, {"Exit", 6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item);
        ASSERT_TRUE(SetCursorPos(600, 500)); // where the icon was right-clicked
        ASSERT_TRUE(probe::post(window, kTrayCallback, 1, WM_RBUTTONUP));
        HWND menu = nullptr;
        ASSERT_TRUE(
            waitUntil([&] { return (menu = findPopupMenu(tessun.process().id())) != nullptr; }, seconds(10)));
        const auto rect = probe::clientRectOnScreen(menu);
        ASSERT_TRUE(rect);
        EXPECT_NEAR(rect->x, 600, 8) << "the menu opens at the cursor";
        std::string error;
        EXPECT_TRUE(probe::screenshot(menu, screenshotFile("process-tray-menu"), &error)) << error;

        ASSERT_TRUE(probe::click(menu, rect->width / 2, rect->height * c.eighth / 8));
        if (std::string(c.item) == "Show") {
            EXPECT_TRUE(probe::waitVisible(window, true, seconds(10)));
            ASSERT_TRUE(probe::post(window, WM_CLOSE, 0, 0));
            EXPECT_TRUE(probe::waitVisible(window, false, seconds(10)));
        } else {
            EXPECT_EQ(tessun.process().waitForExit(seconds(20)), std::optional<DWORD>(0));
        }
    }
}

TEST_F(TessunWindow, AResizedWindowIsDrawnAtItsNewSize) {
    TessunProcess tessun(temp_.path(), {});
    HWND window = tessun.waitUntilStarted();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(probe::waitVisible(window, true, seconds(10)));
    const auto before = screenshotOfDrawnWindow(window, "process-window-before-resize");
    ASSERT_TRUE(before);
    const unsigned background = before->pixel(before->width / 2, before->height - 4);
    const int separator = firstSeparatorRow(*before, background);
    ASSERT_GT(separator, 0);

    ASSERT_TRUE(SetWindowPos(window, nullptr, 0, 0, 720, 640, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE));
    ASSERT_TRUE(TessunProcess::settle(window));
    const auto rect = probe::clientRectOnScreen(window);
    ASSERT_TRUE(rect);
    ASSERT_GT(rect->width, before->width);
    ASSERT_GT(rect->height, before->height); // and still above the 1024 x 768 desktop's taskbar
    std::optional<probe::Image> after;
    // A frame drawn after the resize: the panel reaches the new bottom corner.
    const auto corner = [](const probe::Image& image) {
        return image.pixel(image.width - 20, image.height - 6);
    };
    EXPECT_TRUE(waitUntil(
        [&] {
            after = screenshotOfDrawnWindow(window, "process-window-resized");
            return after && corner(*after) == background;
        },
        seconds(20)));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->width, rect->width);
    EXPECT_EQ(after->height, rect->height);
    // Drawn at the new size, not the old picture stretched: the headings keep their place and size.
    EXPECT_EQ(firstSeparatorRow(*after, background), separator);
    EXPECT_EQ(corner(*after), background);

    ASSERT_TRUE(probe::post(window, WM_COMMAND, kTrayExit, 0));
    EXPECT_EQ(tessun.process().waitForExit(seconds(20)), std::optional<DWORD>(0));
}

} // namespace
} // namespace tessun::test
