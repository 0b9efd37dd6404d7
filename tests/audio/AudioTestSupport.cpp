#include "tests/audio/AudioTestSupport.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace tessun::test {

// ---------------------------------------------------------------- rig

std::wstring widen(const std::string& ascii) {
    return std::wstring(ascii.begin(), ascii.end());
}

std::optional<RigConfig> rigFromEnvironment() {
    const char* sink = std::getenv("TESSUN_TEST_SINK");
    const char* mic = std::getenv("TESSUN_TEST_MIC");
    const char* port = std::getenv("TESSUN_TEST_PULSE_CLI_PORT");
    if (!sink || !*sink || !mic || !*mic || !port || !*port) {
        return std::nullopt;
    }
    const long value = std::strtol(port, nullptr, 10);
    if (value <= 0 || value > 65535) {
        return std::nullopt;
    }
    return RigConfig{sink, widen(mic), static_cast<std::uint16_t>(value)};
}

namespace {

constexpr const char* kPrompt = ">>> ";

struct WinsockSession {
    WinsockSession() {
        WSADATA data;
        ok = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~WinsockSession() {
        if (ok) {
            WSACleanup();
        }
    }
    bool ok = false;
};

WinsockSession& winsock() {
    static WinsockSession session;
    return session;
}

} // namespace

PulseCli::PulseCli(std::uint16_t port) : socketHandle_(static_cast<std::uintptr_t>(INVALID_SOCKET)) {
    if (!winsock().ok) {
        return;
    }
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        return;
    }
    socketHandle_ = static_cast<std::uintptr_t>(s);
    DWORD timeoutMs = 10000;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeoutMs), sizeof timeoutMs);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return;
    }
    ready_ = true;
    // "hello" turns on the prompt that ends every answer.
    const std::string welcome = command("hello");
    ready_ = welcome.find("PulseAudio") != std::string::npos;
}

PulseCli::~PulseCli() {
    if (static_cast<SOCKET>(socketHandle_) != INVALID_SOCKET) {
        closesocket(static_cast<SOCKET>(socketHandle_));
    }
}

bool PulseCli::connected() const {
    return ready_;
}

std::string PulseCli::command(const std::string& line) {
    if (!ready_) {
        return {};
    }
    const SOCKET s = static_cast<SOCKET>(socketHandle_);
    const std::string text = line + "\n";
    if (send(s, text.data(), static_cast<int>(text.size()), 0) != static_cast<int>(text.size())) {
        ready_ = false;
        return {};
    }
    std::string answer;
    char buffer[4096];
    while (answer.size() < std::strlen(kPrompt) ||
           answer.compare(answer.size() - std::strlen(kPrompt), std::string::npos, kPrompt) != 0) {
        const int n = recv(s, buffer, sizeof buffer, 0);
        if (n <= 0) {
            ready_ = false;
            return {};
        }
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    answer.resize(answer.size() - std::strlen(kPrompt));
    return answer;
}

int PulseCli::loadRemappedSource(const std::string& sink, const std::string& sourceName,
                                 const std::string& description) {
    const std::string failure =
        command("load-module module-remap-source source_name=" + sourceName + " master=" + sink +
                ".monitor channels=1 source_properties='device.description=\"" + description + "\"'");
    if (!ready_ || !failure.empty()) {
        return -1;
    }
    // The module's index is in the source's own listing.
    const std::string sources = command("list-sources");
    const std::size_t name = sources.find("name: <" + sourceName + ">");
    if (name == std::string::npos) {
        return -1;
    }
    const std::size_t module = sources.find("module: ", name);
    if (module == std::string::npos) {
        return -1;
    }
    return std::atoi(sources.c_str() + module + std::strlen("module: "));
}

bool PulseCli::unloadModule(int index) {
    const std::string answer = command("unload-module " + std::to_string(index));
    return ready_ && answer.empty();
}

bool PulseCli::playFile(const std::string& hostPath, const std::string& sink, unsigned timeoutMs) {
    const std::string answer = command("play-file " + hostPath + " " + sink);
    if (!ready_ || !answer.empty()) {
        return false;
    }
    const std::string marker = "media.filename = \"" + hostPath + "\"";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string inputs = command("list-sink-inputs");
        if (!ready_) {
            return false;
        }
        if (inputs.find(marker) == std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string hostPathOf(const std::wstring& windowsPath) {
    using ToUnix = char*(CDECL*)(LPCWSTR);
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    const auto toUnix = kernel ? reinterpret_cast<ToUnix>(reinterpret_cast<void*>(
                                     GetProcAddress(kernel, "wine_get_unix_file_name")))
                               : nullptr;
    if (!toUnix) {
        return {};
    }
    char* unixPath = toUnix(windowsPath.c_str());
    if (!unixPath) {
        return {};
    }
    std::string result(unixPath);
    HeapFree(GetProcessHeap(), 0, unixPath);
    return result;
}

bool writeWav(const std::wstring& path, const std::vector<std::int16_t>& samples, std::uint16_t channels,
              std::uint32_t sampleRate) {
    std::ofstream out(std::filesystem::path(path), std::ios::binary);
    const auto put32 = [&out](std::uint32_t v) {
        const char bytes[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                               static_cast<char>(v >> 24)};
        out.write(bytes, 4);
    };
    const auto put16 = [&out](std::uint16_t v) {
        const char bytes[2] = {static_cast<char>(v), static_cast<char>(v >> 8)};
        out.write(bytes, 2);
    };
    const std::uint32_t dataBytes = static_cast<std::uint32_t>(samples.size() * 2);
    out.write("RIFF", 4);
    put32(36 + dataBytes);
    out.write("WAVEfmt ", 8);
    put32(16);
    put16(1); // PCM
    put16(channels);
    put32(sampleRate);
    put32(sampleRate * channels * 2);
    put16(static_cast<std::uint16_t>(channels * 2));
    put16(16);
    out.write("data", 4);
    put32(dataBytes);
    for (const std::int16_t sample : samples) {
        put16(static_cast<std::uint16_t>(sample));
    }
    return static_cast<bool>(out);
}

bool playMono(PulseCli& cli, const std::string& sink, const std::vector<float>& mono,
              std::uint32_t sampleRate, const std::wstring& file, std::string* error) {
    const auto fail = [error](const char* why) {
        if (error != nullptr) {
            *error = why;
        }
        return false;
    };
    std::vector<std::int16_t> samples;
    samples.reserve(mono.size() * 2);
    for (const float x : mono) {
        const auto value = static_cast<std::int16_t>(std::lround(std::clamp(x, -1.0f, 1.0f) * 32767.0f));
        samples.push_back(value);
        samples.push_back(value);
    }
    if (!writeWav(file, samples, 2, sampleRate)) {
        return fail("the sound file could not be written");
    }
    const std::string hostPath = hostPathOf(file);
    if (hostPath.empty()) {
        return fail("the sound file has no host path");
    }
    const auto playing = static_cast<unsigned>(mono.size() * 1000 / sampleRate);
    if (!cli.playFile(hostPath, sink, playing + 5000)) {
        return fail("the rig did not play the sound file");
    }
    return true;
}

} // namespace tessun::test
