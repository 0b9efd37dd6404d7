// UTF-8 <-> UTF-16 conversions with the system's converters, for the places
// where wide Windows text (paths, endpoint names) meets UTF-8 (JSON, HTTP, logs).
#pragma once

#include <string>
#include <string_view>

namespace tessun::common {

// UTF-16 to UTF-8. Empty for empty input or when the system cannot convert it.
std::string wideToUtf8(std::wstring_view input);

// UTF-8 to UTF-16. False, with `output` empty, when `input` is not valid UTF-8.
bool utf8ToWide(std::string_view input, std::wstring& output);

} // namespace tessun::common
