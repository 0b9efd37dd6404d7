// The process-wide logger slot: where every message of the program goes
// (logMessage in Log.h hands it to the logger installed here).
#pragma once

#include "common/LogInterfaces.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace tessun::common {

// Passing a message on takes no lock: log() loads the current logger
// atomically. Installing another logger keeps the replaced one alive until no
// call that may have loaded it is still running, so a thread inside the old
// logger's log() never runs on a destroyed object. When the slot itself is
// destroyed at process exit it turns empty first and keeps its loggers alive
// for the rest of the process, so that a message from another thread that
// races the destruction never reaches a destroyed logger, and every later
// message is dropped.
class LoggerSlot {
public:
    explicit LoggerSlot(std::shared_ptr<ILogger> initial);
    ~LoggerSlot();
    LoggerSlot(const LoggerSlot&) = delete;
    LoggerSlot& operator=(const LoggerSlot&) = delete;

    // Installs `logger`; an empty pointer is ignored.
    void set(std::shared_ptr<ILogger> logger);
    std::shared_ptr<ILogger> get() const;
    // Hands the message to the installed logger, or drops it when there is none.
    void log(LogLevel level, std::string_view message);
    ILogger* current() const noexcept { return current_.load(); }

private:
    // Guards owner_ and retired_; never taken on the way of a message.
    mutable std::mutex mutex_;
    std::shared_ptr<ILogger> owner_;
    // Replaced loggers that a running log() call may still be using.
    std::vector<std::shared_ptr<ILogger>> retired_;
    std::atomic<ILogger*> current_{nullptr};
    // log() calls between loading the current logger and leaving its log().
    std::atomic<long> callsInFlight_{0};
};

extern LoggerSlot gLogger;

// Installs `logger` in the slot; an empty pointer is ignored.
void setLogger(std::shared_ptr<ILogger> logger);
std::shared_ptr<ILogger> getLogger();

} // namespace tessun::common
