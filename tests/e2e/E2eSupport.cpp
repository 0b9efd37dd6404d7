#include "tests/e2e/E2eSupport.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <httplib.h>

#include "tests/audio/AudioTestSupport.h"

namespace tessun::e2e {

using json = nlohmann::json;

std::filesystem::path buildDir() {
    wchar_t own[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, own, MAX_PATH);
    return std::filesystem::path(own).parent_path();
}

std::filesystem::path fixture(const std::string& name) {
    return buildDir() / L"fixtures" / std::filesystem::u8path(name + ".wav");
}

std::int64_t steadyMicros(Clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
}

std::wstring quoted(const std::wstring& text) {
    return L"\"" + text + L"\"";
}

// ---------------------------------------------------------------- processes

namespace {

// The current environment block with some variables added or replaced.
std::wstring environmentWith(const std::vector<std::wstring>& extra) {
    std::vector<std::wstring> entries;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        for (const wchar_t* p = block; *p; p += std::wcslen(p) + 1) {
            entries.emplace_back(p);
        }
        FreeEnvironmentStringsW(block);
    }
    for (const std::wstring& add : extra) {
        const std::wstring key = add.substr(0, add.find(L'=') + 1);
        for (auto it = entries.begin(); it != entries.end();) {
            it = _wcsnicmp(it->c_str(), key.c_str(), key.size()) == 0 ? entries.erase(it) : it + 1;
        }
        entries.push_back(add);
    }
    std::wstring block;
    for (const std::wstring& entry : entries) {
        block += entry;
        block.push_back(L'\0');
    }
    block.push_back(L'\0');
    return block;
}

} // namespace

Process::Process(const std::filesystem::path& program, const std::wstring& arguments,
                 const std::filesystem::path& outputFile, const std::vector<std::wstring>& extraEnvironment)
    : outputPath_(outputFile) {
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    output_ = CreateFileW(outputFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                          CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = output_;
    startup.hStdError = output_;
    std::wstring commandLine = quoted(program.wstring()) + L" " + arguments;
    std::wstring environment = environmentWith(extraEnvironment);
    const std::wstring folder = program.parent_path().wstring();
    started_ = CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                              environment.data(), folder.c_str(), &startup, &info_) != 0;
}

Process::~Process() {
    terminate();
    if (started_) {
        CloseHandle(info_.hThread);
        CloseHandle(info_.hProcess);
    }
    if (output_ != INVALID_HANDLE_VALUE) {
        CloseHandle(output_);
    }
}

bool Process::running() const {
    return started_ && WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT;
}

std::optional<DWORD> Process::waitForExit(milliseconds limit) {
    if (!started_ ||
        WaitForSingleObject(info_.hProcess, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
        return std::nullopt;
    }
    DWORD code = 0;
    GetExitCodeProcess(info_.hProcess, &code);
    return code;
}

void Process::terminate() {
    if (running()) {
        TerminateProcess(info_.hProcess, 99);
        WaitForSingleObject(info_.hProcess, 10000);
    }
}

std::string Process::output() const {
    std::ifstream in(outputPath_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// ---------------------------------------------------------------- driver

bool DriverControl::waitUntilUp(milliseconds limit) const {
    return waitFor([this] { return get("/sim/ping").has_value(); }, limit);
}

std::optional<json> DriverControl::get(const std::string& path) const {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(std::chrono::seconds(2));
    client.set_read_timeout(std::chrono::seconds(5));
    const auto answer = client.Get(path.c_str());
    if (!answer || answer->status != 200) {
        return std::nullopt;
    }
    json body = json::parse(answer->body, nullptr, false);
    if (body.is_discarded()) {
        return std::nullopt;
    }
    return body;
}

bool DriverControl::post(const std::string& path, const json& body) const {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(std::chrono::seconds(2));
    client.set_read_timeout(std::chrono::seconds(5));
    const auto answer = client.Post(path.c_str(), body.dump(-1, ' ', false, json::error_handler_t::replace),
                                    "application/json");
    return answer && answer->status == 200;
}

std::vector<json> DriverControl::requests() const {
    const auto answer = get("/sim/requests");
    if (!answer || !answer->contains("requests")) {
        return {};
    }
    return (*answer)["requests"].get<std::vector<json>>();
}

std::vector<std::int64_t> DriverControl::tapTimes() const {
    std::vector<std::int64_t> times;
    for (const json& request : requests()) {
        if (request.value("method", "") == "POST" && request.value("path", "") == "/button") {
            times.push_back(request.value("received_at_us", std::int64_t{0}));
        }
    }
    return times;
}

// ---------------------------------------------------------------- microphone

std::optional<Microphone> Microphone::fromEnvironment() {
    const auto rig = test::rigFromEnvironment();
    if (!rig) {
        return std::nullopt;
    }
    return Microphone(rig->sink, rig->mic, rig->cliPort);
}

std::wstring Microphone::micName() const {
    return mic_;
}

bool Microphone::play(const std::string& name, Clock::time_point* startedAt) {
    test::PulseCli cli(port_);
    if (!cli.connected()) {
        return false;
    }
    const std::string host = test::hostPathOf(fixture(name).wstring());
    if (host.empty()) {
        return false;
    }
    if (startedAt) {
        *startedAt = Clock::now();
    }
    return cli.playFile(host, sink_, 60000);
}

int Microphone::addMicrophone(const std::string& sourceName, const std::string& description) {
    test::PulseCli cli(port_);
    return cli.connected() ? cli.loadRemappedSource(sink_, sourceName, description) : -1;
}

bool Microphone::removeModule(int index) {
    test::PulseCli cli(port_);
    return cli.connected() && cli.unloadModule(index);
}

int Microphone::micModuleIndex() {
    test::PulseCli cli(port_);
    const std::string sources = cli.command("list-sources");
    const std::size_t name = sources.find("name: <tessun_test_mic>");
    if (name == std::string::npos) {
        return -1;
    }
    const std::size_t module = sources.find("module: ", name);
    return module == std::string::npos ? -1 : std::atoi(sources.c_str() + module + std::strlen("module: "));
}

bool Microphone::restoreRigMicrophone() {
    if (micModuleIndex() >= 0) {
        return true;
    }
    test::PulseCli cli(port_);
    if (!cli.connected() || cli.loadRemappedSource(sink_, "tessun_test_mic", "Tessun Test Mic") < 0) {
        return false;
    }
    return cli.command("set-default-source tessun_test_mic").empty();
}

} // namespace tessun::e2e
