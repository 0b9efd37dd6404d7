/*
 * Builds the shared fixtures for the bindings tests: a fake SteamVR layout in a temporary folder,
 * a recorder for patcher messages, and the documents the patcher is expected to write, byte for
 * byte. SteamVRInstall's constructor first creates the LocalAppData and runtime folders, then
 * writes an openvrpaths.vrpath whose first runtime entry is the fake runtime folder, then seeds
 * the generic bindings file. Only after that does it hand the fake LocalAppData folder to
 * ScopedLocalAppData. The path getters derive every file name from configDir_, so tests and
 * expected documents agree on where the patcher reads and writes. tempLeftovers and snapshotFiles
 * walk a tree to show that nothing stray or changed remains after an operation.
 */
#include "tests/bindings/BindingsTestSupport.h"

#include <windows.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

namespace tessun::test {

// Matches on the file name only, so directories whose names end in the suffix are reported too,
// since entries are not filtered by type.
std::vector<fs::path> tempLeftovers(const fs::path& root) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = entry.path().filename().u8string();
        const std::string suffix = ".tessun_tmp";
        // The size check comes first so that name.size() - suffix.size() cannot wrap around below
        // zero; with an 11-byte suffix, a 5-byte name is skipped here.
        if (name.size() >= suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            found.push_back(entry.path());
        }
    }
    return found;
}

// Pairs each regular file's path relative to root with its full bytes, then sorts by path so two
// snapshots of the same tree compare equal whatever order the directory iteration used; empty
// folders are not recorded, so they never change a snapshot.
std::vector<std::pair<std::string, std::string>> snapshotFiles(const fs::path& root) {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            files.emplace_back(fs::relative(entry.path(), root).u8string(), readBytes(entry.path()));
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

steamvr::PatchLogSink MessageLog::sink() {
    // The lambda captures this, so the sink must not be called after this MessageLog is destroyed
    // or moved; each call stores a copy of the text as one message.
    return [this](const char* text) { messages_.emplace_back(text); };
}

bool MessageLog::has(const std::string& text) const {
    return std::find(messages_.begin(), messages_.end(), text) != messages_.end();
}

bool MessageLog::hasPrefix(const std::string& prefix) const {
    // compare clamps the count to the message length, so a message shorter than the prefix
    // compares unequal instead of throwing; an empty prefix matches every message.
    return std::any_of(messages_.begin(), messages_.end(),
                       [&](const std::string& m) { return m.compare(0, prefix.size(), prefix) == 0; });
}

// Concatenates without separators; the messages checked in these tests end in a line feed, so
// assertion output still shows one message per line.
std::string MessageLog::joined() const {
    std::string all;
    for (const std::string& m : messages_)
        all += m;
    return all;
}

// Written with explicit \r\n and escaped UTF-8 bytes so the file the fixture creates is
// byte-identical to this text, which lets unpatch tests compare the restored file with it exactly.
const char* const kGenericOriginal =
    "{\r\n"
    "  \"name\": \"G\xC3\xA9n\xC3\xA9rique \xE2\x80\x93 casque\",\r\n"
    "  \"controller_type\": \"generic_hmd\",\r\n"
    "  \"app_key\": \"openvr.component.vrcompositor\",\r\n"
    "  \"description\": \"R\xC3\xA9glages par d\xC3\xA9"
    "faut \xF0\x9F\x8E\xA7\",\r\n"
    "  \"category\": \"steamvr_input\",\r\n"
    "  \"action_manifest_version\": 0,\r\n"
    "  \"alias_info\": {},\r\n"
    "  \"bindings\": {\r\n"
    "    \"/actions/system\": {\r\n"
    "      \"sources\": [\r\n"
    "        {\r\n"
    "          \"path\": \"/user/head/input/system\",\r\n"
    "          \"mode\": \"button\",\r\n"
    "          \"inputs\": { \"click\": { \"output\": \"/actions/system/in/ToggleDashboard\" } }\r\n"
    "        }\r\n"
    "      ]\r\n"
    "    },\r\n"
    "    \"/actions/main\": {\r\n"
    "      \"sources\": [\r\n"
    "        { \"path\": \"/user/head/proximity\", \"mode\": \"button\",\r\n"
    "          \"inputs\": { \"click\": { \"output\": \"/actions/main/in/Proximity\" } } }\r\n"
    "      ]\r\n"
    "    }\r\n"
    "  },\r\n"
    "  \"options\": { \"simulated_pose_latency\": 0.015, \"returnBindingsWithLeftHand\": false },\r\n"
    "  \"simulated_actions\": []\r\n"
    "}\r\n";

// Keys are sorted at every level with four-space indent and no final line feed, matching what the
// writer test pins for writeJsonAtomically, so a plain byte comparison with the patched file
// works.
const char* const kExpectedHmdBindings = R"json({
    "action_manifest_version": 0,
    "alias_info": {},
    "app_key": "openvr.component.vrcompositor",
    "bindings": {
        "/actions/lasermouse": {
            "poses": [
                {
                    "output": "/actions/lasermouse/in/Pointer",
                    "path": "/user/head/pose/raw"
                }
            ],
            "sources": [
                {
                    "inputs": {
                        "click": {
                            "output": "/actions/lasermouse/in/LeftClick"
                        }
                    },
                    "mode": "button",
                    "path": "/user/head/input/system"
                }
            ]
        },
        "/actions/lasermouse_secondary": {
            "poses": [],
            "sources": [
                {
                    "inputs": {
                        "click": {
                            "output": "/actions/lasermouse_secondary/in/SwitchLaserHand"
                        }
                    },
                    "mode": "button",
                    "path": "/user/head/input/system"
                }
            ]
        },
        "/actions/system": {
            "sources": [
                {
                    "inputs": {
                        "double": {
                            "output": "/actions/system/in/ToggleRoomView"
                        },
                        "single": {
                            "output": "/actions/system/in/ToggleDashboard"
                        }
                    },
                    "mode": "complex_button",
                    "path": "/user/head/input/system"
                }
            ]
        }
    },
    "category": "steamvr_input",
    "controller_type": "lighthouse_hmd",
    "description": "",
    "name": "Tessun HMD dashboard bindings (lighthouse_hmd)",
    "options": {},
    "simulated_actions": [],
    "tessun_patched_v2": true
})json";

