// Looks at and drives the running program's main window from another process,
// the way a user's actions reach it: posted window and tray messages, mouse
// clicks, and what the screen shows. Used by the process tests in-process and
// by the tessun_window_probe program (see WindowProbeMain.cpp for its command line).
#pragma once

#include <windows.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessun::test::probe {

// The class of the program's main window.
inline constexpr const wchar_t* kMainWindowClass = L"TessunMain";
// Identifier of the program's tray icon.
inline constexpr UINT kTrayIconId = 1;

// The main window, waiting up to `timeout` for it to appear; null when none.
HWND findMainWindow(std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

bool isVisible(HWND window);
// Waits up to `timeout` until the window's visibility is `visible`; true when it is.
bool waitVisible(HWND window, bool visible, std::chrono::milliseconds timeout);

// PostMessageW; true when posted.
bool post(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// How quickly the window answers, as a user's input finds it: sends WM_NULL
// `count` times, `interval` apart, and returns each message's wait for its
// answer in milliseconds. A window whose thread is held up answers when it
// takes its messages again; one that has not answered after `giveUp` is
// counted at that wait.
std::vector<double> answerWaits(HWND window, int count, std::chrono::milliseconds interval,
                                std::chrono::milliseconds giveUp = std::chrono::milliseconds(10000));

// The client area in screen coordinates.
struct ScreenRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};
std::optional<ScreenRect> clientRectOnScreen(HWND window);

// A left click at client coordinates (x, y), as a user's hand makes it with
// real pointer input. The window comes to the front first (a menu is in front
// already), so that no other window takes the click. Then the pointer moves
// there, the button goes down and comes up again, every event carrying the
// position: a press sent without one may be delivered where the pointer was
// before it moved. After each event the click waits until the window's thread
// takes its messages again and then another `hold`, so that a window drawn
// once per frame sees the pointer over the control, the button down and the
// button up in frames of their own, even on a loaded machine. False when an
// event could not be sent or the window does not answer.
bool click(HWND window, int x, int y, std::chrono::milliseconds hold = std::chrono::milliseconds(150));

// A left click whose press and release reach the window together, as a
// touchpad tap, a remote-desktop client or `xdotool click` sends them. The
// pointer moves to client coordinates (x, y) as in `click`, and the window's
// thread takes that; then the thread is held while both button events are
// queued, so that it finds them in one batch, before it draws another frame.
// False when an event could not be sent, the thread could not be held, or the
// window does not answer.
bool tap(HWND window, int x, int y);

// What the user sees of the client area, as a PNG at `png` (a Windows or Unix
// path): an X screenshot of the display cropped to the client rectangle. False,
// with `error` set, when it could not be taken.
bool screenshot(HWND window, const std::filesystem::path& png, std::string* error = nullptr);

// True when the shell has the window's tray icon (a modify of the icon, which
// the shell refuses for an icon it does not have).
bool trayIconExists(HWND window, UINT id = kTrayIconId);
// Removes the window's tray icon from the shell, as a shell restart does.
bool deleteTrayIcon(HWND window, UINT id = kTrayIconId);

// The message that the shell broadcasts when it has (re)created the taskbar.
UINT taskbarCreatedMessage();

// An RGB image, 8 bits per channel, rows top to bottom.
struct Image {
    int width = 0;
    int height = 0;
    std::string rgb; // width * height * 3 bytes

    // The pixel at (x, y) as 0xRRGGBB.
    unsigned pixel(int x, int y) const;
    // How many different colours the image holds.
    std::size_t colourCount() const;
};

// Reads a PNG (or any picture ImageMagick reads); empty when it cannot.
std::optional<Image> loadImage(const std::filesystem::path& file);

// Runs a command of the host system through /bin/sh (Unix paths, shell
// quoting) and returns its exit status, or -1 when it could not be started or
// did not end within `timeout`.
int runHostCommand(const std::string& shellCommand,
                   std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));

// The Unix form of a path (under Wine), or the path itself when it has none.
std::string unixPath(const std::filesystem::path& path);

} // namespace tessun::test::probe
