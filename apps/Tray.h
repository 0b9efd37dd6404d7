// The notification-area icon, its menu and the first-launch balloon.
#pragma once

#include <windows.h>

#include <shellapi.h>

#include <functional>

#include "apps/FirstLaunch.h"
#include "core/ConfigManager.h"

namespace tessun::apps {

inline constexpr const wchar_t* kTrayTip = L"Tessun";
inline constexpr const wchar_t* kBalloonTitle = L"Tessun";
inline constexpr const wchar_t* kBalloonText = L"Running in the system tray. Click the icon to open.";

// Fills `record` for the main window's icon and adds it. A refusal of the
// shell is logged; the record's size field stays set either way, so that
// shutdown still tries to remove it.
void addTrayIcon(NOTIFYICONDATAW& record, HWND window);

// Adds the icon described by `record` again (after the shell restarted and
// forgot it); does nothing when no icon was added. Logs a refusal. True when
// the shell took it.
bool readdTrayIcon(NOTIFYICONDATAW& record);

// The message the shell broadcasts when it (re)creates the taskbar; registered
// by registerTaskbarCreatedMessage (0 before).
UINT taskbarCreatedMessage();
UINT registerTaskbarCreatedMessage();

// The calls by which the icon's menu is opened and ended (replaceable, so that
// a test can see them).
struct TrayMenuCalls {
    std::function<BOOL(HWND)> setForegroundWindow = SetForegroundWindow;
    std::function<BOOL(HMENU, UINT, int, int, int, HWND, const RECT*)> trackPopupMenu = TrackPopupMenu;
    std::function<BOOL(HWND, UINT, WPARAM, LPARAM)> postMessage = PostMessageW;
};

// The icon's menu at the cursor: "Show" (ID_TRAY_SHOW), "Exit" (ID_TRAY_EXIT).
// The choice comes back to `window` as WM_COMMAND. The window is brought to
// the front first and gets WM_NULL right after the menu has ended, so that a
// click elsewhere closes the menu and the next right click does not flash it.
void showTrayMenu(HWND window, const TrayMenuCalls& calls = {});

// How a balloon reaches the shell.
class IShellNotifySeam {
public:
    virtual ~IShellNotifySeam() {}
    // True when the shell accepted the balloon.
    virtual bool showBalloon(const wchar_t* title, const wchar_t* text) = 0;
};

// Shows balloons on the icon of `record` (not owned). Texts longer than the
// record's fields are cut to fit.
class ProductionShellNotifySeam final : public IShellNotifySeam {
public:
    explicit ProductionShellNotifySeam(NOTIFYICONDATAW* record) : record_(record) {}
    bool showBalloon(const wchar_t* title, const wchar_t* text) override;

private:
    NOTIFYICONDATAW* record_;
};

// On the first start hidden in the tray, tells the user once where the program
// went: a balloon, then shownTrayNotification set in memory and, through
// `driverWrite` when given, asked of the driver (which keeps the settings)
// once it is connected. A first start is one whose loaded settings do not
// have the flag: a config file without it, none at all, or a corrupt one that
// was set aside for the defaults. A config file that could not be read may
// well have it, so that start is none.
void first_launch_balloon(IShellNotifySeam& shell, core::IConfigManager* config, bool minimized,
                          FirstLaunchDriverWrite* driverWrite);

} // namespace tessun::apps
