// Test fixtures that record what reaches a logger or a log output.
#pragma once

#include "common/LogInterfaces.h"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tessun::test {

struct LogRecord {
    common::LogLevel level;
    std::string message;
};

// A log output that keeps every line it is given. Thread-safe.
class RecordingSink : public common::ILogSink {
public:
    void write(common::LogLevel level, std::string_view message) override;
    std::vector<LogRecord> records() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<LogRecord> records_;
};

// Installs the program's fan-out logger over one recording output as the
// process-wide logger for the lifetime of the object, and puts the previous
// logger back afterwards. By default every level is recorded, DEBUG included;
// LogCapture(LogLevel::Info) records what the program itself writes.
// Thread-safe: the code under test may log from its own threads.
class LogCapture {
public:
    explicit LogCapture(common::LogLevel minimum = common::LogLevel::Trace);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> records() const { return sink_->records(); }
    void clear() { sink_->clear(); }

    // Messages of every level, in order.
    std::vector<std::string> messages() const;
    // Messages of one level, in order.
    std::vector<std::string> messages(common::LogLevel level) const;
    // Messages of any level that equal `text` exactly.
    std::size_t count(std::string_view text) const;
    // Messages of any level, or of `level`, that begin with `prefix`.
    std::size_t countStartingWith(std::string_view prefix) const;
    std::size_t countStartingWith(common::LogLevel level, std::string_view prefix) const;
    // A message of `level` equals `text` exactly.
    bool contains(common::LogLevel level, std::string_view text) const;

private:
    std::shared_ptr<common::ILogger> previous_;
    std::shared_ptr<RecordingSink> sink_;
};

} // namespace tessun::test
