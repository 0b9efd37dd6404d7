// The dashboard binding sets and our own headset bindings / input-profile files.

#include "steamvr/BindingsPatcher.h"

#include "steamvr/BindingsPatcherInternal.h"

#include "common/TextEncoding.h"

namespace tessun::steamvr {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace bindings_detail;

namespace {

constexpr const char* kCompositorAppKey = "openvr.component.vrcompositor";
constexpr const char* kSystemButtonPath = "/user/head/input/system";

json outputTo(const char* action) {
    return json::object({{"output", action}});
}

json systemButtonSource(const char* mode, json inputs) {
    return json::object({{"inputs", std::move(inputs)}, {"mode", mode}, {"path", kSystemButtonPath}});
}

std::string hmdBindingsFileName(const std::string& controllerType) {
    return "vrcompositor_bindings_" + controllerType + ".json";
}

// Makes sure one headset file exists with the current marker. `wroteFormat`
// is the message for a newly written file (path, controller type).
bool ensureHmdFile(const fs::path& path, const json& document, const char* wroteFormat,
                   const std::string& controllerType, const PatchLogSink& sink) {
    const std::string shown = common::pathToUtf8(path);
    if (pathExists(path)) {
        const std::optional<json> existing = tryReadJsonFile(path, JsonSyntax::FirstValue);
        if (existing && hasCurrentMarker(*existing)) {
            patchLog(sink, "Tessun[patch]: %s already current\n", shown.c_str());
            return true;
        }
        if (!existing || !hasLegacyMarker(*existing)) {
            patchLog(sink, "Tessun[patch]: %s exists and is not ours -- leaving alone\n", shown.c_str());
            return false;
        }
        // Written by the earlier patcher: replace it whole.
        if (!writeJsonAtomically(path, document, sink))
            return false;
        patchLog(sink, "Tessun[patch]: upgraded %s to current marker\n", shown.c_str());
        return true;
    }
    if (!writeJsonAtomically(path, document, sink))
        return false;
    patchLog(sink, wroteFormat, shown.c_str(), controllerType.c_str());
    return true;
}

void removeIfOurs(const fs::path& path, const PatchLogSink& sink) {
    if (!pathExists(path))
        return;
    const std::string shown = common::pathToUtf8(path);
    const std::optional<json> existing = tryReadJsonFile(path, JsonSyntax::FirstValue);
    if (!existing || !hasAnyMarker(*existing)) {
        patchLog(sink, "Tessun[unpatch]: %s is not ours -- leaving alone\n", shown.c_str());
        return;
    }
    std::string error;
    if (!removeFile(path, error)) {
        patchLog(sink, "Tessun[unpatch]: failed to remove %s: %s\n", shown.c_str(), error.c_str());
        return;
    }
    patchLog(sink, "Tessun[unpatch]: removed %s\n", shown.c_str());
}

} // namespace

json makeDashboardBindingSets() {
    json sets = json::object();
    sets["/actions/lasermouse"] = json::object({
        {"poses", json::array({json::object(
                      {{"output", "/actions/lasermouse/in/Pointer"}, {"path", "/user/head/pose/raw"}})})},
        {"sources", json::array({systemButtonSource(
                        "button", json::object({{"click", outputTo("/actions/lasermouse/in/LeftClick")}}))})},
    });
    sets["/actions/lasermouse_secondary"] = json::object({
        {"poses", json::array()},
        {"sources",
         json::array({systemButtonSource(
             "button",
             json::object({{"click", outputTo("/actions/lasermouse_secondary/in/SwitchLaserHand")}}))})},
    });
    sets["/actions/system"] = json::object({
        {"sources",
         json::array({systemButtonSource(
             "complex_button", json::object({{"double", outputTo("/actions/system/in/ToggleRoomView")},
                                             {"single", outputTo("/actions/system/in/ToggleDashboard")}}))})},
    });
    return sets;
}

json makeHmdBindingsDoc(const std::string& controllerType) {
    return json::object({
        {"action_manifest_version", 0},
        {"alias_info", json::object()},
        {"app_key", kCompositorAppKey},
        {"bindings", makeDashboardBindingSets()},
        {"category", "steamvr_input"},
        {"controller_type", controllerType},
        {"description", ""},
        {"name", "Tessun HMD dashboard bindings (" + controllerType + ")"},
        {"options", json::object()},
        {"simulated_actions", json::array()},
        {kCurrentMarker, true},
    });
}

json makeHmdInputProfileDoc(const std::string& controllerType) {
    return json::object({
        {"controller_type", controllerType},
        {"default_bindings",
         json::array({json::object(
             {{"app_key", kCompositorAppKey}, {"binding_url", hmdBindingsFileName(controllerType)}})})},
        {"input_bindingui_mode", "hmd"},
        {"input_source", json::object({
                             {"/input/system", json::object({{"order", 1}, {"type", "button"}})},
                             {"/pose/raw", json::object({{"type", "pose"}})},
                         })},
        {"jsonid", "input_profile"},
        {kCurrentMarker, true},
    });
}

fs::path hmdBindingsPath(const fs::path& configDir, const std::string& controllerType) {
    return configDir / fs::u8path(hmdBindingsFileName(controllerType));
}

fs::path hmdInputProfilePath(const fs::path& configDir, const std::string& controllerType) {
    return configDir / fs::u8path(controllerType + "_profile.json");
}

bool writeHmdBindingFiles(const fs::path& configDir, const std::string& controllerType, PatchLogSink sink) {
    // The second file is handled whatever became of the first.
    const bool bindingsOk =
        ensureHmdFile(hmdBindingsPath(configDir, controllerType), makeHmdBindingsDoc(controllerType),
                      "Tessun[patch]: wrote %s (dashboard+lasermouse for %s)\n", controllerType, sink);
    const bool profileOk =
        ensureHmdFile(hmdInputProfilePath(configDir, controllerType), makeHmdInputProfileDoc(controllerType),
                      "Tessun[patch]: wrote %s (input profile for %s)\n", controllerType, sink);
    return bindingsOk && profileOk;
}

void removeHmdBindingFiles(const fs::path& configDir, const std::string& controllerType, PatchLogSink sink) {
    removeIfOurs(hmdBindingsPath(configDir, controllerType), sink);
    removeIfOurs(hmdInputProfilePath(configDir, controllerType), sink);
}

} // namespace tessun::steamvr
