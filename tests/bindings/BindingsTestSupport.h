#pragma once

// Fixture pieces for the bindings patcher tests: temporary folders, byte-exact
// file access, a message recorder and a fake SteamVR installation.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "steamvr/BindingsPatcher.h"
#include "tests/support/SteamVRStandIn.h"
#include "tests/support/TempDir.h"

namespace tessun::test {

namespace fs = std::filesystem;

// Every file below `root` whose name ends in ".tessun_tmp".
std::vector<fs::path> tempLeftovers(const fs::path& root);

// Names and sizes/contents of every regular file below `root`, for
// "nothing changed" checks.
std::vector<std::pair<std::string, std::string>> snapshotFiles(const fs::path& root);

// Collects the patcher's messages.
class MessageLog {
public:
    steamvr::PatchLogSink sink();
    const std::vector<std::string>& messages() const { return messages_; }
    // True when one message equals `text` exactly.
    bool has(const std::string& text) const;
    // True when one message starts with `prefix`.
    bool hasPrefix(const std::string& prefix) const;
    std::string joined() const;
    void clear() { messages_.clear(); }

private:
    std::vector<std::string> messages_;
};

// SteamVR's generic bindings file as SteamVR ships it: CRLF line ends,
// unsorted keys, a float, non-ASCII text, an unrelated action set and its own
// "/actions/system" binding.
extern const char* const kGenericOriginal;

// The documents the patcher writes for "lighthouse_hmd", byte for byte.
extern const char* const kExpectedHmdBindings;
extern const char* const kExpectedHmdProfile;

// A temporary LOCALAPPDATA with openvr\openvrpaths.vrpath pointing at a
// SteamVR runtime folder (with a non-ASCII name) that holds resources\config
// with the generic bindings file.
class SteamVRInstall {
public:
    SteamVRInstall();

    const fs::path& root() const { return temp_.path(); }
    const fs::path& localAppData() const { return localAppData_; }
    const fs::path& runtimeDir() const { return runtimeDir_; }
    const fs::path& configDir() const { return configDir_; }
    fs::path genericFile() const;
    fs::path backupFile() const;
    fs::path hmdBindingsFile() const;
    fs::path hmdProfileFile() const;

    // Rewrites openvrpaths.vrpath with the given text.
    void writePathsFile(const std::string& text) const;

private:
    TempDir temp_;
    fs::path localAppData_;
    fs::path runtimeDir_;
    fs::path configDir_;
    std::optional<ScopedLocalAppData> env_;
};

// A JSON string literal (quotes included) of a UTF-8 path.
std::string jsonQuoted(const fs::path& path);

} // namespace tessun::test
