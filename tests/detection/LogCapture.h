/*
 * Replaces the process-wide logger with an in-memory recorder for the lifetime of a LogCapture and
 * answers queries over what it recorded. The recorder guards its entry list with a mutex, so
 * messages logged from other threads are captured too. Every query works on a copied snapshot.
 * Nested captures must end in reverse order, because each destructor reinstalls the logger that
 * was current when it was built.
 */
#pragma once

#include "common/Log.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessun::testing {

// Records every message handed to the process-wide logger, DEBUG included,
// while an instance is alive; the previous logger is reinstalled afterwards.
class LogCapture {
public:
    struct Entry {
        common::LogLevel level;
        std::string message;
    };

    // previous_ is declared first, so the old logger is saved before setLogger replaces it.
    LogCapture() : previous_(common::getLogger()), logger_(std::make_shared<Recorder>()) {
        common::setLogger(logger_);
    }
    ~LogCapture() { common::setLogger(previous_); }

    // Copying is disabled, so only one destructor reinstalls the saved logger.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Entry> entries() const { return logger_->snapshot(); }
    void clear() { logger_->clear(); }

    // Messages of one level, in order.
    std::vector<std::string> messages(common::LogLevel level) const {
        std::vector<std::string> out;
        for (const auto& e : entries()) {
            if (e.level == level) {
                out.push_back(e.message);
            }
        }
        return out;
    }

    // Number of messages of any level that equal text exactly.
    std::size_t count(std::string_view text) const {
        const auto all = entries();
        return static_cast<std::size_t>(
            std::count_if(all.begin(), all.end(), [&](const Entry& e) { return e.message == text; }));
    }

    // Number of messages of any level that begin with prefix.
    std::size_t countStartingWith(std::string_view prefix) const {
        const auto all = entries();
        return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const Entry& e) {
            // substr clamps to the message length, so a message shorter than the prefix compares
            // unequal.
            return std::string_view(e.message).substr(0, prefix.size()) == prefix;
        }));
    }

    bool contains(common::LogLevel level, std::string_view text) const {
        for (const auto& e : entries()) {
            if (e.level == level && e.message == text) {
                return true;
            }
        }
        return false;
    }

private:
    class Recorder : public common::ILogger {
    public:
        // Records every message, whatever level_ holds.
        void log(common::LogLevel level, std::string_view message) override {
            std::lock_guard<std::mutex> lock(mutex_);
            entries_.push_back({level, std::string(message)});
        }
        void setLevel(common::LogLevel level) override { level_ = level; }
        common::LogLevel getLevel() const override { return level_; }

        std::vector<Entry> snapshot() const {
            std::lock_guard<std::mutex> lock(mutex_);
            return entries_;
        }
        void clear() {
            std::lock_guard<std::mutex> lock(mutex_);
            entries_.clear();
        }

    private:
        mutable std::mutex mutex_;
        std::vector<Entry> entries_;
        // Only answers getLevel, starting at Trace; it never filters what log records.
        common::LogLevel level_ = common::LogLevel::Trace;
    };

    std::shared_ptr<common::ILogger> previous_;
    std::shared_ptr<Recorder> logger_;
};

} // namespace tessun::testing
