#include "apps/Tray.h"

#include <atomic>
#include <cwchar>

#include "apps/AppMessages.h"
#include "common/Log.h"

namespace tessun::apps {

namespace {

std::atomic<UINT> gTaskbarCreatedMessage{0};

// Copies `source` (empty for null) into `target`, cut to fit with its terminator.
template <std::size_t N>
void copyBounded(wchar_t (&target)[N], const wchar_t* source) {
    std::size_t i = 0;
    if (source != nullptr) {
        for (; i + 1 < N && source[i] != L'\0'; ++i) {
            target[i] = source[i];
        }
    }
    target[i] = L'\0';
}

bool addIcon(NOTIFYICONDATAW& record) {
    if (Shell_NotifyIconW(NIM_ADD, &record)) {
        return true;
    }
    common::logWarn(
        "Shell_NotifyIconW(NIM_ADD) failed; tray icon may be missing (GetLastError=", GetLastError(), ")");
    return false;
}

} // namespace

void addTrayIcon(NOTIFYICONDATAW& record, HWND window) {
    record = NOTIFYICONDATAW{};
    record.cbSize = sizeof(NOTIFYICONDATAW);
    record.hWnd = window;
    record.uID = 1;
    record.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    record.uCallbackMessage = WM_TRAY_CALLBACK;
    record.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
    copyBounded(record.szTip, kTrayTip);
    addIcon(record);
}

bool readdTrayIcon(NOTIFYICONDATAW& record) {
    if (record.cbSize == 0) {
        return false;
    }
    return addIcon(record);
}

UINT taskbarCreatedMessage() {
    return gTaskbarCreatedMessage.load();
}

UINT registerTaskbarCreatedMessage() {
    const UINT message = RegisterWindowMessageW(L"TaskbarCreated");
    gTaskbarCreatedMessage = message;
    return message;
}

void showTrayMenu(HWND window, const TrayMenuCalls& calls) {
    POINT cursor{};
    GetCursorPos(&cursor);
    HMENU menu = CreatePopupMenu();
    if (menu == nullptr) {
        return;
    }
    AppendMenuW(menu, MF_STRING, ID_TRAY_SHOW, L"Show");
    AppendMenuW(menu, MF_STRING, ID_TRAY_EXIT, L"Exit");
    calls.setForegroundWindow(window);
    calls.trackPopupMenu(menu, TPM_RIGHTBUTTON, cursor.x, cursor.y, 0, window, nullptr);
    // Windows ends a notification icon's menu properly only once its owner
    // gets a message after the menu's loop has returned.
    calls.postMessage(window, WM_NULL, 0, 0);
    DestroyMenu(menu);
}

bool ProductionShellNotifySeam::showBalloon(const wchar_t* title, const wchar_t* text) {
    const UINT flags = record_->uFlags;
    record_->uFlags |= NIF_INFO;
    copyBounded(record_->szInfoTitle, title);
    copyBounded(record_->szInfo, text);
    record_->dwInfoFlags = NIIF_INFO | NIIF_RESPECT_QUIET_TIME;
    const BOOL accepted = Shell_NotifyIconW(NIM_MODIFY, record_);
    record_->uFlags = flags;
    record_->szInfoTitle[0] = L'\0';
    record_->szInfo[0] = L'\0';
    return accepted == TRUE;
}

void first_launch_balloon(IShellNotifySeam& shell, core::IConfigManager* config, bool minimized,
                          FirstLaunchDriverWrite* driverWrite) {
    if (!minimized || config == nullptr) {
        return;
    }
    // A config file that could not be read may well hold the flag: no first start.
    const core::ConfigLoadOutcome loaded = config->loadOutcome();
    if (loaded == core::ConfigLoadOutcome::Unreadable || loaded == core::ConfigLoadOutcome::NotLoaded) {
        return;
    }
    core::AppConfig& cfg = config->config();
    if (cfg.shownTrayNotification) {
        return;
    }
    const bool shown = shell.showBalloon(kBalloonTitle, kBalloonText);
    cfg.shownTrayNotification = true;
    if (driverWrite != nullptr) {
        driverWrite->request();
    }
    if (shown) {
        common::logInfo("tray balloon fired (first silent launch)");
    } else {
        common::logWarn("tray balloon suppressed by Shell (Focus Assist?)");
    }
}

} // namespace tessun::apps
