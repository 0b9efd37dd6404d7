// A stand-in for SteamVR's client library, vrclient_x64.dll, written from
// OpenVR's public headers: it exports VRClientCoreFactory and serves
// IVRClientCore_003, IVRSystem_022 and IVRApplications_007 with their
// function tables laid out as SteamVR's are. Placed in <runtime>\bin of a
// runtime folder that openvrpaths.vrpath names, it is found and loaded
// exactly as SteamVR's own library is. What it does and what it records is in
// files of that runtime folder (StandInFiles.h).
//
// Each interface is a class whose virtual methods are declared in the order
// of the header's methods, so that the n-th virtual method is the n-th slot
// of the table a caller indexes. Methods the program has no business calling
// are declared too, in their places, and record the call as a fault.

#include "sim/vrclient/StandInFiles.h"
#include "steamvr/OpenVRAbi.h"
#include "steamvr/VRRuntime.h"

#include <nlohmann/json.hpp>

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <set>
#include <string>
#include <vector>

namespace tessun::sim::vrclient {
namespace {

namespace abi = steamvr::openvr;
using nlohmann::json;

constexpr std::int32_t kInitNone = 0;
constexpr std::int32_t kInitInterfaceNotFound = 105;
constexpr std::int32_t kInitNotInitialized = 109;
constexpr std::int32_t kInitIpcFailed = 305;
constexpr std::int32_t kAppNone = 0;
constexpr std::int32_t kAppNoManifest = 101;
constexpr std::int32_t kAppUnknownApplication = 104;
constexpr std::int32_t kAppIpcFailed = 105;
constexpr std::int32_t kAppInvalidManifest = 107;

// ---------------------------------------------------------------- files

std::wstring gRuntimeFolder; // the folder whose bin\ holds this library, with a trailing backslash

std::wstring fileInRuntime(const wchar_t* name) {
    return gRuntimeFolder + name;
}

std::wstring widen(const std::string& utf8) {
    if (utf8.empty()) {
        return {};
    }
    const int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(std::max(size, 0)), L'\0');
    if (size > 0) {
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), size);
    }
    return wide;
}

bool readWhole(const std::wstring& path, std::string& content) {
    HANDLE file =
        CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    content.clear();
    char buffer[16384];
    DWORD read = 0;
    bool ok = true;
    while ((ok = ReadFile(file, buffer, sizeof buffer, &read, nullptr) != FALSE) && read > 0) {
        content.append(buffer, read);
    }
    CloseHandle(file);
    return ok;
}

void writeWhole(const std::wstring& path, const std::string& content) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return;
    }
    DWORD written = 0;
    WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
    CloseHandle(file);
}

// Appends one line to the call log. Only kernel32 calls: also used while the
// library is being loaded and freed.
void record(const std::string& call) {
    if (gRuntimeFolder.empty()) {
        return;
    }
    const std::string line = std::to_string(GetCurrentProcessId()) + "\t" + call + "\n";
    HANDLE file = CreateFileW(fileInRuntime(kCallLogFile).c_str(), FILE_APPEND_DATA,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return;
    }
    DWORD written = 0;
    WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(file);
}

std::string text(const char* value) {
    return value == nullptr ? std::string("null") : std::string(value);
}

std::string text(bool value) {
    return value ? "true" : "false";
}

std::string applicationType(std::int32_t type) {
    switch (type) {
    case abi::kApplicationBackground:
        return "Background";
    case abi::kApplicationUtility:
        return "Utility";
    default:
        return std::to_string(type);
    }
}

// The settings file as it is now; defaults when there is none. Empty, with
// `error` set, when it cannot be used.
std::optional<StandInSettings> currentSettings(std::string& error) {
    std::string content;
    if (!readWhole(fileInRuntime(kSettingsFile), content)) {
        return StandInSettings{};
    }
    auto settings = parseSettings(content, error);
    if (!settings) {
        record("settings unusable: " + error);
    }
    return settings;
}

