#include "apps/SingleInstance.h"

#include "apps/AppMessages.h"
#include "apps/Window.h"
#include "common/Log.h"

namespace tessun::apps {

MutexCreation createOwnedMutex(const wchar_t* name) {
    MutexCreation result;
    result.handle = CreateMutexW(nullptr, TRUE, name);
    result.error = GetLastError();
    return result;
}

InstanceResult claimSingleInstance(bool minimized, const MutexCreator& create,
                                   const ShowOtherInstanceCalls& show) {
    MutexCreation created = create(kSingleInstanceMutexName);
    InstanceResult result;
    result.mutex.reset(created.handle);
    // A mutex made by an elevated instance cannot be opened from a normal one:
    // that too means the program already runs.
    const bool otherRunning = (created.handle != nullptr && created.error == ERROR_ALREADY_EXISTS) ||
                              (created.handle == nullptr && created.error == ERROR_ACCESS_DENIED);
    if (otherRunning) {
        if (!minimized) {
            if (HWND window = FindWindowW(kMainWindowClass, nullptr)) {
                // The user started this process, so it may take the foreground;
                // the first instance runs in the background and would be refused
                // it when it shows its window. This process hands its right on.
                DWORD firstInstance = 0;
                if (GetWindowThreadProcessId(window, &firstInstance) != 0) {
                    show.allowSetForegroundWindow(firstInstance);
                }
                show.postMessage(window, WM_COMMAND, ID_TRAY_SHOW, 0);
                show.setForegroundWindow(window);
            }
        }
        result.mutex.reset();
        result.claim = InstanceClaim::OtherRunning;
        return result;
    }
    if (created.handle == nullptr) {
        common::logError("CreateMutexW failed: ", created.error);
        result.claim = InstanceClaim::Failed;
        return result;
    }
    result.claim = InstanceClaim::First;
    return result;
}

} // namespace tessun::apps
