// How deeply a JSON text nests, checked before the text is parsed into a
// document: building, writing back and destroying a document recurse once
// per level, so a deeply nested file is refused before it is built.
#pragma once

#include <cstddef>
#include <string_view>

namespace tessun::common {

// The deepest nesting of objects and arrays that the program reads from a
// file (config.json, SteamVR's files); the files themselves stay under ten.
inline constexpr std::size_t kMaxJsonNesting = 256;

// True when the objects and arrays of `text` nest deeper than `levels`. Walks
// the text without building anything and stops at the first level too deep;
// a syntax error ends the walk with false, for the caller's parse to report.
bool jsonNestsDeeperThan(std::string_view text, std::size_t levels);

} // namespace tessun::common
