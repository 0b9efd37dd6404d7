#pragma once

// Helpers shared by the bindings patcher's source files. Not part of its interface.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "steamvr/BindingsPatcher.h"

namespace tessun::steamvr::bindings_detail {

inline constexpr const char* kCurrentMarker = "tessun_patched_v2";
inline constexpr const char* kLegacyMarker = "tessun_patched_v1";

// ---- Platform file operations (BindingsFileIo.cpp) --------------------------

// Value of LOCALAPPDATA when set, non-empty and shorter than 260 characters.
std::optional<std::wstring> readLocalAppData();

// Existence test; an error of the test itself counts as absence.
bool pathExists(const std::filesystem::path& path) noexcept;

// `path` with `suffix` appended to its file name (extension included).
std::filesystem::path withSuffix(const std::filesystem::path& path, const char* suffix);

// Reads the whole file. On failure returns false and sets `error` to the system's text.
bool readFileBytes(const std::filesystem::path& path, std::string& bytes, std::string& error);

enum class ReplaceMode {
    ReplaceExisting, // the target is replaced when it exists
    KeepExisting,    // the rename fails when the target exists
};

struct AtomicWriteResult {
    enum class Step { Done, TempWrite, Rename };
    Step failedStep = Step::Done;
    std::string error; // the system's text when failedStep != Done
    bool ok() const { return failedStep == Step::Done; }
};

// Antivirus scanners, the search indexer and SteamVR itself open files for a
// moment without delete sharing; a rename onto (or of) such a file fails
// meanwhile. Such a rename is tried again after short pauses, the first of
// kRenameFirstPause, each twice the one before up to kRenameLongestPause, for
// kRenameRetryLimit in all.
inline constexpr std::chrono::milliseconds kRenameRetryLimit{2000};
inline constexpr std::chrono::milliseconds kRenameFirstPause{5};
inline constexpr std::chrono::milliseconds kRenameLongestPause{250};

// The clock and the pause of those retries (replaceable, so that a test runs
// them without waiting).
struct RenameWait {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> pause;
};
// The steady clock and a sleep of the calling thread.
RenameWait systemRenameWait();

// Whether a rename onto `target` that failed with the system error `error` may
// pass once another program has closed the file: a sharing violation, or an
// access denied while the target is neither a folder nor read-only (waiting
// does not change those).
bool mayPassOnceReleased(unsigned long error, const std::filesystem::path& target);

// Writes `bytes` to `target`.tessun_tmp, flushes it to disk and renames it onto
// `target` in one step, waiting as above while another program holds either
// file. On failure the temporary file is removed and the target is left as it was.
AtomicWriteResult writeThroughTempFile(const std::filesystem::path& target, const std::string& bytes,
                                       ReplaceMode mode, const RenameWait& wait = systemRenameWait());

// Deletes a file. On failure returns false and sets `error` to the system's text.
bool removeFile(const std::filesystem::path& path, std::string& error);

// ---- JSON reading (BindingsPatcher.cpp) -------------------------------------

enum class JsonSyntax {
    // The first complete JSON value counts; whatever follows it is ignored.
    FirstValue,
    // The whole text must be one JSON value (surrounding whitespace allowed).
    WholeText,
};

// Reads the file; throws std::runtime_error with the system's text on failure.
std::string readFileOrThrow(const std::filesystem::path& path);

// Parses `text` (no comments); throws std::runtime_error on failure, for a
// syntax error with the JSON library's text (its bytes that are not printable
// UTF-8 escaped) and for a document nested deeper than common::kMaxJsonNesting.
nlohmann::json parseJson(const std::string& text, JsonSyntax syntax);

// Reads and parses a file; nullopt when it cannot be read or parsed.
std::optional<nlohmann::json> tryReadJsonFile(const std::filesystem::path& path, JsonSyntax syntax);

// True when the document carries the current or the legacy marker.
inline bool hasAnyMarker(const nlohmann::json& document) {
    return hasCurrentMarker(document) || hasLegacyMarker(document);
}

} // namespace tessun::steamvr::bindings_detail
