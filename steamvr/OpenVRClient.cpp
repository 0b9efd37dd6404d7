// The OpenVR client: finds SteamVR's client library as OpenVR's own loader
// does, loads it for a connection and calls the runtime's interfaces through
// their function tables (OpenVRAbi.h).

#include "steamvr/VRRuntime.h"

#include "common/SystemError.h"
#include "common/TextEncoding.h"
#include "steamvr/VRPathRegistry.h"

#include <windows.h>

#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <utility>

namespace tessun::vrruntime {
namespace {

namespace fs = std::filesystem;
namespace abi = steamvr::openvr;

bool isDirectory(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error) && !error;
}

// Owner of a loaded library: freed when reset or destroyed.
class LoadedLibrary {
public:
    LoadedLibrary() = default;
    explicit LoadedLibrary(HMODULE module) : module_(module) {}
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;
    LoadedLibrary(LoadedLibrary&& other) noexcept : module_(std::exchange(other.module_, nullptr)) {}
    LoadedLibrary& operator=(LoadedLibrary&& other) noexcept {
        if (this != &other) {
            reset();
            module_ = std::exchange(other.module_, nullptr);
        }
        return *this;
    }
    ~LoadedLibrary() { reset(); }

    void reset() {
        if (module_ != nullptr) {
            FreeLibrary(module_);
            module_ = nullptr;
        }
    }
    HMODULE get() const { return module_; }

private:
    HMODULE module_ = nullptr;
};

// SteamVR's client library, loaded, with its IVRClientCore_003.
struct ClientCore {
    LoadedLibrary library;
    void* core = nullptr;
};

// The runtime folder named by the path registry; PathRegistryNotFound or
// InstallationNotFound (with `detail`) when there is none.
InitError findRuntimeFolder(fs::path& runtime, std::string& detail) {
    const steamvr::VRPathRegistry registry = steamvr::readVRPathRegistry();
    if (registry.status != steamvr::VRPathRegistry::Status::Found) {
        detail = steamvr::describeVRPathRegistry(registry);
        return InitError::PathRegistryNotFound;
    }
    if (!isDirectory(registry.runtime)) {
        detail = "the SteamVR folder " + common::pathToUtf8(registry.runtime) + " named by " +
                 common::pathToUtf8(registry.file) + " does not exist";
        return InitError::InstallationNotFound;
    }
    runtime = registry.runtime;
    return InitError::None;
}

// OpenVR's loader: the runtime folder, its bin folder, the client library in
// it, the library's factory and the client core interface.
InitError loadClientCore(ClientCore& loaded, std::string& detail) {
    fs::path runtime;
    const InitError found = findRuntimeFolder(runtime, detail);
    if (found != InitError::None) {
        return found;
    }
    const fs::path bin = runtime / "bin";
    if (!isDirectory(bin)) {
        detail = "the SteamVR folder " + common::pathToUtf8(runtime) + " has no bin folder";
        return InitError::InstallationCorrupt;
    }
    const fs::path library = bin / abi::kClientLibraryName;
    // The library's own folder is searched for what it needs. A library that
    // cannot be loaded fails the call; the system shows no dialog about it.
    DWORD previousMode = 0;
    const BOOL modeSet = SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previousMode);
    HMODULE module = LoadLibraryExW(library.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    const DWORD loadError = GetLastError();
    if (modeSet) {
        SetThreadErrorMode(previousMode, nullptr);
    }
    if (module == nullptr) {
        detail = common::pathToUtf8(library) + " could not be loaded: " + common::systemErrorText(loadError);
        return InitError::VRClientDLLNotFound;
    }
    LoadedLibrary owner(module);
    const auto factory = reinterpret_cast<abi::ClientCoreFactory>(
        reinterpret_cast<void*>(GetProcAddress(module, abi::kFactoryExport)));
    if (factory == nullptr) {
        detail = common::pathToUtf8(library) + " does not export " + abi::kFactoryExport;
        return InitError::FactoryNotFound;
    }
    int returnCode = 0;
    void* core = factory(abi::kClientCoreVersion, &returnCode);
    if (core == nullptr) {
        detail = common::pathToUtf8(library) + " does not serve " + abi::kClientCoreVersion +
                 " (its answer " + std::to_string(returnCode) + ")";
        return InitError::InterfaceNotFound;
    }
    loaded.library = std::move(owner);
    loaded.core = core;
    return InitError::None;
}

class OpenVRClient final : public ISystem, public IApplications {
public:
    // Never destroyed: objects with static storage (the application object)
    // may still end their connection during static destruction.
    static OpenVRClient& instance() {
        static auto* client = new OpenVRClient;
        return *client;
    }

