// Window messages and tray-menu commands of the main window.
#pragma once

#include <windows.h>

namespace tessun::apps {

// Callback message of the tray icon.
constexpr UINT WM_TRAY_CALLBACK = WM_USER + 1;
// Asks the main loop to stop.
constexpr UINT WM_STOP_REQUEST = WM_USER + 2;

// Tray-menu commands; ID_TRAY_SHOW is also what a second start posts.
constexpr UINT ID_TRAY_SHOW = 201;
constexpr UINT ID_TRAY_EXIT = 203;

} // namespace tessun::apps
