#pragma once

// The simulated VR runtime: a backend of the VR runtime port (steamvr/VRRuntime.h),
// and its control.
//
// In-process: tests call select() with RuntimeSettings, drive events with
// queueEvent() and read every runtime call back with recordedCalls().
//
// From outside the process: set the environment variable TESSUN_VR_RUNTIME to
// the path of a JSON file (a Windows path such as "C:\\rt\\runtime.json"; under
// Wine an absolute Unix path works too while the current drive is Z:). The file
// is read on the first runtime call of the process. Every member is optional:
//
//   {
//     "installed": true,          // a runtime is installed (default true)
//     "hmdPresent": true,         // a headset is present (default true)
//     "initError": 0,             // InitError value that init() returns (0: connects)
//     "installAfterChecks": 1,    // an added manifest's keys count as installed at
//                                 // the Nth isApplicationInstalled check; 0: never
//     "installedApps": ["corvane.tessun"],  // keys installed from the start
//     "addError": 0,              // error of addApplicationManifest (0: normal behaviour)
//     "autoLaunchError": 0,       // error of setApplicationAutoLaunch
//     "removeError": 0,           // error of removeApplicationManifest
//     "events": [ { "type": 700, "delayMs": 2000 } ],
//                                 // events delivered by pollNextEvent, due delayMs
//                                 // after the process's first successful init()
//     "callLog": "C:\\rt\\calls.log"  // every recorded call is appended to this file,
//                                     // one line each, e.g. "acknowledgeQuitExiting()"
//   }
//
// Without the variable, or with an empty one, no runtime is installed. A file
// that cannot be read or that holds an unknown member or a member of the wrong
// type is reported with a warning and also means no runtime is installed.

#include "steamvr/VRRuntime.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tessun::vrruntime::sim {

// Name of the environment variable that selects a simulated runtime.
constexpr const char* kSelectionVariable = "TESSUN_VR_RUNTIME";

struct ScheduledEvent {
    std::uint32_t type = 0;
    std::int64_t delayMs = 0; // after the first successful init()
};

struct RuntimeSettings {
    bool installed = true;
    bool hmdPresent = true;
    InitError initError = InitError::None;
    int installAfterChecks = 1; // 0: an added key is never listed as installed
    std::vector<std::string> installedApps;
    ApplicationError addError = app_error::None;
    ApplicationError autoLaunchError = app_error::None;
    ApplicationError removeError = app_error::None;
    std::vector<ScheduledEvent> events;
    std::string callLogPath; // UTF-8; empty: calls are only recorded in memory
};

// One runtime call with its arguments rendered as text.
struct RecordedCall {
    std::string function;
    std::vector<std::string> args;

    // "function(arg1, arg2)"
    std::string text() const;
};

// Selects a runtime described by `settings` for this process: drops the
// connection, registered applications, pending events and the call record.
void select(const RuntimeSettings& settings);
// Changes the current settings in place, keeping the connection, registered
// applications, pending events and the call record (e.g. to clear a fault);
// does nothing while no runtime is selected.
void adjust(const std::function<void(RuntimeSettings&)>& change);
// Selects "no runtime installed" and drops all state as select() does.
void selectNone();
// Selects what TESSUN_VR_RUNTIME describes (none when unset). Returns false and
// sets `error` when the variable names a file that cannot be used.
bool selectFromEnvironment(std::string* error = nullptr);

// Parses the JSON description above; empty result with `error` set on bad input.
std::optional<RuntimeSettings> parseSettings(const std::string& json, std::string& error);

// Every runtime call since the last selection, in order. A poll is recorded
// only when it delivers an event (the main loop polls on every pass), and
// applications() only hands out the registry, which records its own calls.
std::vector<RecordedCall> recordedCalls();
void clearRecordedCalls();

// Queues an event of `type` for pollNextEvent, due at once. Due events are
// delivered in the order they were queued or scheduled.
void queueEvent(std::uint32_t type);

// Inspection of the runtime's state.
bool isConnected();
bool isApplicationListed(const std::string& appKey);
bool isAutoLaunchEnabled(const std::string& appKey);

} // namespace tessun::vrruntime::sim