    bool runtimeInstalled(std::string* reason) {
        std::shared_lock<std::shared_mutex> lock(mutex_);
        if (connected_) {
            return true;
        }
        fs::path runtime;
        std::string detail;
        if (findRuntimeFolder(runtime, detail) != InitError::None) {
            if (reason != nullptr) {
                *reason = detail;
            }
            return false;
        }
        return true;
    }

    bool hmdPresent() {
        {
            std::shared_lock<std::shared_mutex> lock(mutex_);
            if (connected_) {
                return abi::callSlot<bool>(client_.core, abi::client_core::kBIsHmdPresent);
            }
        }
        std::unique_lock<std::shared_mutex> lock(mutex_);
        if (connected_) {
            return abi::callSlot<bool>(client_.core, abi::client_core::kBIsHmdPresent);
        }
        ClientCore probe;
        std::string detail;
        if (loadClientCore(probe, detail) != InitError::None) {
            return false;
        }
        return abi::callSlot<bool>(probe.core, abi::client_core::kBIsHmdPresent);
    }

    ISystem* init(ApplicationType type, InitError& error, std::string* detail) {
        std::unique_lock<std::shared_mutex> lock(mutex_);
        if (connected_) {
            error = InitError::None;
            return this;
        }
        ClientCore loaded;
        std::string found;
        error = loadClientCore(loaded, found);
        if (error != InitError::None) {
            if (detail != nullptr) {
                *detail = found;
            }
            return nullptr;
        }
        // A refused Init frees the library without Cleanup.
        error = static_cast<InitError>(abi::callSlot<std::int32_t>(loaded.core, abi::client_core::kInit,
                                                                   static_cast<std::int32_t>(type),
                                                                   static_cast<const char*>(nullptr)));
        if (error != InitError::None) {
            return nullptr;
        }
        void* system = nullptr;
        if (abi::callSlot<std::int32_t>(loaded.core, abi::client_core::kIsInterfaceVersionValid,
                                        abi::kSystemVersion) == 0) {
            std::int32_t interfaceError = 0;
            system = abi::callSlot<void*>(loaded.core, abi::client_core::kGetGenericInterface,
                                          abi::kSystemVersion, &interfaceError);
        }
        if (system == nullptr) {
            abi::callSlot<void>(loaded.core, abi::client_core::kCleanup);
            error = InitError::InterfaceNotFound;
            if (detail != nullptr) {
                *detail = std::string("SteamVR does not serve ") + abi::kSystemVersion;
            }
            return nullptr;
        }
        client_ = std::move(loaded);
        system_ = system;
        connected_ = true;
        return this;
    }

    void shutdown() {
        std::unique_lock<std::shared_mutex> lock(mutex_);
        if (!connected_) {
            return;
        }
        abi::callSlot<void>(client_.core, abi::client_core::kCleanup);
        connected_ = false;
        system_ = nullptr;
        client_.core = nullptr;
        client_.library.reset();
    }

    std::string describe(InitError error) {
        std::shared_lock<std::shared_mutex> lock(mutex_);
        if (connected_) {
            const char* text =
                abi::callSlot<const char*>(client_.core, abi::client_core::kGetEnglishStringForHmdError,
                                           static_cast<std::int32_t>(error));
            if (text != nullptr && *text != '\0') {
                return text;
            }
        }
        return ownInitErrorDescription(error);
    }