StandInSettings settingsOrDefaults() {
    std::string error;
    return currentSettings(error).value_or(StandInSettings{});
}

// A call configured to take a while: sleeps, then records its return.
class CallDuration {
public:
    explicit CallDuration(const char* method) : method_(method) {
        const auto settings = settingsOrDefaults();
        const auto delay = settings.callDelaysMs.find(method);
        delayMs_ = delay == settings.callDelaysMs.end() ? 0 : delay->second;
        if (delayMs_ > 0) {
            Sleep(static_cast<DWORD>(delayMs_));
        }
    }
    ~CallDuration() {
        if (delayMs_ > 0) {
            record(std::string(method_) + " returned");
        }
    }
    CallDuration(const CallDuration&) = delete;
    CallDuration& operator=(const CallDuration&) = delete;

private:
    const char* method_;
    int delayMs_ = 0;
};

// ---------------------------------------------------------------- registrations

// The registered applications, shared by every process through the
// registrations file; each change is a read, modify and write under a
// machine-wide lock.
class Registrations {
public:
    Registrations() : mutex_(CreateMutexW(nullptr, FALSE, L"Local\\TessunStandInRegistrations")) {
        if (mutex_ != nullptr) {
            WaitForSingleObject(mutex_, 10000);
        }
        std::string content;
        if (readWhole(fileInRuntime(kRegistrationsFile), content)) {
            document_ = json::parse(content, nullptr, false);
        }
        if (!document_.is_object()) {
            document_ = json::object();
        }
        for (const char* member : {"manifests", "pending"}) {
            if (!document_[member].is_object()) {
                document_[member] = json::object();
            }
        }
        for (const char* member : {"installed", "autoLaunch"}) {
            if (!document_[member].is_array()) {
                document_[member] = json::array();
            }
        }
    }
    ~Registrations() {
        if (changed_) {
            writeWhole(fileInRuntime(kRegistrationsFile), document_.dump(2));
        }
        if (mutex_ != nullptr) {
            ReleaseMutex(mutex_);
            CloseHandle(mutex_);
        }
    }
    Registrations(const Registrations&) = delete;
    Registrations& operator=(const Registrations&) = delete;

    json& document() {
        changed_ = true;
        return document_;
    }
    const json& view() const { return document_; }

    static bool listed(const json& array, const std::string& key) {
        return std::find(array.begin(), array.end(), key) != array.end();
    }
    static void remove(json& array, const std::string& key) {
        array.erase(std::remove(array.begin(), array.end(), key), array.end());
    }

private:
    HANDLE mutex_;
    json document_;
    bool changed_ = false;
};

// The application keys a manifest declares.
std::int32_t manifestKeys(const std::string& utf8Path, std::vector<std::string>& keys) {
    std::string content;
    if (utf8Path.empty() || !readWhole(widen(utf8Path), content)) {
        return kAppNoManifest;
    }
    const json manifest = json::parse(content, nullptr, false);
    if (!manifest.is_object() || !manifest.contains("applications") || !manifest["applications"].is_array()) {
        return kAppInvalidManifest;
    }
    for (const auto& application : manifest["applications"]) {
        if (!application.is_object() || !application.contains("app_key") ||
            !application["app_key"].is_string() || application["app_key"].get<std::string>().empty()) {
            return kAppInvalidManifest;
        }
        keys.push_back(application["app_key"].get<std::string>());
    }
    return keys.empty() ? kAppInvalidManifest : kAppNone;
}

// ---------------------------------------------------------------- the connection

struct PendingEvent {
    std::uint32_t type;
    ULONGLONG due;
};

// What one load of the library holds: whether Init succeeded, and the events
// waiting for PollNextEvent. Guarded by gStateLock.
SRWLOCK gStateLock = SRWLOCK_INIT;
bool gInitialized = false;
std::vector<PendingEvent> gEvents;

