#include "steamvr/ManifestRegistrar.h"

#include "common/Log.h"
#include "common/TextEncoding.h"
#include "steamvr/VRRuntime.h"

#include <windows.h>
#include <pathcch.h>

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

namespace tessun::steamvr {
namespace {

constexpr const char* kAppKey = "corvane.tessun";
constexpr int kInstallChecks = 20;
constexpr auto kInstallCheckPause = std::chrono::milliseconds(100);

// Forwards to the runtime's application registry as it is at the moment of
// each call; without one (this process holds no runtime connection) the calls
// fail with VRApplicationError_IPCFailed and no key is installed.
class VRApplicationsAdapter final : public IVRApplicationsSurface {
public:
    int addApplicationManifest(const char* utf8Path, bool temporary) override {
        vrruntime::IApplications* apps = vrruntime::applications();
        return apps ? apps->addApplicationManifest(utf8Path, temporary) : vrruntime::app_error::IPCFailed;
    }

    bool isApplicationInstalled(const char* appKey) override {
        vrruntime::IApplications* apps = vrruntime::applications();
        return apps ? apps->isApplicationInstalled(appKey) : false;
    }

    int setApplicationAutoLaunch(const char* appKey, bool autoLaunch) override {
        vrruntime::IApplications* apps = vrruntime::applications();
        return apps ? apps->setApplicationAutoLaunch(appKey, autoLaunch) : vrruntime::app_error::IPCFailed;
    }

    int removeApplicationManifest(const char* utf8Path) override {
        vrruntime::IApplications* apps = vrruntime::applications();
        return apps ? apps->removeApplicationManifest(utf8Path) : vrruntime::app_error::IPCFailed;
    }

    // The name stays valid on the calling thread until its next call here.
    const char* getApplicationsErrorNameFromEnum(int error) override {
        vrruntime::IApplications* apps = vrruntime::applications();
        if (apps == nullptr) {
            return vrApplicationErrorName(error);
        }
        thread_local std::string name;
        name = apps->getApplicationsErrorNameFromEnum(error);
        return name.c_str();
    }
};

class ManifestRegistrarImpl final : public IManifestRegistrar {
public:
    ManifestRegistrarImpl(IVRApplicationsSurface* surface, std::string appKey, std::wstring manifestPath)
        : surface_(surface), appKey_(std::move(appKey)), manifestPath_(std::move(manifestPath)) {}

    ManifestResult registerManifest() override {
        const std::string utf8Path = common::wideToUtf8(manifestPath_);
        if (utf8Path.empty()) {
            lastError_ = "manifest path empty or invalid";
            common::logError(lastError_);
            return ManifestResult::RegisterFailed;
        }
        if (utf8Path.find('/') != std::string::npos) {
            lastError_ =
                "manifest path contains forward slash; SteamVR will silently skip. Path: " + utf8Path;
            common::logError(lastError_);
            return ManifestResult::RegisterFailed;
        }

        const int addError = surface_->addApplicationManifest(utf8Path.c_str(), false);
        if (addError != 0) {
            lastError_ = std::string("AddApplicationManifest: ") + errorName(addError);
            common::logWarn(lastError_);
            return ManifestResult::RegisterFailed;
        }

        common::logInfo("polling for manifest install");
        bool listed = false;
        for (int check = 0; check < kInstallChecks; ++check) {
            if (surface_->isApplicationInstalled(appKey_.c_str())) {
                common::logInfo("manifest ready after ", (check + 1) * 100, "ms");
                listed = true;
                break;
            }
            std::this_thread::sleep_for(kInstallCheckPause);
        }
        if (!listed) {
            // The add went through; once the key shows up, ensureRegistered
            // still has to switch automatic launch on.
            autoLaunchPending_ = true;
            lastError_ = "IsApplicationInstalled timeout after 2000ms";
            common::logWarn("timeout after 2000ms");
            return ManifestResult::InstallTimeout;
        }
        return enableAutoLaunch();
    }

