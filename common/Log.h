// Per-level log functions. Each streams all its arguments, in order and with
// nothing between them, into one message and hands it to logMessage().
// Manipulators such as std::hex apply to the rest of the same message only.
#pragma once

#include "common/Logger.h"

#include <locale>
#include <sstream>
#include <string>
#include <utility>

namespace tessun::common {

template <typename... Args>
void logAt(LogLevel level, Args&&... args) {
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