class StateLock {
public:
    StateLock() { AcquireSRWLockExclusive(&gStateLock); }
    ~StateLock() { ReleaseSRWLockExclusive(&gStateLock); }
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;
};

bool initialized() {
    StateLock lock;
    return gInitialized;
}

// Moves the event types a test queued in the events file to the pending events.
void takeQueuedEvents() {
    const std::wstring queue = fileInRuntime(kEventsFile);
    if (GetFileAttributesW(queue.c_str()) == INVALID_FILE_ATTRIBUTES) {
        return;
    }
    const std::wstring taken = queue + L"." + std::to_wstring(GetCurrentProcessId()) + L".taken";
    if (!MoveFileExW(queue.c_str(), taken.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        return; // being written: taken at a later poll
    }
    std::string content;
    readWhole(taken, content);
    DeleteFileW(taken.c_str());
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t end = content.find('\n', start);
        if (end == std::string::npos) {
            end = content.size();
        }
        const std::string line = content.substr(start, end - start);
        start = end + 1;
        try {
            if (!line.empty() && line != "\r") {
                gEvents.push_back(
                    PendingEvent{static_cast<std::uint32_t>(std::stoul(line)), GetTickCount64()});
            }
        } catch (const std::exception&) {
            record("events file: not an event type: " + line);
        }
    }
}

// ---------------------------------------------------------------- the interfaces

// The error a registry call answers before it does anything: IPCFailed
// without a connection, or the error the settings give it.
std::int32_t refusal(std::int32_t configuredError) {
    return !initialized() ? kAppIpcFailed : configuredError;
}

std::uintptr_t unserved(const char* interfaceName, int slot, const char* method) {
    record(std::string(interfaceName) + " slot " + std::to_string(slot) + " " + method + ": not served");
    return 0;
}

