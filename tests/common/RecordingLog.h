// Test fixtures that record what reaches a logger or an output.
#pragma once

#include "common/Logger.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tessun::test {

struct LogRecord {
    common::LogLevel level;
    std::string message;
};

class RecordingSink : public common::ILogSink {
public:
    void write(common::LogLevel level, std::string_view message) override {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.push_back({level, std::string(message)});
    }
    std::vector<LogRecord> records() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<LogRecord> records_;
};

// Installs a fan-out logger over one recording output for the lifetime of the
// object and puts the previous logger back afterwards.
class ScopedRecordingLogger {
public:
    ScopedRecordingLogger() : previous_(common::getLogger()), sink_(std::make_shared<RecordingSink>()) {
        common::setLogger(common::createMultiSinkLogger({sink_}));
    }
    ~ScopedRecordingLogger() { common::setLogger(previous_); }
    ScopedRecordingLogger(const ScopedRecordingLogger&) = delete;
    ScopedRecordingLogger& operator=(const ScopedRecordingLogger&) = delete;

    std::vector<LogRecord> records() const { return sink_->records(); }
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (auto& r : sink_->records()) {
            out.push_back(r.message);
        }
        return out;
    }

private:
    std::shared_ptr<common::ILogger> previous_;
    std::shared_ptr<RecordingSink> sink_;
};

} // namespace tessun::test
