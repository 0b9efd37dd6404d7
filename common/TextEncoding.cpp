#include "common/TextEncoding.h"

#include <windows.h>

#include <climits>
#include <cstdio>

namespace tessun::common {

namespace {

// Length of the valid UTF-8 character at the start of `text`, or 0 when none
// starts there.
std::size_t utf8CharacterLength(std::string_view text) {
    for (std::size_t length = 1; length <= 4 && length <= text.size(); ++length) {
        if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(length), nullptr,
                                0) > 0) {
            return length;
        }
    }
    return 0;
}

// C0 controls, DEL, and the C1 controls U+0080 to U+009F (encoded C2 80 to C2 9F).
bool isControlCharacter(std::string_view character) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(character[i]); };
    return byte(0) < 0x20 || byte(0) == 0x7f || (character.size() == 2 && byte(0) == 0xc2 && byte(1) < 0xa0);
}

} // namespace

std::string wideToUtf8(std::wstring_view input) {
    if (input.empty() || input.size() > static_cast<std::size_t>(INT_MAX)) {
        return {};
    }
    const int inputLength = static_cast<int>(input.size());
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, input.data(), inputLength, nullptr, 0, nullptr, nullptr);
    if (length <= 0) {
        return {};
    }
    std::string output(static_cast<std::size_t>(length), '\0');
    if (WideCharToMultiByte(CP_UTF8, 0, input.data(), inputLength, output.data(), length, nullptr, nullptr) !=
        length) {
        return {};
    }
    return output;
}

bool utf8ToWide(std::string_view input, std::wstring& output) {
    output.clear();
    if (input.empty()) {
        return true;
    }
    if (input.size() > static_cast<std::size_t>(INT_MAX)) {
        return false;
    }
    const int inputLength = static_cast<int>(input.size());
    const int length =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, input.data(), inputLength, nullptr, 0);
    if (length <= 0) {
        return false;
    }
    output.resize(static_cast<std::size_t>(length));
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, input.data(), inputLength, output.data(),
                            length) != length) {
        output.clear();
        return false;
    }
    return true;
}

std::string pathToUtf8(const std::filesystem::path& path) {
    return wideToUtf8(path.native());
}

std::string escapeUnprintable(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    while (!text.empty()) {
        std::size_t length = utf8CharacterLength(text);
        if (length != 0 && !isControlCharacter(text.substr(0, length))) {
            shown.append(text.substr(0, length));
        } else {
            // Byte by byte: what follows an invalid byte may start a valid character.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(text[0]));
            shown += escaped;
            length = 1;
        }
        text.remove_prefix(length);
    }
    return shown;
}

} // namespace tessun::common
