// The loggers and log outputs of the program.
//
// A line reads "[HH:MM:SS.mmm] [TAG] message"; the standard error stream ends
// it with std::endl, the log file with a single line feed.
#pragma once

#include "common/LogInterfaces.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tessun::common {

// Builds "[HH:MM:SS.mmm] [TAG] message" for the local time of `now`, without a line end.
std::string formatLogLine(std::chrono::system_clock::time_point now, LogLevel level,
                          std::string_view message);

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

} // namespace tessun::common
