#pragma once

// The stand-in for SteamVR's client library (vrclient_x64.dll, built from
// VRClientStandIn.cpp) keeps what it is told and what it records in files of
// its runtime folder, the folder whose bin\ it is loaded from:
//
//   tessun-standin.json               what the stand-in does (StandInSettings);
//                                     read at every call, so a test may change it
//                                     while a program is connected
//   tessun-standin-calls.log          every call into the library, one line each:
//                                     "<process id>\t<call>", e.g.
//                                     "812\tInit(Background, null)"; "load" and
//                                     "unload" mark the library's loading and
//                                     freeing ("unload at exit" when the process
//                                     ended with it loaded)
//   tessun-standin-registrations.json the registered applications, kept across
//                                     processes as SteamVR keeps them
//   tessun-standin-events.txt         event types to deliver at the next poll,
//                                     one decimal number a line; taken and
//                                     removed by the stand-in
//
// A settings file that cannot be used makes every Init fail with
// VRInitError_IPC_Failed (305) and is reported in the call log.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tessun::sim::vrclient {

inline constexpr const wchar_t* kSettingsFile = L"tessun-standin.json";
inline constexpr const wchar_t* kCallLogFile = L"tessun-standin-calls.log";
inline constexpr const wchar_t* kRegistrationsFile = L"tessun-standin-registrations.json";
inline constexpr const wchar_t* kEventsFile = L"tessun-standin-events.txt";

struct ScheduledEvent {
    std::uint32_t type = 0;
    std::int64_t delayMs = 0; // after the Init that schedules it
};

struct StandInSettings {
    bool hmdPresent = true;        // BIsHmdPresent's answer
    std::int32_t initError = 0;    // Init's answer; 121: SteamVR is not running
    bool serveClientCore = true;   // false: the factory answers null
    bool serveSystem = true;       // false: IVRSystem_022 is neither valid nor served
    bool serveApplications = true; // false: IVRApplications_007 is not served
    int installAfterChecks = 1;    // an added key is listed at this IsApplicationInstalled; 0: never
    std::int32_t addError = 0;     // AddApplicationManifest's answer (0: as SteamVR would)
    std::int32_t autoLaunchError = 0;
    std::int32_t removeError = 0;
    std::vector<ScheduledEvent> events;      // scheduled at each successful Init
    std::map<std::string, int> callDelaysMs; // method name -> how long a call of it takes
};

// The settings as JSON text (every member written).
std::string settingsToJson(const StandInSettings& settings);
// Parses settings; every member is optional. Empty, with `error` set, on bad input.
std::optional<StandInSettings> parseSettings(const std::string& json, std::string& error);

} // namespace tessun::sim::vrclient
