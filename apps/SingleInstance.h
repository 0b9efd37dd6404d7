// The single-instance guard: the named mutex, and what a second start does.
#pragma once

#include <windows.h>

#include <functional>

#include "common/win/UniqueHandle.h"

namespace tessun::apps {

inline constexpr const wchar_t* kSingleInstanceMutexName = L"TessunSingleInstance";

// What creating the named mutex gave: the handle (null on failure) and the
// thread's last error right after the call.
struct MutexCreation {
    HANDLE handle = nullptr;
    DWORD error = 0;
};

// Creates the mutex, initially owned; replaceable so that the outcomes a test
// machine cannot produce (another user's or an elevated instance's mutex) can be driven.
using MutexCreator = std::function<MutexCreation(const wchar_t* name)>;
MutexCreation createOwnedMutex(const wchar_t* name);

enum class InstanceClaim {
    First,        // this process runs the program; the mutex is held
    OtherRunning, // another instance runs: it was asked to show its window (unless minimized)
    Failed,       // the mutex could not be made (logged)
};

struct InstanceResult {
    InstanceClaim claim = InstanceClaim::Failed;
    common::UniqueHandle mutex; // held only for First
};

// The calls by which a second start shows the first instance's window
// (replaceable, so that a test can see them).
struct ShowOtherInstanceCalls {
    std::function<BOOL(DWORD processId)> allowSetForegroundWindow = AllowSetForegroundWindow;
    std::function<BOOL(HWND, UINT, WPARAM, LPARAM)> postMessage = PostMessageW;
    std::function<BOOL(HWND)> setForegroundWindow = SetForegroundWindow;
};

// Takes the single-instance mutex. When another instance holds it (or holds it
// at a privilege level this process cannot open), finds its window and, unless
// `minimized`, lets that instance's process take the foreground, posts it
// ID_TRAY_SHOW and brings it to the front.
InstanceResult claimSingleInstance(bool minimized, const MutexCreator& create = createOwnedMutex,
                                   const ShowOtherInstanceCalls& show = {});

} // namespace tessun::apps