#define TESSUN_UNSERVED(interface, slot, method)                                                             \
    virtual std::uintptr_t method() {                                                                        \
        return unserved(interface, slot, #method);                                                           \
    }

// IVRSystem_022, 46 slots.
class StandInSystem {
public:
    TESSUN_UNSERVED("IVRSystem_022", 0, GetRecommendedRenderTargetSize)
    TESSUN_UNSERVED("IVRSystem_022", 1, GetProjectionMatrix)
    TESSUN_UNSERVED("IVRSystem_022", 2, GetProjectionRaw)
    TESSUN_UNSERVED("IVRSystem_022", 3, ComputeDistortion)
    TESSUN_UNSERVED("IVRSystem_022", 4, GetEyeToHeadTransform)
    TESSUN_UNSERVED("IVRSystem_022", 5, GetTimeSinceLastVsync)
    TESSUN_UNSERVED("IVRSystem_022", 6, GetD3D9AdapterIndex)
    TESSUN_UNSERVED("IVRSystem_022", 7, GetDXGIOutputInfo)
    TESSUN_UNSERVED("IVRSystem_022", 8, GetOutputDevice)
    TESSUN_UNSERVED("IVRSystem_022", 9, IsDisplayOnDesktop)
    TESSUN_UNSERVED("IVRSystem_022", 10, SetDisplayVisibility)
    TESSUN_UNSERVED("IVRSystem_022", 11, GetDeviceToAbsoluteTrackingPose)
    TESSUN_UNSERVED("IVRSystem_022", 12, GetSeatedZeroPoseToStandingAbsoluteTrackingPose)
    TESSUN_UNSERVED("IVRSystem_022", 13, GetRawZeroPoseToStandingAbsoluteTrackingPose)
    TESSUN_UNSERVED("IVRSystem_022", 14, GetSortedTrackedDeviceIndicesOfClass)
    TESSUN_UNSERVED("IVRSystem_022", 15, GetTrackedDeviceActivityLevel)
    TESSUN_UNSERVED("IVRSystem_022", 16, ApplyTransform)
    TESSUN_UNSERVED("IVRSystem_022", 17, GetTrackedDeviceIndexForControllerRole)
    TESSUN_UNSERVED("IVRSystem_022", 18, GetControllerRoleForTrackedDeviceIndex)
    TESSUN_UNSERVED("IVRSystem_022", 19, GetTrackedDeviceClass)
    TESSUN_UNSERVED("IVRSystem_022", 20, IsTrackedDeviceConnected)
    TESSUN_UNSERVED("IVRSystem_022", 21, GetBoolTrackedDeviceProperty)
    TESSUN_UNSERVED("IVRSystem_022", 22, GetFloatTrackedDeviceProperty)
    TESSUN_UNSERVED("IVRSystem_022", 23, GetInt32TrackedDeviceProperty)
    TESSUN_UNSERVED("IVRSystem_022", 24, GetUint64TrackedDeviceProperty)
    TESSUN_UNSERVED("IVRSystem_022", 25, GetMatrix34TrackedDeviceProperty)
    TESSUN_UNSERVED("IVRSystem_022", 26, GetArrayTrackedDeviceProperty)
    TESSUN_UNSERVED("IVRSystem_022", 27, GetStringTrackedDeviceProperty)
    TESSUN_UNSERVED("IVRSystem_022", 28, GetPropErrorNameFromEnum)

    // 29: bool PollNextEvent(VREvent_t* pEvent, uint32_t uncbVREvent)
    virtual bool PollNextEvent(abi::EventRecord* event, std::uint32_t size) {
        if (size != sizeof(abi::EventRecord) || event == nullptr) {
            record("PollNextEvent(" + std::to_string(size) + " bytes): the wrong size for VREvent_t");
            return false;
        }
        StateLock lock;
        if (!gInitialized) {
            return false;
        }
        takeQueuedEvents();
        const ULONGLONG now = GetTickCount64();
        const auto due = std::find_if(gEvents.begin(), gEvents.end(),
                                      [now](const PendingEvent& pending) { return pending.due <= now; });
        if (due == gEvents.end()) {
            return false; // polled every pass of a main loop: only deliveries are recorded
        }
        *event = abi::EventRecord{};
        event->eventType = due->type;
        record("PollNextEvent(" + std::to_string(due->type) + ")");
        gEvents.erase(due);
        return true;
    }

    TESSUN_UNSERVED("IVRSystem_022", 30, PollNextEventWithPose)
    TESSUN_UNSERVED("IVRSystem_022", 31, GetEventTypeNameFromEnum)
    TESSUN_UNSERVED("IVRSystem_022", 32, GetHiddenAreaMesh)
    TESSUN_UNSERVED("IVRSystem_022", 33, GetControllerState)
    TESSUN_UNSERVED("IVRSystem_022", 34, GetControllerStateWithPose)
    TESSUN_UNSERVED("IVRSystem_022", 35, TriggerHapticPulse)
    TESSUN_UNSERVED("IVRSystem_022", 36, GetButtonIdNameFromEnum)
    TESSUN_UNSERVED("IVRSystem_022", 37, GetControllerAxisTypeNameFromEnum)
    TESSUN_UNSERVED("IVRSystem_022", 38, IsInputAvailable)
    TESSUN_UNSERVED("IVRSystem_022", 39, IsSteamVRDrawingControllers)
    TESSUN_UNSERVED("IVRSystem_022", 40, ShouldApplicationPause)
    TESSUN_UNSERVED("IVRSystem_022", 41, ShouldApplicationReduceRenderingWork)
    TESSUN_UNSERVED("IVRSystem_022", 42, PerformFirmwareUpdate)

    // 43: void AcknowledgeQuit_Exiting()
    virtual void AcknowledgeQuit_Exiting() {
        record("AcknowledgeQuit_Exiting()");
        CallDuration duration("AcknowledgeQuit_Exiting");
    }

    TESSUN_UNSERVED("IVRSystem_022", 44, GetAppContainerFilePaths)
    TESSUN_UNSERVED("IVRSystem_022", 45, GetRuntimeVersion)
};

// IVRApplications_007, 30 slots.
class StandInApplications {
public:
    // 0: EVRApplicationError AddApplicationManifest(const char* pchApplicationManifestFullPath, bool
    // bTemporary)
    virtual std::int32_t AddApplicationManifest(const char* path, bool temporary) {
        record("AddApplicationManifest(" + text(path) + ", " + text(temporary) + ")");
        CallDuration duration("AddApplicationManifest");
        if (const std::int32_t refused = refusal(settingsOrDefaults().addError); refused != kAppNone) {
            return refused;
        }
        std::vector<std::string> keys;
        const std::int32_t error = manifestKeys(path == nullptr ? std::string() : std::string(path), keys);
        if (error != kAppNone) {
            return error;
        }
        Registrations registrations;
        json& document = registrations.document();
        for (const auto& key : keys) {
            if (!Registrations::listed(document["installed"], key) && !document["pending"].contains(key)) {
                document["pending"][key] = 0;
            }
        }
        document["manifests"][path] = keys;
        return kAppNone;
    }

    // 1: EVRApplicationError RemoveApplicationManifest(const char* pchApplicationManifestFullPath)
    virtual std::int32_t RemoveApplicationManifest(const char* path) {
        record("RemoveApplicationManifest(" + text(path) + ")");
        CallDuration duration("RemoveApplicationManifest");
        if (const std::int32_t refused = refusal(settingsOrDefaults().removeError); refused != kAppNone) {
            return refused;
        }
        Registrations registrations;
        json& document = registrations.document();
        // Known by the path it was added under, or by its content.
        std::vector<std::string> keys;
        const std::string key = text(path);
        if (path != nullptr && document["manifests"].contains(key)) {
            keys = document["manifests"][key].get<std::vector<std::string>>();
            document["manifests"].erase(key);
        } else if (manifestKeys(path == nullptr ? std::string() : key, keys) != kAppNone) {
            return kAppNoManifest;
        }
        for (const auto& appKey : keys) {
            Registrations::remove(document["installed"], appKey);
            Registrations::remove(document["autoLaunch"], appKey);
            document["pending"].erase(appKey);
        }
        return kAppNone;
    }

    // 2: bool IsApplicationInstalled(const char* pchAppKey)
    virtual bool IsApplicationInstalled(const char* appKey) {
        record("IsApplicationInstalled(" + text(appKey) + ")");
        CallDuration duration("IsApplicationInstalled");
        const StandInSettings settings = settingsOrDefaults();
        if (!initialized() || appKey == nullptr) {
            return false;
        }
        Registrations registrations;
        if (Registrations::listed(registrations.view()["installed"], appKey)) {
            return true;
        }
        if (!registrations.view()["pending"].contains(appKey)) {
            return false;
        }
        json& document = registrations.document();
        const int checks = document["pending"][appKey].get<int>() + 1;
        if (settings.installAfterChecks > 0 && checks >= settings.installAfterChecks) {
            document["pending"].erase(appKey);
            document["installed"].push_back(appKey);
            return true;
        }
        document["pending"][appKey] = checks;
        return false;
    }

    TESSUN_UNSERVED("IVRApplications_007", 3, GetApplicationCount)
    TESSUN_UNSERVED("IVRApplications_007", 4, GetApplicationKeyByIndex)
    TESSUN_UNSERVED("IVRApplications_007", 5, GetApplicationKeyByProcessId)
    TESSUN_UNSERVED("IVRApplications_007", 6, LaunchApplication)
    TESSUN_UNSERVED("IVRApplications_007", 7, LaunchTemplateApplication)
    TESSUN_UNSERVED("IVRApplications_007", 8, LaunchApplicationFromMimeType)
    TESSUN_UNSERVED("IVRApplications_007", 9, LaunchDashboardOverlay)
    TESSUN_UNSERVED("IVRApplications_007", 10, CancelApplicationLaunch)
    TESSUN_UNSERVED("IVRApplications_007", 11, IdentifyApplication)
    TESSUN_UNSERVED("IVRApplications_007", 12, GetApplicationProcessId)

    // 13: const char* GetApplicationsErrorNameFromEnum(EVRApplicationError error)
    virtual const char* GetApplicationsErrorNameFromEnum(std::int32_t error) {
        record("GetApplicationsErrorNameFromEnum(" + std::to_string(error) + ")");
        return vrruntime::vrApplicationErrorName(error);
    }

    TESSUN_UNSERVED("IVRApplications_007", 14, GetApplicationPropertyString)
    TESSUN_UNSERVED("IVRApplications_007", 15, GetApplicationPropertyBool)
    TESSUN_UNSERVED("IVRApplications_007", 16, GetApplicationPropertyUint64)

    // 17: EVRApplicationError SetApplicationAutoLaunch(const char* pchAppKey, bool bAutoLaunch)
    virtual std::int32_t SetApplicationAutoLaunch(const char* appKey, bool autoLaunch) {
        record("SetApplicationAutoLaunch(" + text(appKey) + ", " + text(autoLaunch) + ")");
        CallDuration duration("SetApplicationAutoLaunch");
        if (const std::int32_t refused = refusal(settingsOrDefaults().autoLaunchError); refused != kAppNone) {
            return refused;
        }
        Registrations registrations;
        if (appKey == nullptr || !Registrations::listed(registrations.view()["installed"], appKey)) {
            return kAppUnknownApplication;
        }
        json& document = registrations.document();
        Registrations::remove(document["autoLaunch"], appKey);
        if (autoLaunch) {
            document["autoLaunch"].push_back(appKey);
        }
        return kAppNone;
    }

    TESSUN_UNSERVED("IVRApplications_007", 18, GetApplicationAutoLaunch)
    TESSUN_UNSERVED("IVRApplications_007", 19, SetDefaultApplicationForMimeType)
    TESSUN_UNSERVED("IVRApplications_007", 20, GetDefaultApplicationForMimeType)
    TESSUN_UNSERVED("IVRApplications_007", 21, GetApplicationSupportedMimeTypes)
    TESSUN_UNSERVED("IVRApplications_007", 22, GetApplicationsThatSupportMimeType)
    TESSUN_UNSERVED("IVRApplications_007", 23, GetApplicationLaunchArguments)
    TESSUN_UNSERVED("IVRApplications_007", 24, GetStartingApplication)
    TESSUN_UNSERVED("IVRApplications_007", 25, GetSceneApplicationState)
    TESSUN_UNSERVED("IVRApplications_007", 26, PerformApplicationPrelaunchCheck)
    TESSUN_UNSERVED("IVRApplications_007", 27, GetSceneApplicationStateNameFromEnum)
    TESSUN_UNSERVED("IVRApplications_007", 28, LaunchInternalProcess)
    TESSUN_UNSERVED("IVRApplications_007", 29, GetCurrentSceneProcessId)
};

StandInSystem gSystem;
StandInApplications gApplications;

bool serves(const char* version, const StandInSettings& settings) {
    const std::string name = text(version);
    return (name == abi::kSystemVersion && settings.serveSystem) ||
           (name == abi::kApplicationsVersion && settings.serveApplications);
}

// IVRClientCore_003, 7 slots.
class StandInClientCore {
public:
    // 0: EVRInitError Init(EVRApplicationType eApplicationType, const char* pStartupInfo)
    virtual std::int32_t Init(std::int32_t type, const char* startupInfo) {
        record("Init(" + applicationType(type) + ", " + text(startupInfo) + ")");
        CallDuration duration("Init");
        std::string error;
        const auto settings = currentSettings(error);
        if (!settings) {
            return kInitIpcFailed;
        }
        if (settings->initError != kInitNone) {
            return settings->initError;
        }
        StateLock lock;
        gInitialized = true;
        const ULONGLONG now = GetTickCount64();
        for (const auto& event : settings->events) {
            gEvents.push_back(PendingEvent{event.type, now + static_cast<ULONGLONG>(event.delayMs)});
        }
        return kInitNone;
    }

    // 1: void Cleanup()
    virtual void Cleanup() {
        record("Cleanup()");
        CallDuration duration("Cleanup");
        StateLock lock;
        gInitialized = false;
        gEvents.clear();
    }

    // 2: EVRInitError IsInterfaceVersionValid(const char* pchInterfaceVersion)
    virtual std::int32_t IsInterfaceVersionValid(const char* version) {
        record("IsInterfaceVersionValid(" + text(version) + ")");
        return serves(version, settingsOrDefaults()) ? kInitNone : kInitInterfaceNotFound;
    }

    // 3: void* GetGenericInterface(const char* pchNameAndVersion, EVRInitError* peError)
    virtual void* GetGenericInterface(const char* version, std::int32_t* error) {
        record("GetGenericInterface(" + text(version) + ")");
        std::int32_t answer = kInitNone;
        void* found = nullptr;
        if (!initialized()) {
            answer = kInitNotInitialized;
        } else if (!serves(version, settingsOrDefaults())) {
            answer = kInitInterfaceNotFound;
        } else if (text(version) == abi::kSystemVersion) {
            found = &gSystem;
        } else {
            found = &gApplications;
        }
        if (error != nullptr) {
            *error = answer;
        }
        return found;
    }

    // 4: bool BIsHmdPresent()
    virtual bool BIsHmdPresent() {
        record("BIsHmdPresent()");
        return settingsOrDefaults().hmdPresent;
    }

    // 5: const char* GetEnglishStringForHmdError(EVRInitError eError)
    virtual const char* GetEnglishStringForHmdError(std::int32_t error) {
        record("GetEnglishStringForHmdError(" + std::to_string(error) + ")");
        // Calls come one at a time (OpenVR's loader holds its lock around them).
        static char description[96];
        std::snprintf(description, sizeof description, "SteamVR stand-in: initialisation error %d",
                      static_cast<int>(error));
        return description;
    }

    // 6: const char* GetIDForVRInitError(EVRInitError eError)
    virtual const char* GetIDForVRInitError(std::int32_t error) {
        record("GetIDForVRInitError(" + std::to_string(error) + ")");
        static char id[48];
        std::snprintf(id, sizeof id, "VRInitError_%d", static_cast<int>(error));
        return id;
    }
};

StandInClientCore gClientCore;

} // namespace
} // namespace tessun::sim::vrclient

