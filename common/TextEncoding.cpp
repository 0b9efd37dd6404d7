#include "common/TextEncoding.h"

#include <windows.h>

#include <climits>

namespace tessun::common {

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

} // namespace tessun::common
