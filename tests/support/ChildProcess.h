// Programs that tests start as child processes: the program, the simulated
// driver and the test helpers built beside the test executable.
#pragma once

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tessun::test {

// The folder of the running executable: the build folder, where the program
// and the other executables are built.
std::filesystem::path programFolder();

// `text` in double quotes, as one argument of a command line.
std::wstring quoted(const std::wstring& text);

// A child process whose standard output and error go to a file. Ended (by its
// own handle) when the object goes and it still runs.
class ChildProcess {
public:
    struct Options {
        // Appended to the program's quoted path, each after a space, as given
        // (quote what needs it).
        std::vector<std::wstring> arguments;
        // Variables set in (or, with an empty value, removed from) this
        // process's environment for the child. Names match regardless of
        // letter case, as in Windows.
        std::map<std::wstring, std::wstring> environment;
        std::filesystem::path workingFolder; // empty: this process's
    };

    ChildProcess(const std::filesystem::path& program, const Options& options,
                 const std::filesystem::path& outputFile);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return info_.hProcess != nullptr; }
    // Why the process did not start (the system's error code); 0 when it did.
    DWORD startError() const { return startError_; }
    DWORD id() const { return info_.dwProcessId; }
    HANDLE handle() const { return info_.hProcess; }
    bool running() const;
    // The exit code, or empty when still running after `limit`.
    std::optional<DWORD> waitForExit(std::chrono::milliseconds limit);
    // Ends the process at once (for a test that failed half-way).
    void kill();
    // Everything the process wrote to its standard output and error so far.
    std::string output() const;

private:
    std::filesystem::path outputPath_;
    HANDLE outputHandle_ = INVALID_HANDLE_VALUE;
    PROCESS_INFORMATION info_{};
    DWORD startError_ = 0;
};

// The simulated driver program (tessun_sim_driver.exe) as a child process,
// listening on `port`, with further `arguments`.
class SimDriverProgram {
public:
    SimDriverProgram(int port, const std::vector<std::wstring>& arguments,
                     const std::filesystem::path& outputFile);
    // A driver that still runs is asked to shut down, and ended when it does not.
    ~SimDriverProgram();
    SimDriverProgram(const SimDriverProgram&) = delete;
    SimDriverProgram& operator=(const SimDriverProgram&) = delete;

    int port() const { return port_; }
    bool started() const { return process_.started(); }
    bool running() const { return process_.running(); }
    ChildProcess& process() { return process_; }
    std::string output() const { return process_.output(); }

    // Waits up to `limit` until it answers on its port; false when it does
    // not (or has ended).
    bool waitUntilUp(std::chrono::milliseconds limit) const;
    // Asks it to shut down over its test interface and waits up to `limit`;
    // its exit code, or empty when it has not ended.
    std::optional<DWORD> shutdown(std::chrono::milliseconds limit);

    // The program's path.
    static std::filesystem::path path();

private:
    int port_;
    ChildProcess process_;
};

// Ports `first` to `last` of 127.0.0.1 dropping every connection attempt, as
// Windows' ports without a listener behave toward a client
// (tessun_dropping_ports.exe, sim/ports/DroppingPorts.h), for as long as the
// object lives.
class DroppingPortsProgram {
public:
    DroppingPortsProgram(int first, int last, const std::filesystem::path& outputFile);
    DroppingPortsProgram(const DroppingPortsProgram&) = delete;
    DroppingPortsProgram& operator=(const DroppingPortsProgram&) = delete;

    // True once the ports drop connection attempts.
    bool ready() const { return ready_; }
    std::string output() const { return process_.output(); }

    // The program's path.
    static std::filesystem::path path();

private:
    ChildProcess process_;
    bool ready_ = false;
};

} // namespace tessun::test
