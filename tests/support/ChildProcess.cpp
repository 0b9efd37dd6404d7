#include "tests/support/ChildProcess.h"

#include <algorithm>
#include <cwchar>
#include <fstream>
#include <iterator>
#include <utility>

#include <httplib.h>

#include "tests/support/Wait.h"

namespace tessun::test {

namespace {

bool sameName(const std::wstring& a, const std::wstring& b) {
    return _wcsicmp(a.c_str(), b.c_str()) == 0;
}

// This process's environment with `changes` applied, as a block for
// CreateProcessW: "name=value" strings sorted by name, each ended by a null
// character, and one more null character at the end.
std::wstring environmentBlock(const std::map<std::wstring, std::wstring>& changes) {
    std::vector<std::pair<std::wstring, std::wstring>> variables;
    if (wchar_t* strings = GetEnvironmentStringsW()) {
        for (const wchar_t* entry = strings; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
            const std::wstring text = entry;
            const auto equals = text.find(L'=', 1); // names such as "=C:" start with '='
            if (equals != std::wstring::npos) {
                variables.emplace_back(text.substr(0, equals), text.substr(equals + 1));
            }
        }
        FreeEnvironmentStringsW(strings);
    }
    for (const auto& [name, value] : changes) {
        variables.erase(
            std::remove_if(variables.begin(), variables.end(),
                           [&name](const auto& variable) { return sameName(variable.first, name); }),
            variables.end());
        if (!value.empty()) {
            variables.emplace_back(name, value);
        }
    }
    std::stable_sort(variables.begin(), variables.end(), [](const auto& a, const auto& b) {
        return _wcsicmp(a.first.c_str(), b.first.c_str()) < 0;
    });
    std::wstring block;
    for (const auto& [name, value] : variables) {
        block += name + L"=" + value;
        block.push_back(L'\0');
    }
    block.push_back(L'\0');
    return block;
}

} // namespace

std::filesystem::path programFolder() {
    wchar_t own[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, own, MAX_PATH);
    return std::filesystem::path(own).parent_path();
}

std::wstring quoted(const std::wstring& text) {
    return L"\"" + text + L"\"";
}

ChildProcess::ChildProcess(const std::filesystem::path& program, const Options& options,
                           const std::filesystem::path& outputFile)
    : outputPath_(outputFile) {
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    outputHandle_ = CreateFileW(outputFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = outputHandle_;
    startup.hStdError = outputHandle_;
    std::wstring commandLine = quoted(program.wstring());
    for (const std::wstring& argument : options.arguments) {
        if (!argument.empty()) {
            commandLine += L" " + argument;
        }
    }
    std::wstring environment = environmentBlock(options.environment);
    const std::wstring folder = options.workingFolder.wstring();
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                        environment.data(), folder.empty() ? nullptr : folder.c_str(), &startup, &info_)) {
        startError_ = GetLastError();
        info_ = PROCESS_INFORMATION{};
    }
}

ChildProcess::~ChildProcess() {
    kill();
    if (info_.hProcess != nullptr) {
        CloseHandle(info_.hThread);
        CloseHandle(info_.hProcess);
    }
    if (outputHandle_ != INVALID_HANDLE_VALUE) {
        CloseHandle(outputHandle_);
    }
}

bool ChildProcess::running() const {
    return info_.hProcess != nullptr && WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT;
}

std::optional<DWORD> ChildProcess::waitForExit(std::chrono::milliseconds limit) {
    if (info_.hProcess == nullptr ||
        WaitForSingleObject(info_.hProcess, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
        return std::nullopt;
    }
    DWORD code = 0;
    GetExitCodeProcess(info_.hProcess, &code);
    return code;
}

void ChildProcess::kill() {
    if (running()) {
        TerminateProcess(info_.hProcess, 99);
        WaitForSingleObject(info_.hProcess, 10000);
    }
}

std::string ChildProcess::output() const {
    std::ifstream in(outputPath_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

SimDriverProgram::SimDriverProgram(int port, const std::vector<std::wstring>& arguments,
                                   const std::filesystem::path& outputFile)
    : port_(port),
      process_(
          path(),
          [&] {
              ChildProcess::Options options;
              options.arguments = {L"--port", std::to_wstring(port)};
              options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
              return options;
          }(),
          outputFile) {}

SimDriverProgram::~SimDriverProgram() {
    if (process_.running()) {
        shutdown(std::chrono::seconds(10));
    }
}

std::filesystem::path SimDriverProgram::path() {
    return programFolder() / L"tessun_sim_driver.exe";
}

bool SimDriverProgram::waitUntilUp(std::chrono::milliseconds limit) const {
    return waitUntil(
               [this] {
                   if (!process_.running()) {
                       return true; // ended: it never will answer
                   }
                   httplib::Client client("127.0.0.1", port_);
                   client.set_connection_timeout(std::chrono::milliseconds(500));
                   client.set_read_timeout(std::chrono::seconds(2));
                   const auto answer = client.Get("/sim/ping");
                   return answer && answer->status == 200;
               },
               limit) &&
           process_.running();
}

std::optional<DWORD> SimDriverProgram::shutdown(std::chrono::milliseconds limit) {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(std::chrono::milliseconds(500));
    client.set_read_timeout(std::chrono::seconds(2));
    client.Post("/sim/shutdown", "{}", "application/json");
    return process_.waitForExit(limit);
}

DroppingPortsProgram::DroppingPortsProgram(int first, int last, const std::filesystem::path& outputFile)
    : process_(
          path(),
          [&] {
              ChildProcess::Options options;
              options.arguments = {std::to_wstring(first), std::to_wstring(last)};
              return options;
          }(),
          outputFile) {
    ready_ = process_.started() &&
             waitUntil(
                 [this] {
                     return !process_.running() ||
                            process_.output().find("dropping connection attempts") != std::string::npos;
                 },
                 std::chrono::seconds(20)) &&
             process_.running();
}

std::filesystem::path DroppingPortsProgram::path() {
    return programFolder() / L"tessun_dropping_ports.exe";
}

} // namespace tessun::test
