#pragma once

// Manifest registrar: registers "app.vrmanifest" (in the executable's folder)
// with SteamVR, waits until the application key is listed as installed and
// switches on automatic launch; can also remove the manifest again.

#include "steamvr/VRRuntime.h"

#include <memory>
#include <string>

namespace tessun::steamvr {

enum class ManifestResult : int {
    Ok = 0,               // registered (or already installed), or removed
    RegisterFailed = 1,   // manifest path unusable, or the add call failed
    InstallTimeout = 2,   // the key was not listed as installed within 2000 ms
    AutoLaunchFailed = 3, // switching on automatic launch failed
    UnregisterFailed = 4, // manifest path unusable, or the remove call failed
    Unavailable = 5,      // every operation of the stub
};

class IManifestRegistrar {
public:
    virtual ~IManifestRegistrar() = default;
    virtual ManifestResult registerManifest() = 0;
    virtual ManifestResult unregisterManifest() = 0;
    // Ok at once when the key is already installed; otherwise registers.
    virtual ManifestResult ensureRegistered() = 0;
    virtual std::string getLastError() = 0;
};

// The runtime's application registry as the registrar uses it. Errors are the
// runtime's application error values, 0 meaning success.
class IVRApplicationsSurface {
public:
    virtual ~IVRApplicationsSurface() = default;
    virtual int addApplicationManifest(const char* utf8Path, bool temporary) = 0;
    virtual bool isApplicationInstalled(const char* appKey) = 0;
    virtual int setApplicationAutoLaunch(const char* appKey, bool autoLaunch) = 0;
    virtual int removeApplicationManifest(const char* utf8Path) = 0;
    virtual const char* getApplicationsErrorNameFromEnum(int error) = 0;
};

// Registrar for "corvane.tessun" and the manifest beside the executable, over
// the runtime's application registry; the stub (every operation Unavailable)
// when the executable's folder cannot be found. Never empty.
std::unique_ptr<IManifestRegistrar> createManifestRegistrar();

// Registrar over `surface` (not owned, must outlive the registrar).
std::unique_ptr<IManifestRegistrar> createManifestRegistrar(IVRApplicationsSurface* surface,
                                                            std::string appKey, std::wstring manifestPath);

// Full path of "app.vrmanifest" in the running executable's folder; empty on failure.
std::wstring resolveManifestPath();

// Built-in name of a runtime application error value, used when the runtime's
// own names cannot be asked for; "VRApplicationError_Unknown" for other values.
// The one table lives with the VR runtime port.
using vrruntime::vrApplicationErrorName;

} // namespace tessun::steamvr
