#pragma once

// The VR runtime port: the small set of runtime calls that Tessun's VR input
// and manifest registrar make. Only the adapters in steamvr/ (OpenVRInput with
// its VRSystemAdapter/EventSinkAdapter, and the registrar's applications
// adapter) and the manifest command-line modes call these functions.
//
// A backend implements the free functions below; the build chooses which one
// a program links (steamvr/vr.cmake: TESSUN_VR_BACKEND). On this platform the
// backend is the simulated runtime of sim/vrruntime, which a process selects
// from outside through the environment variable TESSUN_VR_RUNTIME (see
// sim/vrruntime/SimulatedRuntime.h); without a selection, or with the "none"
// backend, no runtime is installed, which is what a machine without a VR
// runtime reports.

#include <cstdint>

namespace tessun::vrruntime {

// Kind of connection that init() opens.
enum class ApplicationType : std::int32_t {
    Background = 1, // stays in the background, needs a running runtime
    Utility = 2,    // short-lived tool (registration tasks)
};

// Result of init(); None means connected.
enum class InitError : std::int32_t {
    None = 0,
    RuntimeNotInstalled = 1,
    RuntimeNotRunning = 2,
    ConnectionRefused = 3,
    HeadsetNotFound = 4,
    Timeout = 5,
};

// English text for an init error; never null. Unknown values get a generic text.
const char* initErrorDescription(InitError error);

// One runtime event as handed out by ISystem::pollNextEvent. The first field is
// the event type; the rest is event data this program does not read.
struct EventRecord {
    std::uint32_t type = 0;
    std::uint8_t data[60] = {};
};
static_assert(sizeof(EventRecord) == 64, "event records are 64 bytes");

// Event type sent when the runtime asks its applications to quit.
constexpr std::uint32_t kEventQuit = 700;

// The runtime's system interface, valid from a successful init() until shutdown().
class ISystem {
public:
    // Copies the next pending event into `record` (of `recordSize` bytes) and
    // returns true; false when no event is pending or the record is too small.
    virtual bool pollNextEvent(EventRecord* record, std::uint32_t recordSize) = 0;
    // Tells the runtime that this application is exiting after a quit request.
    virtual void acknowledgeQuitExiting() = 0;

protected:
    ~ISystem() = default;
};

// Application error values of IApplications; 0 is success. The named values are
// the ones the backends produce; other values may come from elsewhere.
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

// The runtime's application registry, available while this process is connected.
class IApplications {
public:
    // Adds the application manifest at `utf8Path` (a full Windows path).
    virtual ApplicationError addApplicationManifest(const char* utf8Path, bool temporary) = 0;
    virtual bool isApplicationInstalled(const char* appKey) = 0;
    virtual ApplicationError setApplicationAutoLaunch(const char* appKey, bool autoLaunch) = 0;
    virtual ApplicationError removeApplicationManifest(const char* utf8Path) = 0;
    // Name of an application error value; never null.
    virtual const char* getApplicationsErrorNameFromEnum(ApplicationError error) = 0;

protected:
    ~IApplications() = default;
};

// --- implemented by the backend ---

// True when a VR runtime is installed on this machine.
bool isRuntimeInstalled();
// True when a headset is present (false when no runtime is installed).
bool isHmdPresent();
// Connects this process to the runtime. On success returns the system interface
// and sets `error` to InitError::None; otherwise returns null and sets `error`.
ISystem* init(ApplicationType type, InitError& error);
// Ends this process's connection; does nothing when not connected.
void shutdown();
// The application registry of the current connection, or null when this
// process holds no connection.
IApplications* applications();

} // namespace tessun::vrruntime
