// Helpers of the audio tests: the client side of the test rig (a private PulseAudio server reached over its
// command-line protocol on loopback).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tessun::test {

// What the test command exports once the rig is up.
struct RigConfig {
    std::string sink;      // null sink name
    std::wstring mic;      // description of the mono source: its endpoint name
    std::uint16_t cliPort; // PulseAudio command line on 127.0.0.1
};

// Empty when the rig's variables are not set (the tests then skip).
std::optional<RigConfig> rigFromEnvironment();

// One connection to the server's command-line protocol.
class PulseCli {
public:
    explicit PulseCli(std::uint16_t port);
    ~PulseCli();
    PulseCli(const PulseCli&) = delete;
    PulseCli& operator=(const PulseCli&) = delete;

    bool connected() const;
    // Runs one command; its output, or empty on a broken connection.
    std::string command(const std::string& line);
    // Loads a mono source remapped from the sink's monitor; its module index,
    // or -1.
    int loadRemappedSource(const std::string& sink, const std::string& sourceName,
                           const std::string& description);
    bool unloadModule(int index);
    // Plays a WAV file (a host path) into the sink and returns once it has
    // been played out (false on failure or after `timeoutMs`).
    bool playFile(const std::string& hostPath, const std::string& sink, unsigned timeoutMs);

private:
    std::uintptr_t socketHandle_;
    bool ready_ = false;
};

// The host (Unix) path of a Windows path under Wine; empty when there is none.
std::string hostPathOf(const std::wstring& windowsPath);

// Writes 16-bit PCM, interleaved.
bool writeWav(const std::wstring& path, const std::vector<std::int16_t>& samples, std::uint16_t channels,
              std::uint32_t sampleRate);

// Writes `mono` (samples in [-1, 1], clipped) to both channels of a 16-bit
// WAV file `file` at `sampleRate`, plays it into `sink` through `cli` and
// returns once it has been played out. False, with `error` set, when it could
// not be played.
bool playMono(PulseCli& cli, const std::string& sink, const std::vector<float>& mono,
              std::uint32_t sampleRate, const std::wstring& file, std::string* error = nullptr);

std::wstring widen(const std::string& ascii);

} // namespace tessun::test
