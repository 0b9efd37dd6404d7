// Loggers, log outputs and the process-wide logger slot.
//
// Every message of the program reaches the installed logger through
// logMessage(). A line reads "[HH:MM:SS.mmm] [TAG] message"; the standard
// error stream ends it with std::endl, the log file with a single line feed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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

// Builds "[HH:MM:SS.mmm] [TAG] message" for the local time of `now`, without a line end.
std::string formatLogLine(std::chrono::system_clock::time_point now, LogLevel level,
                          std::string_view message);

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

// Writes its lines itself to std::cerr. Used until the process entry installs
// the fan-out logger.
class ConsoleLogger : public ILogger {
public:
    ConsoleLogger() = default;
    void log(LogLevel level, std::string_view message) override;
    void setLevel(LogLevel level) override { minLevel_ = level; }
    LogLevel getLevel() const override { return minLevel_; }

private:
    LogLevel minLevel_ = LogLevel::Info;
};

// Passes each message that passes its level test to every output, in order,
// under one lock, so that all outputs see the messages in the same order.
class MultiSinkLogger : public ILogger {
public:
    explicit MultiSinkLogger(std::vector<std::shared_ptr<ILogSink>> sinks);
    void log(LogLevel level, std::string_view message) override;
    void setLevel(LogLevel level) override { minLevel_ = level; }
    LogLevel getLevel() const override { return minLevel_; }

private:
    std::vector<std::shared_ptr<ILogSink>> sinks_;
    LogLevel minLevel_ = LogLevel::Info;
    std::mutex mutex_;
};

// Appends each line to a file that is opened and closed again for every line,
// shared with other processes for reading, writing and deleting.
class FileLogSink : public ILogSink {
public:
    explicit FileLogSink(std::filesystem::path path);
    void write(LogLevel level, std::string_view message) override;

private:
    std::filesystem::path path_;
};

// Writes each line to the standard error stream.
class StdoutLogSink : public ILogSink {
public:
    StdoutLogSink() = default;
    void write(LogLevel level, std::string_view message) override;
};

std::shared_ptr<ILogSink> createFileLogSink(std::filesystem::path path);
std::shared_ptr<ILogSink> createStdoutLogSink();
std::shared_ptr<ILogger> createMultiSinkLogger(std::vector<std::shared_ptr<ILogSink>> sinks);

// The process-wide logger slot.
//
// Reading it takes no lock: logMessage() loads the current logger atomically.
// When the slot itself is destroyed at process exit it turns empty first and
// keeps its last logger alive for the rest of the process, so that a message
// from another thread that races the destruction never reaches a destroyed
// logger, and every later message is dropped.
class LoggerSlot {
public:
    explicit LoggerSlot(std::shared_ptr<ILogger> initial);
    ~LoggerSlot();
    LoggerSlot(const LoggerSlot&) = delete;
    LoggerSlot& operator=(const LoggerSlot&) = delete;

    void set(std::shared_ptr<ILogger> logger);
    std::shared_ptr<ILogger> get() const;
    ILogger* current() const noexcept { return current_.load(std::memory_order_acquire); }

private:
    std::shared_ptr<ILogger> owner_;
    std::atomic<ILogger*> current_{nullptr};
};

extern LoggerSlot gLogger;

// Installs `logger` in the slot; an empty pointer is ignored.
void setLogger(std::shared_ptr<ILogger> logger);
std::shared_ptr<ILogger> getLogger();
// Hands the message to the installed logger, or drops it when there is none.
void logMessage(LogLevel level, std::string_view message);

} // namespace tessun::common