    IApplications* applications() {
        std::shared_lock<std::shared_mutex> lock(mutex_);
        return connected_ ? this : nullptr;
    }

    // --- ISystem ---

    bool pollNextEvent(EventRecord* record, std::uint32_t recordSize) override {
        std::shared_lock<std::shared_mutex> lock(mutex_);
        if (!connected_ || record == nullptr) {
            return false;
        }
        return abi::callSlot<bool>(system_, abi::vr_system::kPollNextEvent, record, recordSize);
    }

    void acknowledgeQuitExiting() override {
        std::shared_lock<std::shared_mutex> lock(mutex_);
        if (connected_) {
            abi::callSlot<void>(system_, abi::vr_system::kAcknowledgeQuitExiting);
        }
    }

    // --- IApplications ---

    ApplicationError addApplicationManifest(const char* utf8Path, bool temporary) override {
        return callApplications(abi::vr_applications::kAddApplicationManifest, app_error::IPCFailed, utf8Path,
                                temporary);
    }

    bool isApplicationInstalled(const char* appKey) override {
        return callApplications(abi::vr_applications::kIsApplicationInstalled, false, appKey);
    }

    ApplicationError setApplicationAutoLaunch(const char* appKey, bool autoLaunch) override {
        return callApplications(abi::vr_applications::kSetApplicationAutoLaunch, app_error::IPCFailed, appKey,
                                autoLaunch);
    }

    ApplicationError removeApplicationManifest(const char* utf8Path) override {
        return callApplications(abi::vr_applications::kRemoveApplicationManifest, app_error::IPCFailed,
                                utf8Path);
    }

    std::string getApplicationsErrorNameFromEnum(ApplicationError error) override {
        std::shared_lock<std::shared_mutex> lock(mutex_);
        void* apps = applicationsLocked();
        if (apps != nullptr) {
            const char* name = abi::callSlot<const char*>(
                apps, abi::vr_applications::kGetApplicationsErrorNameFromEnum, error);
            if (name != nullptr && *name != '\0') {
                return name; // copied while the library is sure to be loaded
            }
        }
        return vrApplicationErrorName(error);
    }

private:
    OpenVRClient() = default;

    // Calls `slot` of the current IVRApplications_007; `unavailable` when
    // there is none.
    template <typename Result, typename... Args>
    Result callApplications(std::size_t slot, Result unavailable, Args... args) {
        std::shared_lock<std::shared_mutex> lock(mutex_);
        void* apps = applicationsLocked();
        return apps == nullptr ? unavailable : abi::callSlot<Result>(apps, slot, args...);
    }

    // The current IVRApplications_007, or null without a connection or when
    // SteamVR does not serve it. Called with `mutex_` held (shared or not).
    void* applicationsLocked() {
        if (!connected_) {
            return nullptr;
        }
        std::int32_t interfaceError = 0;
        return abi::callSlot<void*>(client_.core, abi::client_core::kGetGenericInterface,
                                    abi::kApplicationsVersion, &interfaceError);
    }

    // Held around every call into the client library: shared by calls through
    // its interfaces, which SteamVR's library lets several threads make at
    // once (the main loop's event poll never waits for a registration under
    // way), and alone by what loads or frees the library, which so waits
    // until no other thread is inside it.
    std::shared_mutex mutex_;
    ClientCore client_;
    void* system_ = nullptr;
    bool connected_ = false;
};

} // namespace

std::string initErrorDescription(InitError error) {
    return OpenVRClient::instance().describe(error);
}

bool isRuntimeInstalled(std::string* reason) {
    return OpenVRClient::instance().runtimeInstalled(reason);
}

bool isHmdPresent() {
    return OpenVRClient::instance().hmdPresent();
}

ISystem* init(ApplicationType type, InitError& error, std::string* detail) {
    return OpenVRClient::instance().init(type, error, detail);
}

void shutdown() {
    OpenVRClient::instance().shutdown();
}

IApplications* applications() {
    return OpenVRClient::instance().applications();
}

} // namespace tessun::vrruntime
