// Patch and unpatch of SteamVR's generic compositor bindings file, and the
// whole-task operations.
//
// The generic file belongs to SteamVR, so its original content must never be
// lost. The rules that protect it:
//  - The backup is a byte copy of an unmarked file only. It is taken before the
//    first patch, and refreshed when SteamVR replaced the file since; when it
//    cannot be written, the patch is not made.
//  - Unpatch restores the backup only over a file that carries our marker and
//    only when the backup itself carries none; otherwise it removes exactly the
//    entries patching added.
//  - Every write, restore included, goes through the temporary file and a
//    one-step replacement.

#include "steamvr/BindingsPatcher.h"

#include "steamvr/BindingsPatcherInternal.h"

#include "common/TextEncoding.h"

namespace tessun::steamvr {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace bindings_detail;

namespace {

constexpr const char* kDashboardActionSets[] = {"/actions/lasermouse", "/actions/lasermouse_secondary",
                                                "/actions/system"};

fs::path genericBindingsPath(const fs::path& configDir) {
    return configDir / kGenericBindingsFileName;
}

// Keeps the original content of an unmarked generic file in the backup before
// it is patched. `original` is the file's bytes as read. False (after a
// message) when the backup could not be written; the patch must not go on.
bool saveOriginal(const fs::path& target, const std::string& original, bool legacyMarked,
                  const PatchLogSink& sink) {
    const fs::path backup = withSuffix(target, kBackupSuffix);
    const bool backupExists = pathExists(backup);

    if (legacyMarked) {
        // Patched by an earlier version: this content is not SteamVR's original.
        if (!backupExists) {
            patchLog(sink, "Tessun[patch]: %s already carries an older Tessun marker -- no backup taken\n",
                     common::pathToUtf8(target).c_str());
        }
        return true;
    }

    if (backupExists) {
        std::string previous;
        std::string readError;
        if (readFileBytes(backup, previous, readError) && previous == original)
            return true;
        // SteamVR replaced the file since the backup was taken (or the backup
        // is unreadable): the current file is the original to keep now.
        const AtomicWriteResult refreshed =
            writeThroughTempFile(backup, original, ReplaceMode::ReplaceExisting);
        if (!refreshed.ok()) {
            patchLog(sink, "Tessun[patch]: backup write failed: %s\n", refreshed.error.c_str());
            return false;
        }
        patchLog(sink, "Tessun[patch]: refreshed backup %s from the current file\n",
                 common::pathToUtf8(backup).c_str());
        return true;
    }

    const AtomicWriteResult written = writeThroughTempFile(backup, original, ReplaceMode::KeepExisting);
    if (!written.ok()) {
        patchLog(sink, "Tessun[patch]: backup write failed: %s\n", written.error.c_str());
        return false;
    }
    patchLog(sink, "Tessun[patch]: backed up original to %s\n", common::pathToUtf8(backup).c_str());
    return true;
}

enum class RestoreOutcome { Restored, Failed, BackupUnusable };

// Puts the backup's bytes back in place of a patched generic file.
RestoreOutcome restoreFromBackup(const fs::path& target, const fs::path& backup, const PatchLogSink& sink) {
    const std::string shownBackup = common::pathToUtf8(backup);
    std::string bytes;
    std::string error;
    if (!readFileBytes(backup, bytes, error)) {
        patchLog(sink, "Tessun[unpatch]: restore from %s failed: %s\n", shownBackup.c_str(), error.c_str());
        return RestoreOutcome::Failed;
    }

    json saved;
    try {
        saved = parseJson(bytes, JsonSyntax::FirstValue);
    } catch (const std::exception& e) {
        patchLog(sink, "Tessun[unpatch]: backup %s cannot be parsed (%s) -- undoing the patch in place\n",
                 shownBackup.c_str(), e.what());
        return RestoreOutcome::BackupUnusable;
    }
    if (hasAnyMarker(saved)) {
        patchLog(sink, "Tessun[unpatch]: backup %s carries a Tessun marker -- undoing the patch in place\n",
                 shownBackup.c_str());
        return RestoreOutcome::BackupUnusable;
    }

    const AtomicWriteResult restored = writeThroughTempFile(target, bytes, ReplaceMode::ReplaceExisting);
    if (!restored.ok()) {
        patchLog(sink, "Tessun[unpatch]: restore from %s failed: %s\n", shownBackup.c_str(),
                 restored.error.c_str());
        return RestoreOutcome::Failed;
    }
    patchLog(sink, "Tessun[unpatch]: restored %s from %s\n", common::pathToUtf8(target).c_str(),
             shownBackup.c_str());
    return RestoreOutcome::Restored;
}

// Removes exactly what addHmdDashboardBindings put into a document.
void eraseDashboardBindings(json& document) {
    if (!document.is_object())
        return;
    const auto bindings = document.find("bindings");
    if (bindings != document.end() && bindings->is_object()) {
        for (const char* actionSet : kDashboardActionSets)
            bindings->erase(actionSet);
    }
    document.erase(kCurrentMarker);
    document.erase(kLegacyMarker);
}

} // namespace

void addHmdDashboardBindings(json& document) {
    if (document.is_null())
        document = json::object();
    if (!document.is_object())
        return; // an array or a scalar cannot take keys

    auto bindings = document.find("bindings");
    if (bindings == document.end() || !bindings->is_object()) {
        document["bindings"] = json::object();
        bindings = document.find("bindings");
    }
    json sets = makeDashboardBindingSets();
    for (const char* actionSet : kDashboardActionSets)
        (*bindings)[actionSet] = std::move(sets[actionSet]);

    document.erase(kLegacyMarker);
    document[kCurrentMarker] = true;
}

bool patchGenericHmdBindings(const fs::path& configDir, PatchLogSink sink) {
    const fs::path target = genericBindingsPath(configDir);
    const std::string shownTarget = common::pathToUtf8(target);
    if (!pathExists(target)) {
        patchLog(sink, "Tessun[patch]: generic_hmd bindings missing at %s\n", shownTarget.c_str());
        return false;
    }

    // The file is rewritten whole, so it must be one complete JSON value:
    // anything after it would be lost.
    std::string original;
    json document;
    try {
        original = readFileOrThrow(target);
        document = parseJson(original, JsonSyntax::WholeText);
    } catch (const std::exception& e) {
        patchLog(sink, "Tessun[patch]: failed to parse %s: %s\n", shownTarget.c_str(), e.what());
        return false;
    }

    if (hasCurrentMarker(document)) {
        patchLog(sink, "Tessun[patch]: generic_hmd bindings already patched\n");
        return true;
    }
    if (!document.is_object() && !document.is_null()) {
        patchLog(sink, "Tessun[patch]: %s does not hold a JSON object -- leaving alone\n",
                 shownTarget.c_str());
        return false;
    }

    if (!saveOriginal(target, original, hasLegacyMarker(document), sink))
        return false;

    addHmdDashboardBindings(document);
    if (!writeJsonAtomically(target, document, sink))
        return false;
    patchLog(sink, "Tessun[patch]: patched %s\n", shownTarget.c_str());
    return true;
}

bool unpatchGenericHmdBindings(const fs::path& configDir, PatchLogSink sink) {
    const fs::path target = genericBindingsPath(configDir);
    const std::string shownTarget = common::pathToUtf8(target);
    if (!pathExists(target)) {
        patchLog(sink, "Tessun[unpatch]: target missing at %s (nothing to do)\n", shownTarget.c_str());
        removeHmdBindingFiles(configDir, kHmdControllerType, sink);
        return true;
    }

    json document;
    try {
        document = parseJson(readFileOrThrow(target), JsonSyntax::WholeText);
    } catch (const std::exception& e) {
        patchLog(sink, "Tessun[unpatch]: failed to parse %s: %s\n", shownTarget.c_str(), e.what());
        return false;
    }

    if (!hasAnyMarker(document)) {
        // Never patched, already undone, or replaced by SteamVR since: a backup
        // beside it is older than this file and must not overwrite it.
        patchLog(sink, "Tessun[unpatch]: %s has no Tessun marker -- leaving alone\n", shownTarget.c_str());
        removeHmdBindingFiles(configDir, kHmdControllerType, sink);
        return true;
    }

    const fs::path backup = withSuffix(target, kBackupSuffix);
    if (pathExists(backup)) {
        switch (restoreFromBackup(target, backup, sink)) {
        case RestoreOutcome::Restored:
            removeHmdBindingFiles(configDir, kHmdControllerType, sink);
            return true;
        case RestoreOutcome::Failed:
            return false;
        case RestoreOutcome::BackupUnusable:
            break;
        }
    }

    eraseDashboardBindings(document);
    if (!writeJsonAtomically(target, document, sink))
        return false;
    patchLog(sink, "Tessun[unpatch]: erased Tessun markers + bindings in %s\n", shownTarget.c_str());
    removeHmdBindingFiles(configDir, kHmdControllerType, sink);
    return true;
}

bool patchAllBindings(PatchLogSink sink) {
    const fs::path configDir = resolveSteamVRConfigDir(sink);
    if (configDir.empty())
        return false;
    if (!pathExists(configDir)) {
        patchLog(sink, "Tessun[patch]: SteamVR config dir missing at %s\n",
                 common::pathToUtf8(configDir).c_str());
        return false;
    }
    // The headset files are written even when the generic patch failed.
    const bool genericOk = patchGenericHmdBindings(configDir, sink);
    const bool hmdFilesOk = writeHmdBindingFiles(configDir, kHmdControllerType, sink);
    return genericOk && hmdFilesOk;
}

bool unpatchAllBindings(PatchLogSink sink) {
    const fs::path configDir = resolveSteamVRConfigDir(sink);
    if (configDir.empty()) {
        patchLog(sink, "Tessun[unpatch]: could not resolve SteamVR config dir -- nothing to do\n");
        return true;
    }
    if (!pathExists(configDir)) {
        patchLog(sink, "Tessun[unpatch]: SteamVR config dir missing at %s\n",
                 common::pathToUtf8(configDir).c_str());
        return true;
    }
    return unpatchGenericHmdBindings(configDir, sink);
}

} // namespace tessun::steamvr