// binding_url is the file name that hmdBindingsFile returns, tying this profile to the bindings
// document above.
const char* const kExpectedHmdProfile = R"json({
    "controller_type": "lighthouse_hmd",
    "default_bindings": [
        {
            "app_key": "openvr.component.vrcompositor",
            "binding_url": "vrcompositor_bindings_lighthouse_hmd.json"
        }
    ],
    "input_bindingui_mode": "hmd",
    "input_source": {
        "/input/system": {
            "order": 1,
            "type": "button"
        },
        "/pose/raw": {
            "type": "pose"
        }
    },
    "jsonid": "input_profile",
    "tessun_patched_v2": true
})json";

// Dumping through the JSON library doubles each backslash of a Windows path and keeps the UTF-8
// bytes as they are, giving text that can be spliced into a hand-written JSON document.
std::string jsonQuoted(const fs::path& path) {
    return nlohmann::json(path.u8string()).dump();
}

SteamVRInstall::SteamVRInstall() {
    localAppData_ = temp_.path() / "Local";
    // The runtime folder name holds a non-ASCII character, so conversions between the UTF-8 paths
    // file and wide Windows paths are exercised on every test that uses this fixture.
    runtimeDir_ = temp_.path() / fs::u8path("Steam Library \xC3\xBC") / "SteamVR";
    configDir_ = runtimeDir_ / "resources" / "config";
    fs::create_directories(localAppData_ / "openvr");
    fs::create_directories(configDir_);
    // The runtime array lists the fake folder first and an unrelated path second, so a patcher
    // that used any entry but the first would look in the wrong place; the other keys, one of them
    // null, must be tolerated.
    writePathsFile("{\r\n\t\"config\" : [ \"C:\\\\Program Files (x86)\\\\Steam\\\\config\" ],\r\n"
                   "\t\"external_drivers\" : null,\r\n"
                   "\t\"jsonid\" : \"vrpathreg\",\r\n"
                   "\t\"log\" : [ \"C:\\\\Program Files (x86)\\\\Steam\\\\logs\" ],\r\n"
                   "\t\"runtime\" : [ " +
                   jsonQuoted(runtimeDir_) + ", \"D:\\\\Other\\\\SteamVR\" ],\r\n\t\"version\" : 1\r\n}\r\n");
    writeBytes(genericFile(), kGenericOriginal);
    // Emplaced last, after every folder and file exists, which a plain member initialiser could
    // not do; since env_ is declared after temp_, it is destroyed before the temporary folder is
    // removed.
    env_.emplace(localAppData_.wstring());
}

fs::path SteamVRInstall::genericFile() const {
    return configDir_ / "vrcompositor_bindings_generic_hmd.json";
}
fs::path SteamVRInstall::backupFile() const {
    return configDir_ / "vrcompositor_bindings_generic_hmd.json.tessun_backup";
}
fs::path SteamVRInstall::hmdBindingsFile() const {
    return configDir_ / "vrcompositor_bindings_lighthouse_hmd.json";
}
fs::path SteamVRInstall::hmdProfileFile() const {
    return configDir_ / "lighthouse_hmd_profile.json";
}

void SteamVRInstall::writePathsFile(const std::string& text) const {
    // Overwrites the whole file, so tests can swap the paths document between cases on one install
    // without building a new one.
    writeBytes(localAppData_ / "openvr" / "openvrpaths.vrpath", text);
}

} // namespace tessun::test
