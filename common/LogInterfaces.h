// The log levels and the two interfaces of logging: a logger decides whether a
// message is written and hands it to its outputs; a log output writes one line.
// Kept free of the implementations so that Log.h, included everywhere, stays light.
#pragma once

#include <cstdint>
#include <string_view>

namespace tessun::common {

enum class LogLevel : std::int32_t {
    Trace = 0,
    Debug = 1,
    Info = 2,
    Warn = 3,
    Error = 4,
    Fatal = 5,
};

// The tag of a level ("INFO", ...), or "UNKNOWN" for a value outside 0 to 5.
const char* levelToString(LogLevel level);

class ILogger {
public:
    virtual ~ILogger() = default;
    virtual void log(LogLevel level, std::string_view message) = 0;
    virtual void setLevel(LogLevel level) = 0;
    virtual LogLevel getLevel() const = 0;
};

class ILogSink {
public:
    virtual ~ILogSink() = default;
    virtual void write(LogLevel level, std::string_view message) = 0;
};

} // namespace tessun::common
