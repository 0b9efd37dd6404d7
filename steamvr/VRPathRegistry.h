#pragma once

// OpenVR's per-user path registry, %LOCALAPPDATA%\openvr\openvrpaths.vrpath:
// SteamVR's own JSON file naming the folder SteamVR is installed in. The
// bindings patcher finds SteamVR's configuration folder through it, and the
// OpenVR client finds SteamVR's client library through it.

#include <filesystem>
#include <string>

namespace tessun::steamvr {

// What the path registry says about the SteamVR runtime folder.
struct VRPathRegistry {
    enum class Status {
        Found,              // `runtime` is the first "runtime" entry, an absolute path
        NoLocalAppData,     // LOCALAPPDATA is not set, empty, or 260 characters or longer
        FileMissing,        // `file` does not exist
        Unreadable,         // `file` cannot be read, is no JSON, or its first entry is no UTF-8 string
        NoRuntimeEntries,   // the document holds no non-empty "runtime" array
        RuntimeNotAbsolute, // the first entry (`entry`) is a relative path
    };

    Status status = Status::NoLocalAppData;
    std::filesystem::path file;    // openvrpaths.vrpath; empty for NoLocalAppData
    std::filesystem::path runtime; // Found: the runtime folder (not tested for existence)
    std::string entry;             // RuntimeNotAbsolute: the entry as written (UTF-8)
    std::string error;             // Unreadable: the reason (read error, syntax or type error)
};

// Reads the path registry of the current user. Never throws.
VRPathRegistry readVRPathRegistry();

// One sentence on an outcome other than Found, for log lines (paths in UTF-8).
std::string describeVRPathRegistry(const VRPathRegistry& registry);

} // namespace tessun::steamvr
