// tessun_window_probe: drives the running program's main window from outside,
// as a user would, for tests and scripts. Run it under the same Wine prefix and
// display as the program (scripts/test.sh sets both up).
//
//   tessun_window_probe <command> [arguments]
//
// Commands (the window is the one of class "TessunMain"):
//   find [timeout-ms]          wait for the window (default 0); prints its handle in hex
//   visible                    prints "visible" or "hidden"
//   wait-visible <0|1> [timeout-ms]
//                              wait until the window is hidden (0) or shown (1); default 5000 ms
//   rect                       prints the client area in screen coordinates: "x y width height"
//   click <x> <y> [hold-ms]    left click at client coordinates: the pointer rests hold-ms
//                              (default 150) after the move, after the press and after the release
//   tap <x> <y>                left click whose press and release reach the window together (a
//                              touchpad tap, `xdotool click`): both queued before its next frame
//   screenshot <file.png>      what the display shows of the client area, as a PNG
//   post <message> [wparam] [lparam]
//                              PostMessageW; numbers are decimal or 0x-hexadecimal
//   close                      the close box (WM_CLOSE)
//   minimize                   the minimise box (WM_SYSCOMMAND, SC_MINIMIZE)
//   tray-double-click          a double click on the tray icon
//   tray-right-click           a right click on the tray icon (opens its menu)
//   show                       the tray menu's "Show" (also what a second start sends)
//   exit                       the tray menu's "Exit"
//   stop                       the stop request of the VR runtime's quit (WM_USER + 2)
//   tray-exists                whether the shell has the window's tray icon (exit 0 yes, 3 no)
//   tray-delete                removes the tray icon from the shell, as a shell restart does
//   taskbar-created            sends the shell's "TaskbarCreated" broadcast to the window
//   hold-desktop               uses the display's desktop and waits until it is ended (the
//                              scripts start it first so the desktop never closes in a session)
//
// Exit codes: 0 done (or yes), 1 no such window or the action failed, 2 bad
// command line, 3 no (visible: hidden; wait-visible: timed out; tray-exists: no icon).
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

#include "tests/process/WindowProbe.h"

namespace {

using namespace tessun::test;
using std::chrono::milliseconds;

constexpr UINT kTrayCallback = WM_USER + 1;
constexpr UINT kStopRequest = WM_USER + 2;
constexpr WPARAM kTrayShow = 201;
constexpr WPARAM kTrayExit = 203;

int usage() {
    std::fwprintf(stderr,
                  L"usage: tessun_window_probe <command> [arguments]; see the top of WindowProbeMain.cpp\n");
    return 2;
}

bool number(const wchar_t* text, long long& value) {
    if (text == nullptr || *text == L'\0') {
        return false;
    }
    wchar_t* end = nullptr;
    value = std::wcstoll(text, &end, 0);
    return end != nullptr && *end == L'\0';
}

int postResult(bool posted) {
    return posted ? 0 : 1;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) {
        return usage();
    }
    const std::wstring command = argv[1];
    long long a = 0;
    long long b = 0;
    long long c = 0;

    if (command == L"hold-desktop") {
        // Wine closes the desktop a second after the last program using it has
        // ended; while this waits, it is a user of the desktop.
        if (GetDesktopWindow() == nullptr) {
            return 1;
        }
        Sleep(INFINITE);
        return 0;
    }
    if (command == L"find") {
        long long timeout = 0;
        if (argc > 2 && !number(argv[2], timeout)) {
            return usage();
        }
        HWND window = probe::findMainWindow(milliseconds(timeout));
        if (window == nullptr) {
            return 1;
        }
        std::printf("%llx\n", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(window)));
        return 0;
    }

    HWND window = probe::findMainWindow();
    if (window == nullptr) {
        std::fwprintf(stderr, L"tessun_window_probe: no window of class TessunMain\n");
        return 1;
    }
    if (command == L"visible") {
        const bool visible = probe::isVisible(window);
        std::printf("%s\n", visible ? "visible" : "hidden");
        return visible ? 0 : 3;
    }
    if (command == L"wait-visible") {
        long long timeout = 5000;
        if (argc < 3 || !number(argv[2], a) || (argc > 3 && !number(argv[3], timeout))) {
            return usage();
        }
        return probe::waitVisible(window, a != 0, milliseconds(timeout)) ? 0 : 3;
    }
    if (command == L"rect") {
        const auto rect = probe::clientRectOnScreen(window);
        if (!rect) {
            return 1;
        }
        std::printf("%d %d %d %d\n", rect->x, rect->y, rect->width, rect->height);
        return 0;
    }
    if (command == L"click") {
        long long hold = 150;
        if (argc < 4 || !number(argv[2], a) || !number(argv[3], b) || (argc > 4 && !number(argv[4], hold))) {
            return usage();
        }
        return probe::click(window, static_cast<int>(a), static_cast<int>(b), milliseconds(hold)) ? 0 : 1;
    }
    if (command == L"tap") {
        if (argc < 4 || !number(argv[2], a) || !number(argv[3], b)) {
            return usage();
        }
        return probe::tap(window, static_cast<int>(a), static_cast<int>(b)) ? 0 : 1;
    }
    if (command == L"screenshot") {
        if (argc < 3) {
            return usage();
        }
        std::string error;
        if (!probe::screenshot(window, argv[2], &error)) {
            std::fprintf(stderr, "tessun_window_probe: %s\n", error.c_str());
            return 1;
        }
        return 0;
    }
    if (command == L"post") {
        if (argc < 3 || !number(argv[2], a) || (argc > 3 && !number(argv[3], b)) ||
            (argc > 4 && !number(argv[4], c))) {
            return usage();
        }
        return postResult(
            probe::post(window, static_cast<UINT>(a), static_cast<WPARAM>(b), static_cast<LPARAM>(c)));
    }
    if (command == L"close") {
        return postResult(probe::post(window, WM_CLOSE, 0, 0));
    }
    if (command == L"minimize") {
        return postResult(probe::post(window, WM_SYSCOMMAND, SC_MINIMIZE, 0));
    }
    if (command == L"tray-double-click") {
        return postResult(probe::post(window, kTrayCallback, probe::kTrayIconId, WM_LBUTTONDBLCLK));
    }
    if (command == L"tray-right-click") {
        return postResult(probe::post(window, kTrayCallback, probe::kTrayIconId, WM_RBUTTONUP));
    }
    if (command == L"show") {
        return postResult(probe::post(window, WM_COMMAND, kTrayShow, 0));
    }
    if (command == L"exit") {
        return postResult(probe::post(window, WM_COMMAND, kTrayExit, 0));
    }
    if (command == L"stop") {
        return postResult(probe::post(window, kStopRequest, 0, 0));
    }
    if (command == L"tray-exists") {
        return probe::trayIconExists(window) ? 0 : 3;
    }
    if (command == L"tray-delete") {
        return probe::deleteTrayIcon(window) ? 0 : 1;
    }
    if (command == L"taskbar-created") {
        return postResult(probe::post(window, probe::taskbarCreatedMessage(), 0, 0));
    }
    return usage();
}