// void* VRClientCoreFactory(const char* pInterfaceName, int* pReturnCode)
extern "C" __declspec(dllexport) void* VRClientCoreFactory(const char* interfaceName, int* returnCode) {
    using namespace tessun::sim::vrclient;
    record("VRClientCoreFactory(" + text(interfaceName) + ")");
    const bool served =
        settingsOrDefaults().serveClientCore && text(interfaceName) == abi::kClientCoreVersion;
    if (returnCode != nullptr) {
        *returnCode = served ? kInitNone : kInitInterfaceNotFound;
    }
    return served ? &gClientCore : nullptr;
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    using namespace tessun::sim::vrclient;
    if (reason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls(instance);
        wchar_t path[MAX_PATH * 4];
        const DWORD length = GetModuleFileNameW(instance, path, MAX_PATH * 4);
        std::wstring folder(path, length < MAX_PATH * 4 ? length : 0);
        // <runtime>\bin\vrclient_x64.dll -> <runtime>\.
        for (int up = 0; up < 2 && !folder.empty(); ++up) {
            const std::size_t slash = folder.find_last_of(L"\\/");
            folder.resize(slash == std::wstring::npos ? 0 : slash);
        }
        gRuntimeFolder = folder.empty() ? std::wstring() : folder + L"\\";
        record("load");
    } else if (reason == DLL_PROCESS_DETACH) {
        record(reserved == nullptr ? "unload" : "unload at exit");
    }
    return TRUE;
}
