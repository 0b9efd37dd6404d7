// Per-level log functions. Each streams all its arguments, in order and with
// nothing between them, into one message and hands it to logMessage().
// Manipulators such as std::hex apply to the rest of the same message only.
#pragma once

#include "common/LogInterfaces.h"

#include <locale>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tessun::common {

// Hands the message to the logger installed in the process-wide slot
// (LoggerSlot.h), or drops it when there is none.
void logMessage(LogLevel level, std::string_view message);

namespace detail {

// Pointers to wide characters: a narrow stream prints them as an address.
template <typename T>
constexpr bool isWideTextPointer() {
    using Decayed = std::decay_t<T>;
    if constexpr (std::is_pointer_v<Decayed>) {
        using Char = std::remove_cv_t<std::remove_pointer_t<Decayed>>;
        return std::is_same_v<Char, wchar_t> || std::is_same_v<Char, char16_t> ||
               std::is_same_v<Char, char32_t>;
    } else {
        return false;
    }
}

} // namespace detail

template <typename... Args>
void logAt(LogLevel level, Args&&... args) {
    static_assert(!(detail::isWideTextPointer<Args>() || ...),
                  "log functions take narrow text: convert wide text with common::wideToUtf8 "
                  "(a wide-character pointer would be printed as an address)");
    std::ostringstream oss;
    oss.imbue(std::locale::classic());
    (oss << ... << std::forward<Args>(args));
    const std::string text = oss.str();
    logMessage(level, text);
}

template <typename... Args>
void logDebug(Args&&... args) {
    logAt(LogLevel::Debug, std::forward<Args>(args)...);
}

template <typename... Args>
void logInfo(Args&&... args) {
    logAt(LogLevel::Info, std::forward<Args>(args)...);
}

template <typename... Args>
void logWarn(Args&&... args) {
    logAt(LogLevel::Warn, std::forward<Args>(args)...);
}

template <typename... Args>
void logError(Args&&... args) {
    logAt(LogLevel::Error, std::forward<Args>(args)...);
}

} // namespace tessun::common
