#pragma once

// SteamVR compositor input bindings patcher.
//
// Puts the headset dashboard / laser-mouse bindings into SteamVR's generic
// compositor bindings file and writes a bindings file and an input profile of
// our own for one headset controller type; takes all of it back on unpatch.
// Every file we create or patch carries the top-level marker
// "tessun_patched_v2" (an earlier version wrote "tessun_patched_v1"), and every
// write goes through "<name>.tessun_tmp" followed by a one-step replacement.
//
// The functions run on the calling thread, never throw, and report what they
// do as text messages ("Tessun[patch]: ..." / "Tessun[unpatch]: ...", each
// ending in a line feed) through a PatchLogSink.

#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace tessun::steamvr {

// Receives one NUL-terminated message, valid only during the call. May be empty.
using PatchLogSink = std::function<void(const char*)>;

// Formats a message (printf style, cut to 1023 bytes) and hands it to the sink.
// Does nothing, not even the formatting, when the sink is empty.
void patchLog(const PatchLogSink& sink, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(gnu_printf, 2, 3)))
#endif
    ;

// ---- Configuration directory, atomic writes, markers -----------------------

// SteamVR's configuration directory: the first "runtime" entry of
// %LOCALAPPDATA%\openvr\openvrpaths.vrpath joined with "resources\config".
// Returns the empty path, after exactly one message, when it cannot be
// resolved. Does not test whether the directory exists.
std::filesystem::path resolveSteamVRConfigDir(PatchLogSink sink);

// Writes `document` (4-space indent, sorted keys, UTF-8, no trailing line feed)
// to `target` through `target`.tessun_tmp and a replacing rename. True when the
// target now holds the document; on failure the target is untouched, the
// temporary file removed and one message reported.
bool writeJsonAtomically(const std::filesystem::path& target, const nlohmann::json& document,
                         PatchLogSink sink);

// True when `document` is an object whose "tessun_patched_v2" is boolean true.
bool hasCurrentMarker(const nlohmann::json& document);
// True when `document` is an object whose "tessun_patched_v1" is boolean true.
bool hasLegacyMarker(const nlohmann::json& document);

// ---- Generic compositor bindings -------------------------------------------

// Name of SteamVR's generic compositor bindings file in the configuration directory.
inline constexpr const char* kGenericBindingsFileName = "vrcompositor_bindings_generic_hmd.json";
// Suffix of the one-time copy of the generic file's original content.
inline constexpr const char* kBackupSuffix = ".tessun_backup";
// Suffix of the temporary file every write goes through.
inline constexpr const char* kTempSuffix = ".tessun_tmp";
// The headset controller type the program writes its own files for.
inline constexpr const char* kHmdControllerType = "lighthouse_hmd";

// Puts the three dashboard binding sets into document["bindings"] (replacing a
// "bindings" that is not an object) and swaps the legacy marker for the
// current one. A null document becomes an object.
void addHmdDashboardBindings(nlohmann::json& document);

// Patches configDir/vrcompositor_bindings_generic_hmd.json, taking or
// refreshing the backup of an unmarked file first. True when the file now
// carries the patch (written now or found patched).
bool patchGenericHmdBindings(const std::filesystem::path& configDir, PatchLogSink sink);

// Undoes the patch of the generic file (restore from the backup, or erase
// exactly what patching added) and removes our headset files. True when
// nothing of the patch is left to undo in the generic file.
bool unpatchGenericHmdBindings(const std::filesystem::path& configDir, PatchLogSink sink);

// Resolves the directory, patches the generic file and writes the headset
// files for "lighthouse_hmd". True only when everything succeeded.
bool patchAllBindings(PatchLogSink sink);

// Resolves the directory and unpatches. True when there is nothing to work on.
bool unpatchAllBindings(PatchLogSink sink);

// ---- Headset bindings and input-profile files ------------------------------

// The three action-set entries ("/actions/lasermouse",
// "/actions/lasermouse_secondary", "/actions/system") keyed by path.
nlohmann::json makeDashboardBindingSets();

// The headset compositor bindings document for `controllerType`.
nlohmann::json makeHmdBindingsDoc(const std::string& controllerType);

// The input-profile document for `controllerType`, pointing at the bindings file.
nlohmann::json makeHmdInputProfileDoc(const std::string& controllerType);

// configDir / ("vrcompositor_bindings_" + controllerType + ".json")
std::filesystem::path hmdBindingsPath(const std::filesystem::path& configDir,
                                      const std::string& controllerType);
// configDir / (controllerType + "_profile.json")
std::filesystem::path hmdInputProfilePath(const std::filesystem::path& configDir,
                                          const std::string& controllerType);

// Writes (or upgrades from the legacy marker) both headset files, leaving
// foreign files alone. True when both files exist with the current marker.
bool writeHmdBindingFiles(const std::filesystem::path& configDir, const std::string& controllerType,
                          PatchLogSink sink);

// Removes both headset files where they carry one of our markers.
void removeHmdBindingFiles(const std::filesystem::path& configDir, const std::string& controllerType,
                           PatchLogSink sink);

} // namespace tessun::steamvr
