#include "steamvr/VRPathRegistry.h"

#include "common/TextEncoding.h"
#include "steamvr/BindingsPatcherInternal.h"

#include <exception>

namespace tessun::steamvr {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace bindings_detail;

VRPathRegistry readVRPathRegistry() {
    VRPathRegistry result;
    const std::optional<std::wstring> localAppData = readLocalAppData();
    if (!localAppData) {
        result.status = VRPathRegistry::Status::NoLocalAppData;
        return result;
    }
    try {
        result.file = fs::path(*localAppData) / "openvr" / "openvrpaths.vrpath";
        if (!pathExists(result.file)) {
            result.status = VRPathRegistry::Status::FileMissing;
            return result;
        }
        // SteamVR writes the file with tabs and CRLF line ends; only the
        // first complete JSON value counts.
        const json document = parseJson(readFileOrThrow(result.file), JsonSyntax::FirstValue);
        const auto runtimes = document.is_object() ? document.find("runtime") : document.end();
        if (!document.is_object() || runtimes == document.end() || !runtimes->is_array() ||
            runtimes->empty()) {
            result.status = VRPathRegistry::Status::NoRuntimeEntries;
            return result;
        }
        const std::string entry = runtimes->at(0).get<std::string>();
        const fs::path runtime = fs::u8path(entry);
        // A relative entry would make every later step work under the current
        // folder instead of SteamVR's (and load a client library from there).
        if (!runtime.is_absolute()) {
            result.status = VRPathRegistry::Status::RuntimeNotAbsolute;
            result.entry = entry;
            return result;
        }
        result.status = VRPathRegistry::Status::Found;
        result.runtime = runtime;
        return result;
    } catch (const std::exception& e) {
        result.status = VRPathRegistry::Status::Unreadable;
        result.error = e.what();
        return result;
    }
}

std::string describeVRPathRegistry(const VRPathRegistry& registry) {
    const std::string file = common::pathToUtf8(registry.file);
    switch (registry.status) {
    case VRPathRegistry::Status::Found:
        return "openvrpaths.vrpath names the runtime folder " + common::pathToUtf8(registry.runtime);
    case VRPathRegistry::Status::NoLocalAppData:
        return "LOCALAPPDATA not set or too long; cannot find openvrpaths.vrpath";
    case VRPathRegistry::Status::FileMissing:
        return "openvrpaths.vrpath not found at " + file;
    case VRPathRegistry::Status::Unreadable:
        return "cannot read " + file + ": " + common::escapeUnprintable(registry.error);
    case VRPathRegistry::Status::NoRuntimeEntries:
        return file + " has no runtime entries";
    case VRPathRegistry::Status::RuntimeNotAbsolute:
        return file + " runtime entry is not an absolute path: \"" +
               common::escapeUnprintable(registry.entry) + "\"";
    }
    return "openvrpaths.vrpath: unknown outcome";
}

} // namespace tessun::steamvr
