#pragma once

#include <filesystem>
#include <string>

namespace tessun::core {

// Writes `text` byte for byte to `target` so that a reader sees either the old
// file or the complete new one, never a partial file:
//   - creates the target's directory (and missing ancestors) when needed;
//   - writes "<target name>.tmp" next to the target, flushes it to disk and
//     checks every step (write, flush, close) before touching the target;
//   - swaps it in with ReplaceFileW, or moves it into place with MoveFileExW
//     when there is no target yet.
// Returns false after logging an ERROR; the old target is then untouched and
// the temporary file removed, except when the system has already moved the old
// target away, in which case the new content is never thrown away.
bool writeFileAtomically(const std::filesystem::path& target, const std::string& text);

namespace detail {

// Stands for ReplaceFileW(replaced, replacement, no backup,
// REPLACEFILE_IGNORE_MERGE_ERRORS): returns true on success, or false with the
// system error code in `error`.
using ReplaceFileFunction = bool (*)(const std::filesystem::path& replaced,
                                     const std::filesystem::path& replacement, unsigned long& error);

bool replaceFileWithSystem(const std::filesystem::path& replaced, const std::filesystem::path& replacement,
                           unsigned long& error);

// writeFileAtomically with the replacement step supplied by the caller, so the
// rarely seen ReplaceFileW failures can be reproduced on real files.
bool writeFileAtomically(const std::filesystem::path& target, const std::string& text,
                         ReplaceFileFunction replaceFile);

} // namespace detail

} // namespace tessun::core
