// UTF-8 <-> UTF-16 conversions with the system's converters, for the places
// where wide Windows text (paths, endpoint names) meets UTF-8 (JSON, HTTP, logs).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tessun::common {

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD. Empty for empty input or
// when the system cannot convert it.
std::string wideToUtf8(std::wstring_view input);

// UTF-8 to UTF-16. False, with `output` empty, when `input` is not valid UTF-8.
bool utf8ToWide(std::string_view input, std::wstring& output);

// A path as plain UTF-8 text for messages (no quotes, single backslashes).
// Never throws: what cannot be converted is shown as U+FFFD.
std::string pathToUtf8(const std::filesystem::path& path);

// `text` for a log line: every byte that is not part of a printable UTF-8
// character (control characters, and bytes of no valid UTF-8 sequence) shown
// as "\xNN"; everything else unchanged.
std::string escapeUnprintable(std::string_view text);

} // namespace tessun::common
