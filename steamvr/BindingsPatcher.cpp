// Shared pieces of the bindings patcher: message sink, SteamVR configuration
// directory lookup, atomic JSON writing and the ownership markers.

#include "steamvr/BindingsPatcher.h"

#include <cstdarg>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>

#include "steamvr/BindingsPatcherInternal.h"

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

namespace {

// Walks a JSON text without building anything and notes whether it nests
// deeper than the limit; stops at the first level too deep.
class NestingScan final : public nlohmann::json_sax<json> {
public:
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return enter(); }
    bool key(string_t&) override { return true; }
    bool end_object() override { return leave(); }
    bool start_array(std::size_t) override { return enter(); }
    bool end_array() override { return leave(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false; // the real parse reports it
    }

    bool tooDeep = false;

private:
    bool enter() {
        if (++depth_ > kMaxBindingsNesting) {
            tooDeep = true;
            return false;
        }
        return true;
    }
    bool leave() {
        --depth_;
        return true;
    }

    std::size_t depth_ = 0;
};

} // namespace

json parseJson(const std::string& text, JsonSyntax syntax) {
    // Writing a document back recurses once per level and its indentation
    // grows with the depth: a deeply nested file is refused before it is built.
    NestingScan scan;
    json::sax_parse(text, &scan, json::input_format_t::json, syntax == JsonSyntax::WholeText);
    if (scan.tooDeep)
        throw std::runtime_error("nested deeper than " + std::to_string(kMaxBindingsNesting) + " levels");
    if (syntax == JsonSyntax::WholeText)
        return json::parse(text);
    std::istringstream stream(text);
    json document;
    stream >> document;
    return document;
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
    const std::optional<std::wstring> localAppData = readLocalAppData();
    if (!localAppData) {
        patchLog(sink, "Tessun[patch]: LOCALAPPDATA not set or too long; cannot resolve SteamVR path\n");
        return {};
    }

    const fs::path pathsFile = fs::path(*localAppData) / "openvr" / "openvrpaths.vrpath";
    if (!pathExists(pathsFile)) {
        patchLog(sink, "Tessun[patch]: openvrpaths.vrpath not found at %s\n",
                 common::pathToUtf8(pathsFile).c_str());
        return {};
    }

    try {
        const json document = parseJson(readFileOrThrow(pathsFile), JsonSyntax::FirstValue);
        if (document.is_object()) {
            const auto runtimes = document.find("runtime");
            if (runtimes != document.end() && runtimes->is_array() && !runtimes->empty()) {
                const std::string runtime = runtimes->at(0).get<std::string>();
                const fs::path runtimeDir = fs::u8path(runtime);
                // A relative entry would make every later step work under the
                // current directory instead of SteamVR's folder.
                if (!runtimeDir.is_absolute()) {
                    patchLog(
                        sink,
                        "Tessun[patch]: openvrpaths.vrpath runtime entry is not an absolute path: \"%s\"\n",
                        runtime.c_str());
                    return {};
                }
                return runtimeDir / "resources" / "config";
            }
        }
        patchLog(sink, "Tessun[patch]: openvrpaths.vrpath has no runtime entries\n");
        return {};
    } catch (const std::exception& e) {
        patchLog(sink, "Tessun[patch]: failed to parse openvrpaths.vrpath: %s\n", e.what());
        return {};
    }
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
