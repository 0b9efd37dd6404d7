#pragma once

// OpenVR's binary interface as far as this program uses it: the entry point of
// SteamVR's client library, the names and versions of its interfaces, the
// places in their function tables that the program calls, and the numbers
// and records that cross it. SteamVR keeps every versioned interface's table
// unchanged across its releases, so a client written against these facts
// keeps working with later SteamVR versions.
//
// An interface is a C++ object whose first member points to its function
// table; a call passes the object as the first argument, followed by the
// method's own arguments. On Windows x64 there is one calling convention, so
// a table entry is called as a plain function taking the object first. The
// slot comments name each method as OpenVR's public headers do.

#include <cstddef>
#include <cstdint>

namespace tessun::steamvr::openvr {

// The client library in <runtime>\bin, and its one export:
//   void* VRClientCoreFactory(const char* interfaceName, int* returnCode)
inline constexpr const wchar_t* kClientLibraryName = L"vrclient_x64.dll";
inline constexpr const char* kFactoryExport = "VRClientCoreFactory";
using ClientCoreFactory = void* (*)(const char* interfaceName, int* returnCode);

// Interface versions.
inline constexpr const char* kClientCoreVersion = "IVRClientCore_003";
inline constexpr const char* kSystemVersion = "IVRSystem_022";
inline constexpr const char* kApplicationsVersion = "IVRApplications_007";

// IVRClientCore_003: 7 slots, no destructor slot.
namespace client_core {
// EVRInitError Init(EVRApplicationType eApplicationType, const char* pStartupInfo)
inline constexpr std::size_t kInit = 0;
// void Cleanup()
inline constexpr std::size_t kCleanup = 1;
// EVRInitError IsInterfaceVersionValid(const char* pchInterfaceVersion)
inline constexpr std::size_t kIsInterfaceVersionValid = 2;
// void* GetGenericInterface(const char* pchNameAndVersion, EVRInitError* peError)
inline constexpr std::size_t kGetGenericInterface = 3;
// bool BIsHmdPresent()
inline constexpr std::size_t kBIsHmdPresent = 4;
// const char* GetEnglishStringForHmdError(EVRInitError eError)
inline constexpr std::size_t kGetEnglishStringForHmdError = 5;
// const char* GetIDForVRInitError(EVRInitError eError)
inline constexpr std::size_t kGetIDForVRInitError = 6;
inline constexpr std::size_t kSlots = 7;
} // namespace client_core

// IVRSystem_022: 46 slots; the program calls two.
namespace vr_system {
// bool PollNextEvent(VREvent_t* pEvent, uint32_t uncbVREvent)
inline constexpr std::size_t kPollNextEvent = 29;
// void AcknowledgeQuit_Exiting()
inline constexpr std::size_t kAcknowledgeQuitExiting = 43;
inline constexpr std::size_t kSlots = 46;
} // namespace vr_system

// IVRApplications_007: 30 slots; the program calls five.
namespace vr_applications {
// EVRApplicationError AddApplicationManifest(const char* pchApplicationManifestFullPath, bool bTemporary)
inline constexpr std::size_t kAddApplicationManifest = 0;
// EVRApplicationError RemoveApplicationManifest(const char* pchApplicationManifestFullPath)
inline constexpr std::size_t kRemoveApplicationManifest = 1;
// bool IsApplicationInstalled(const char* pchAppKey)
inline constexpr std::size_t kIsApplicationInstalled = 2;
// const char* GetApplicationsErrorNameFromEnum(EVRApplicationError error)
inline constexpr std::size_t kGetApplicationsErrorNameFromEnum = 13;
// EVRApplicationError SetApplicationAutoLaunch(const char* pchAppKey, bool bAutoLaunch)
inline constexpr std::size_t kSetApplicationAutoLaunch = 17;
inline constexpr std::size_t kSlots = 30;
} // namespace vr_applications

// EVRApplicationType (32-bit).
inline constexpr std::int32_t kApplicationBackground = 3;
inline constexpr std::int32_t kApplicationUtility = 4;

// VREvent_t as it is on Windows (8-byte packing): the event type, the device
// index and the event's age, then the 48-byte data union at offset 16.
struct EventRecord {
    std::uint32_t eventType = 0;
    std::uint32_t trackedDeviceIndex = 0;
    float eventAgeSeconds = 0.0f;
    std::uint32_t padding = 0;
    std::uint8_t data[48] = {};
};
static_assert(sizeof(EventRecord) == 64, "VREvent_t is 64 bytes on Windows");
static_assert(offsetof(EventRecord, data) == 16, "the event data union starts at offset 16");

// EVREventType of SteamVR's request that its applications quit.
inline constexpr std::uint32_t kEventQuit = 700;

// Calls slot `slot` of the function table of `object` with `args`.
template <typename Result, typename... Args>
Result callSlot(void* object, std::size_t slot, Args... args) {
    using Function = Result (*)(void*, Args...);
    void* const* table = *static_cast<void* const* const*>(object);
    return reinterpret_cast<Function>(table[slot])(object, args...);
}

} // namespace tessun::steamvr::openvr
