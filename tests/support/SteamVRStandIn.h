// SteamVR as the tests install it: the stand-in for SteamVR's client library
// (sim/vrclient) in <runtime>\bin of a runtime folder, named by
// openvrpaths.vrpath in the user's local application data, as SteamVR's own
// set-up does. The program finds and loads it as it finds SteamVR.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/vrclient/StandInFiles.h"
#include "tests/support/TempDir.h"

namespace tessun::test {

namespace fs = std::filesystem;
using sim::vrclient::StandInSettings;

// Sets LOCALAPPDATA inside this process (Wine's own environment would
// override an exported one) and puts the old value back at the end. A child
// process started meanwhile inherits it.
class ScopedLocalAppData {
public:
    explicit ScopedLocalAppData(const std::optional<std::wstring>& value);
    ~ScopedLocalAppData();
    ScopedLocalAppData(const ScopedLocalAppData&) = delete;
    ScopedLocalAppData& operator=(const ScopedLocalAppData&) = delete;

private:
    std::optional<std::wstring> previous_;
};

// A LOCALAPPDATA of this process without openvrpaths.vrpath: no SteamVR.
class NoSteamVR {
public:
    NoSteamVR();
    const fs::path& localAppData() const { return folder_.path(); }

private:
    TempDir folder_{"tessun-no-steamvr"};
    ScopedLocalAppData env_;
};

// The stand-in library as the build made it, and a library of the same name
// without the factory.
fs::path standInLibrary();
fs::path libraryWithoutFactory();

// The user's local application data folder of this Wine prefix, where
// SteamVR's set-up puts openvr\openvrpaths.vrpath.
fs::path usersLocalAppData();
// Where SteamVR's installer puts SteamVR.
fs::path defaultSteamVRFolder();

// openvrpaths.vrpath naming `runtime`, as SteamVR's set-up writes it: tabs,
// CRLF line ends, "external_drivers" null, UTF-8 paths.
std::string openVRPathsText(const fs::path& runtime);

// One call into the stand-in, from its call log.
struct StandInCall {
    unsigned long processId = 0;
    std::string text; // "Init(Background, null)", "load", ...
};

// A SteamVR installation with the stand-in as its client library.
class SteamVRStandIn {
public:
    struct Where {
        // Where openvr\openvrpaths.vrpath goes. Empty: a temporary folder,
        // this process's LOCALAPPDATA while the object lives.
        fs::path localAppData;
        // The runtime folder. Empty: a temporary folder whose name holds
        // non-ASCII letters, spaces and parentheses.
        fs::path runtime;
    };

    explicit SteamVRStandIn(const StandInSettings& settings = {}, Where where = {});
    // Removes the runtime folder and openvrpaths.vrpath it made.
    ~SteamVRStandIn();
    SteamVRStandIn(const SteamVRStandIn&) = delete;
    SteamVRStandIn& operator=(const SteamVRStandIn&) = delete;

    const fs::path& runtimeDir() const { return runtime_; }
    fs::path binDir() const { return runtime_ / L"bin"; }
    fs::path library() const { return binDir() / L"vrclient_x64.dll"; }
    const fs::path& localAppData() const { return localAppData_; }
    fs::path pathsFile() const { return localAppData_ / L"openvr" / L"openvrpaths.vrpath"; }

    const StandInSettings& settings() const { return settings_; }
    void writeSettings(const StandInSettings& settings);
    void adjust(const std::function<void(StandInSettings&)>& change);
    // Writes text that is no settings document.
    void writeSettingsText(const std::string& text);
    // Delivers an event of `type` at the next poll.
    void queueEvent(std::uint32_t type) const;

    // Every call recorded since the installation, oldest first.
    std::vector<StandInCall> calls() const;
    // The texts of the calls of this process (or of every process) since the
    // last clearCalls().
    std::vector<std::string> callTexts(bool everyProcess = false) const;
    // The texts of this process's calls since the last clearCalls() whose
    // method is `method` ("Init", "load", "PollNextEvent", ...).
    std::vector<std::string> callsOf(const std::string& method) const;
    std::size_t count(const std::string& method) const { return callsOf(method).size(); }
    // The calls so far no longer count for callTexts() and callsOf().
    void clearCalls();

    // Registrations, as SteamVR keeps them across processes.
    bool isApplicationListed(const std::string& appKey) const;
    bool isAutoLaunchEnabled(const std::string& appKey) const;
    // Keys installed by an earlier run (with automatic launch as given).
    void seedInstalled(const std::vector<std::string>& appKeys, bool autoLaunch = true);

private:
    std::optional<TempDir> temp_;
    std::optional<ScopedLocalAppData> env_;
    fs::path localAppData_;
    fs::path runtime_;
    bool madePathsFile_ = false;
    StandInSettings settings_;
    std::size_t cleared_ = 0; // calls before this one were cleared
};

} // namespace tessun::test
