/*
 * Runs the test programs as child processes and reads back what they leave behind. ProgramFolder
 * finds the per-user folder through the shell and empties it when built and when destroyed.
 * SimDriverProcess starts the simulated driver with a request log, waits until it answers, and
 * parses that log one JSON document per line. TessunProcess starts Tessun.exe with its output in a
 * numbered file and finds its main window by class, owner and tray icon. settle() lets a test wait
 * until the program has handled earlier posted messages before it checks any window state.
 */
#include "tests/process/ProcessTestSupport.h"

#include <shlobj.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include <gtest/gtest.h>

#include "tests/process/WindowProbe.h"

namespace tessun::test {

namespace {

// Bytes are read as they are. A file that cannot be opened gives an empty string, so a log that
// was never written reads as no lines.
std::string readWhole(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

ProgramFolder::ProgramFolder() {
    wchar_t appdata[MAX_PATH] = {};
    // A failed lookup is only recorded as a test failure; construction goes on.
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, 0, appdata))) {
        ADD_FAILURE() << "no application-data folder";
    }
    path_ = fs::path(appdata) / L"Tessun";
    // The folder is emptied before the test, so the log and config.json that a test reads hold
    // only what this test's runs wrote.
    empty();
}

ProgramFolder::~ProgramFolder() {
    empty();
}

void ProgramFolder::empty() const {
    std::error_code ec;
    // The error_code overload reports a failure as a test failure instead of throwing, also from
    // the destructor. A folder that does not exist is not an error.
    fs::remove_all(path_, ec);
    EXPECT_FALSE(ec) << "cannot empty " << path_.u8string() << ": " << ec.message();
}

std::string ProgramFolder::logText() const {
    return readWhole(logFile());
}

void ProgramFolder::writeConfig(const nlohmann::json& document) const {
    // The folder is created first because the constructor removed it.
    fs::create_directories(path_);
    std::ofstream(path_ / L"config.json", std::ios::binary) << document.dump(4);
}

// requestLog_ is declared before program_, so it is set before the lambda below reads it.
// Reordering the two fields would pass an empty log path to the driver.
SimDriverProcess::SimDriverProcess(const fs::path& folder, std::vector<std::wstring> extraArguments, int port)
    : requestLog_(folder / L"driver-requests.jsonl"),
      program_(
          port,
          [&] {
              std::vector<std::wstring> arguments = {L"--request-log", quoted(requestLog_.wstring()),
                                                     L"--training-file",
                                                     quoted((folder / L"training_data.bin").wstring())};
              arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
              return arguments;
          }(),
          folder / L"driver-output.txt") {
    if (!program_.started()) {
        ADD_FAILURE() << "cannot start the simulated driver: error " << program_.process().startError();
    }
    // waitUntilUp is only tried on a started program, so ready_ stays false on a failed start
    // without waiting 20 s.
    ready_ = program_.started() && program_.waitUntilUp(std::chrono::seconds(20));
    EXPECT_TRUE(ready_) << "the simulated driver did not answer: " << program_.output();
}

// The whole log is read again on each call, so every call also sees requests that arrived since
// the last one. A line that does not parse is skipped rather than failing the call.
std::vector<nlohmann::json> SimDriverProcess::requests() const {
    std::vector<nlohmann::json> all;
    std::istringstream lines(readWhole(requestLog_));
    std::string line;
    while (std::getline(lines, line)) {
        auto parsed = nlohmann::json::parse(line, nullptr, false);
        if (!parsed.is_discarded()) {
            all.push_back(std::move(parsed));
        }
    }
    return all;
}

std::vector<nlohmann::json> SimDriverProcess::requests(const std::string& method,
                                                       const std::string& path) const {
    std::vector<nlohmann::json> matching;
    for (auto& request : requests()) {
        // The empty default makes an entry that lacks either field never match.
        if (request.value("method", "") == method && request.value("path", "") == path) {
            matching.push_back(std::move(request));
        }
    }
    return matching;
}

TessunProcess::TessunProcess(const fs::path& folder, std::vector<std::wstring> arguments,
                             std::map<std::wstring, std::wstring> environment, const fs::path& workingFolder)
    : process_(
          programFolder() / L"Tessun.exe",
          [&] {
              ChildProcess::Options options;
              options.arguments = std::move(arguments);
              options.environment = std::move(environment);
              // An empty workingFolder means the program runs in `folder`, where its output file
              // also goes.
              options.workingFolder = workingFolder.empty() ? folder : workingFolder;
              return options;
          }(),
          outputFile(folder)) {
    if (!process_.started()) {
        ADD_FAILURE() << "cannot start Tessun.exe: error " << process_.startError();
    }
}

fs::path TessunProcess::outputFile(const fs::path& folder) {
    // The counter is shared by the whole test process, so each start gets its own file even in the
    // same folder, for example tessun-0.out then tessun-1.out.
    static std::atomic<unsigned> serial{0};
    return folder / (L"tessun-" + std::to_wstring(serial++) + L".out");
}

HWND TessunProcess::waitUntilStarted(std::chrono::milliseconds limit) {
    HWND found = nullptr;
    // The wait also ends when the process has exited. A failed start then returns at once with a
    // null window instead of waiting out the limit.
    const bool started = waitUntil(
        [&] {
            for (HWND window : mainWindows()) {
                DWORD owner = 0;
                GetWindowThreadProcessId(window, &owner);
                if (owner == process_.id() && probe::trayIconExists(window)) {
                    found = window;
                    return true;
                }
            }
            return !process_.running();
        },
        limit);
    EXPECT_TRUE(started && found != nullptr) << "Tessun.exe did not start:\n" << process_.output();
    return found;
}

bool TessunProcess::settle(HWND window) {
    for (int i = 0; i < 3; ++i) {
        DWORD_PTR result = 0;
        // Each send may block for up to 20 s. A timeout or failure on any of the three returns
        // false.
        if (SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_BLOCK, 20000, &result) == 0) {
            return false;
        }
    }
    return true;
}

std::vector<HWND> mainWindows() {
    std::vector<HWND> windows;
    EnumWindows(
        [](HWND window, LPARAM found) {
            wchar_t className[64] = {};
            // The name is cut to 63 characters, so a longer class name cannot equal the program's
            // class.
            GetClassNameW(window, className, 64);
            if (std::wstring(className) == probe::kMainWindowClass) {
                reinterpret_cast<std::vector<HWND>*>(found)->push_back(window);
            }
            // TRUE keeps the enumeration going over every top-level window.
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&windows));
    return windows;
}

fs::path screenshotFile(const std::string& name) {
    // TESSUN_BUILD_DIR is used when it is set; otherwise the screenshots go next to the program.
    const char* build = std::getenv("TESSUN_BUILD_DIR");
    const fs::path folder = build != nullptr ? fs::path(build) : programFolder();
    return folder / "screenshots" / (name + ".png");
}

std::vector<std::string> linesWith(const std::string& text, const std::string& needle) {
    std::vector<std::string> found;
    std::istringstream lines(text);
    std::string line;
    // getline drops the '\n', so the lines found have no line end.
    while (std::getline(lines, line)) {
        if (line.find(needle) != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

} // namespace tessun::test
