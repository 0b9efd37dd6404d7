// Shared pieces of the bindings patcher: message sink, SteamVR configuration
// directory lookup, atomic JSON writing and the ownership markers.

#include "steamvr/BindingsPatcher.h"

#include <cstdarg>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>

#include "steamvr/BindingsPatcherInternal.h"
#include "steamvr/VRPathRegistry.h"

#include "common/JsonNesting.h"
#include "common/TextEncoding.h"

namespace tessun::steamvr {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using bindings_detail::kCurrentMarker;
using bindings_detail::kLegacyMarker;

bool hasTrueFlag(const json& document, const char* key) {
    if (!document.is_object())
        return false;
    const auto it = document.find(key);
    return it != document.end() && it->is_boolean() && it->get<bool>();
}

} // namespace

void patchLog(const PatchLogSink& sink, const char* format, ...) {
    if (!sink || format == nullptr)
        return;
    char buffer[1024];
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (length < 0)
        buffer[0] = '\0';
    try {
        sink(buffer);
    } catch (...) {
        // A failing sink must not stop a file operation half way.
    }
}

namespace bindings_detail {

std::string readFileOrThrow(const fs::path& path) {
    std::string bytes;
    std::string error;
    if (!readFileBytes(path, bytes, error))
        throw std::runtime_error("cannot read file: " + error);
    return bytes;
}

json parseJson(const std::string& text, JsonSyntax syntax) {
    if (common::jsonNestsDeeperThan(text, common::kMaxJsonNesting))
        throw std::runtime_error("nested deeper than " + std::to_string(common::kMaxJsonNesting) + " levels");
    try {
        if (syntax == JsonSyntax::WholeText)
            return json::parse(text);
        std::istringstream stream(text);
        json document;
        stream >> document;
        return document;
    } catch (const json::parse_error& e) {
        // The library quotes the bytes it last read, which may be any bytes of the file.
        throw std::runtime_error(common::escapeUnprintable(e.what()));
    }
}

std::optional<json> tryReadJsonFile(const fs::path& path, JsonSyntax syntax) {
    try {
        return parseJson(readFileOrThrow(path), syntax);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace bindings_detail

using namespace bindings_detail;

fs::path resolveSteamVRConfigDir(PatchLogSink sink) {
    const VRPathRegistry registry = readVRPathRegistry();
    switch (registry.status) {
    case VRPathRegistry::Status::Found:
        return registry.runtime / "resources" / "config";
    case VRPathRegistry::Status::NoLocalAppData:
        patchLog(sink, "Tessun[patch]: LOCALAPPDATA not set or too long; cannot resolve SteamVR path\n");
        break;
    case VRPathRegistry::Status::FileMissing:
        patchLog(sink, "Tessun[patch]: openvrpaths.vrpath not found at %s\n",
                 common::pathToUtf8(registry.file).c_str());
        break;
    case VRPathRegistry::Status::Unreadable:
        patchLog(sink, "Tessun[patch]: failed to parse openvrpaths.vrpath: %s\n", registry.error.c_str());
        break;
    case VRPathRegistry::Status::NoRuntimeEntries:
        patchLog(sink, "Tessun[patch]: openvrpaths.vrpath has no runtime entries\n");
        break;
    case VRPathRegistry::Status::RuntimeNotAbsolute:
        patchLog(sink, "Tessun[patch]: openvrpaths.vrpath runtime entry is not an absolute path: \"%s\"\n",
                 registry.entry.c_str());
        break;
    }
    return {};
}

bool writeJsonAtomically(const fs::path& target, const json& document, PatchLogSink sink) {
    std::string text;
    try {
        text = document.dump(4, ' ', false, json::error_handler_t::strict);
    } catch (const std::exception& e) {
        patchLog(sink, "Tessun[patch]: tmp write failed for %s: %s\n", common::pathToUtf8(target).c_str(),
                 e.what());
        return false;
    }

    const AtomicWriteResult result = writeThroughTempFile(target, text, ReplaceMode::ReplaceExisting);
    switch (result.failedStep) {
    case AtomicWriteResult::Step::Done:
        return true;
    case AtomicWriteResult::Step::TempWrite:
        patchLog(sink, "Tessun[patch]: tmp write failed for %s: %s\n", common::pathToUtf8(target).c_str(),
                 result.error.c_str());
        return false;
    case AtomicWriteResult::Step::Rename:
        patchLog(sink, "Tessun[patch]: rename to %s failed: %s\n", common::pathToUtf8(target).c_str(),
                 result.error.c_str());
        return false;
    }
    return false;
}

bool hasCurrentMarker(const json& document) {
    return hasTrueFlag(document, kCurrentMarker);
}

bool hasLegacyMarker(const json& document) {
    return hasTrueFlag(document, kLegacyMarker);
}

} // namespace tessun::steamvr
