#pragma once

// The SteamVR runtime as the program reaches it: OpenVR's loader functions
// (VR_Init, VR_Shutdown, VR_IsRuntimeInstalled, VR_IsHmdPresent,
// VR_GetVRInitErrorAsEnglishDescription) and the two runtime interfaces the
// program calls, over SteamVR's own client library (OpenVRClient.cpp).
//
// SteamVR is found as OpenVR's loader finds it: the first "runtime" folder
// of %LOCALAPPDATA%\openvr\openvrpaths.vrpath, whose bin\vrclient_x64.dll is
// loaded for a connection and freed again when the connection ends or cannot
// be made. One lock is held around every call into the library, so a thread
// never finds it freed under it: connecting (start-up thread, reconnect
// tasks), event pumping (main thread) and registration (manifest watcher) may
// run at the same time. Calls through the runtime's interfaces share the
// lock, so the event pump does not wait for a registration under way; loading
// and freeing take it alone.

#include "steamvr/OpenVRAbi.h"

#include <cstdint>
#include <string>

namespace tessun::vrruntime {

// EVRApplicationType values the program connects as.
enum class ApplicationType : std::int32_t {
    Background = steamvr::openvr::kApplicationBackground, // needs a running SteamVR; never starts it
    Utility = steamvr::openvr::kApplicationUtility,       // short-lived tool (registration tasks)
};

// EVRInitError: OpenVR's numbers. The loader's own failures are 100 to 110;
// SteamVR's client library may answer with any other value.
enum class InitError : std::int32_t {
    None = 0,
    InstallationNotFound = 100, // the runtime folder does not exist
    InstallationCorrupt = 101,  // the runtime folder has no bin folder
    VRClientDLLNotFound = 102,  // bin\vrclient_x64.dll cannot be loaded
    FileNotFound = 103,
    FactoryNotFound = 104,   // the library does not export VRClientCoreFactory
    InterfaceNotFound = 105, // an interface the program needs is not served
    InvalidInterface = 106,
    UserConfigDirectoryInvalid = 107,
    HmdNotFound = 108,
    NotInitialized = 109,
    PathRegistryNotFound = 110,     // openvrpaths.vrpath unreadable or without a usable runtime entry
    NoServerForBackgroundApp = 121, // SteamVR is not running (a background application never starts it)
    IPC_ServerInitFailed = 300,
    IPC_ConnectFailed = 301,
    IPC_SharedStateInitFailed = 302,
    IPC_CompositorInitFailed = 303,
    IPC_MutexInitFailed = 304,
    IPC_Failed = 305,
    IPC_CompositorConnectFailed = 306,
    IPC_CompositorInvalidConnectResponse = 307,
    IPC_ConnectFailedAfterMultipleAttempts = 308,
    IPC_ConnectFailedAfterTargetExited = 309,
};

// VR_GetVRInitErrorAsEnglishDescription: while SteamVR's client library is
// loaded, its own text for `error`; otherwise ownInitErrorDescription.
std::string initErrorDescription(InitError error);
// The program's own readable text for `error`, ending in its number.
std::string ownInitErrorDescription(InitError error);

using EventRecord = steamvr::openvr::EventRecord;
constexpr std::uint32_t kEventQuit = steamvr::openvr::kEventQuit;

// The runtime's system interface (IVRSystem), valid from a successful init()
// until shutdown(). Calls made after shutdown() do nothing.
class ISystem {
public:
    // Copies the next pending event into `record` (of `recordSize` bytes) and
    // returns true; false when no event is pending.
    virtual bool pollNextEvent(EventRecord* record, std::uint32_t recordSize) = 0;
    // Tells the runtime that this application is exiting after a quit request.
    virtual void acknowledgeQuitExiting() = 0;

protected:
    ~ISystem() = default;
};

// Application error values of IVRApplications; 0 is success.
using ApplicationError = std::int32_t;
namespace app_error {
constexpr ApplicationError None = 0;
constexpr ApplicationError NoManifest = 101;
constexpr ApplicationError UnknownApplication = 104;
constexpr ApplicationError IPCFailed = 105;
constexpr ApplicationError InvalidManifest = 107;
} // namespace app_error

// The runtime's name of an application error value ("VRApplicationError_..."),
// "VRApplicationError_Unknown" for values it does not define; never null.
const char* vrApplicationErrorName(ApplicationError error);

// The runtime's application registry (IVRApplications), asked for at the
// moment of each call. Without a connection, or when SteamVR does not serve
// the interface, the calls fail with VRApplicationError_IPCFailed and no key
// is installed.
class IApplications {
public:
    // Adds the application manifest at `utf8Path` (a full Windows path).
    virtual ApplicationError addApplicationManifest(const char* utf8Path, bool temporary) = 0;
    virtual bool isApplicationInstalled(const char* appKey) = 0;
    virtual ApplicationError setApplicationAutoLaunch(const char* appKey, bool autoLaunch) = 0;
    virtual ApplicationError removeApplicationManifest(const char* utf8Path) = 0;
    // The runtime's name of an application error value, or the built-in one.
    virtual std::string getApplicationsErrorNameFromEnum(ApplicationError error) = 0;

protected:
    ~IApplications() = default;
};

// VR_IsRuntimeInstalled: true while connected; otherwise true when the path
// registry names a runtime folder that exists (nothing is loaded). When false
// and `reason` is given, it receives why, for a log line.
bool isRuntimeInstalled(std::string* reason = nullptr);
// VR_IsHmdPresent: while connected, SteamVR's answer; otherwise the client
// library is loaded, asked and freed again (no Init, no Cleanup); false when
// it cannot be loaded.
bool isHmdPresent();
// VR_Init: loads the client library and connects as `type`. On success returns
// the system interface and sets `error` to None; otherwise returns null, sets
// `error` and, when `detail` is given and the loader itself failed, what it
// found (paths and the system's reason). Nothing stays loaded after a failure.
// Already connected: returns the current connection.
ISystem* init(ApplicationType type, InitError& error, std::string* detail = nullptr);
// VR_Shutdown: Cleanup, then the library is freed; nothing when not connected.
void shutdown();
// The application registry of the current connection, or null while this
// process holds none.
IApplications* applications();

} // namespace tessun::vrruntime
