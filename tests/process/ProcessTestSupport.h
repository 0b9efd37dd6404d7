// Fixtures of the process tests: Tessun.exe and the simulated driver as child
// processes, and the program's per-user folder.
#pragma once

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

namespace tessun::test {

namespace fs = std::filesystem;

// The program's per-user folder, %APPDATA%\Tessun of the Wine prefix (the
// system's folder lookup does not follow the environment, so every test that
// starts the program shares it and holds the tessun_instance lock). Emptied
// when the fixture starts and when it ends.
class ProgramFolder {
public:
    ProgramFolder();
    ~ProgramFolder();
    ProgramFolder(const ProgramFolder&) = delete;
    ProgramFolder& operator=(const ProgramFolder&) = delete;

    const fs::path& path() const { return path_; }
    fs::path logFile() const { return path_ / L"tessun.log"; }
    std::string logText() const;
    void writeConfig(const nlohmann::json& document) const;

private:
    void empty() const;
    fs::path path_;
};

// The simulated driver program on the driver's first port (or on `port`),
// writing every request it receives to a log.
class SimDriverProcess {
public:
    explicit SimDriverProcess(const fs::path& folder, std::vector<std::wstring> extraArguments = {},
                              int port = 27015);
    SimDriverProcess(const SimDriverProcess&) = delete;
    SimDriverProcess& operator=(const SimDriverProcess&) = delete;

    // True once the driver answers.
    bool ready() const { return ready_; }
    // Every request received so far (method, path, body), oldest first.
    std::vector<nlohmann::json> requests() const;
    std::vector<nlohmann::json> requests(const std::string& method, const std::string& path) const;
    std::string output() const { return program_.output(); }

private:
    fs::path requestLog_;
    SimDriverProgram program_;
    bool ready_ = false;
};

// Tessun.exe started by a test: its output goes to a file in `folder`, it
// runs in `workingFolder` (`folder` when empty), with this process's
// environment changed by `environment`. It finds SteamVR where a test has
// installed it.
class TessunProcess {
public:
    TessunProcess(const fs::path& folder, std::vector<std::wstring> arguments,
                  std::map<std::wstring, std::wstring> environment = {}, const fs::path& workingFolder = {});

    ChildProcess& process() { return process_; }
    // The program's main window once the program has added its tray icon (it
    // is then past its start); null when that does not happen in time.
    HWND waitUntilStarted(std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Returns once the program has handled what was posted to `window` before
    // the call: three messages sent one after another. A sent message is
    // answered between two posted ones, so the last answer comes after the
    // messages that were queued before the first. False when it does not answer.
    static bool settle(HWND window);

private:
    static fs::path outputFile(const fs::path& folder);
    ChildProcess process_;
};

// Every top-level window of the program's class ("TessunMain").
std::vector<HWND> mainWindows();

// Where the tests put their screenshots: "screenshots" in the build folder.
fs::path screenshotFile(const std::string& name);

// Lines of `text` that contain `needle`.
std::vector<std::string> linesWith(const std::string& text, const std::string& needle);

} // namespace tessun::test