    ManifestResult unregisterManifest() override {
        const std::string utf8Path = common::wideToUtf8(manifestPath_);
        if (utf8Path.empty()) {
            lastError_ = "manifest path empty or invalid";
            common::logError(lastError_);
            return ManifestResult::UnregisterFailed;
        }
        const int removeError = surface_->removeApplicationManifest(utf8Path.c_str());
        if (removeError != 0) {
            lastError_ = std::string("RemoveApplicationManifest: ") + errorName(removeError);
            common::logWarn(lastError_);
            return ManifestResult::UnregisterFailed;
        }
        autoLaunchPending_ = false;
        common::logInfo("manifest removed: ", appKey_);
        lastError_.clear();
        return ManifestResult::Ok;
    }

    ManifestResult ensureRegistered() override {
        if (surface_->isApplicationInstalled(appKey_.c_str())) {
            if (!autoLaunchPending_) {
                // Registered by an earlier run: leave its settings alone.
                lastError_.clear();
                return ManifestResult::Ok;
            }
            // Our own registration stopped before automatic launch was on.
            return enableAutoLaunch();
        }
        return registerManifest();
    }

    std::string getLastError() override { return lastError_; }

private:
    ManifestResult enableAutoLaunch() {
        const int autoLaunchError = surface_->setApplicationAutoLaunch(appKey_.c_str(), true);
        if (autoLaunchError != 0) {
            autoLaunchPending_ = true;
            lastError_ = std::string("SetApplicationAutoLaunch: ") + errorName(autoLaunchError);
            common::logWarn(lastError_);
            return ManifestResult::AutoLaunchFailed;
        }
        autoLaunchPending_ = false;
        common::logInfo("manifest registered + auto-launch enabled: ", appKey_);
        lastError_.clear();
        return ManifestResult::Ok;
    }

    const char* errorName(int error) {
        const char* name = surface_->getApplicationsErrorNameFromEnum(error);
        return name ? name : vrApplicationErrorName(error);
    }

    IVRApplicationsSurface* surface_;
    std::string appKey_;
    std::wstring manifestPath_;
    std::string lastError_;
    // This registrar added the manifest but could not switch automatic launch
    // on yet (install wait timed out, or the switch itself failed).
    bool autoLaunchPending_ = false;
};

class StubManifestRegistrar final : public IManifestRegistrar {
public:
    ManifestResult registerManifest() override { return ManifestResult::Unavailable; }
    ManifestResult unregisterManifest() override { return ManifestResult::Unavailable; }
    ManifestResult ensureRegistered() override { return ManifestResult::Unavailable; }
    std::string getLastError() override { return "OpenVR not available at build time"; }
};

} // namespace

std::wstring resolveManifestPath() {
    constexpr DWORD kBufferSize = 32768;
    std::vector<wchar_t> buffer(kBufferSize, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), kBufferSize);
    if (length == 0 || length >= kBufferSize) {
        common::logError("GetModuleFileNameW failed or truncated");
        return {};
    }
    if (FAILED(PathCchRemoveFileSpec(buffer.data(), kBufferSize))) {
        common::logError("PathCchRemoveFileSpec failed");
        return {};
    }
    return std::wstring(buffer.data()) + L"\\app.vrmanifest";
}

std::unique_ptr<IManifestRegistrar> createManifestRegistrar() {
    static VRApplicationsAdapter adapter;
    std::wstring manifestPath = resolveManifestPath();
    if (manifestPath.empty()) {
        common::logError("createManifestRegistrar: manifest path resolution failed; returning stub");
        return std::make_unique<StubManifestRegistrar>();
    }
    return std::make_unique<ManifestRegistrarImpl>(&adapter, kAppKey, std::move(manifestPath));
}

std::unique_ptr<IManifestRegistrar> createManifestRegistrar(IVRApplicationsSurface* surface,
                                                            std::string appKey, std::wstring manifestPath) {
    if (surface == nullptr) {
        return std::make_unique<StubManifestRegistrar>();
    }
    return std::make_unique<ManifestRegistrarImpl>(surface, std::move(appKey), std::move(manifestPath));
}

} // namespace tessun::steamvr
