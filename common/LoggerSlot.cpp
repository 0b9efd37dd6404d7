#include "common/LoggerSlot.h"

#include "common/Log.h"
#include "common/LogOutputs.h"

#include <utility>

namespace tessun::common {

namespace {

// Counts one log() call for as long as it may use the logger it loaded, also
// when that logger throws.
class CallInFlight {
public:
    explicit CallInFlight(std::atomic<long>& calls) : calls_(calls) { calls_.fetch_add(1); }
    ~CallInFlight() { calls_.fetch_sub(1); }
    CallInFlight(const CallInFlight&) = delete;
    CallInFlight& operator=(const CallInFlight&) = delete;

private:
    std::atomic<long>& calls_;
};

} // namespace

LoggerSlot::LoggerSlot(std::shared_ptr<ILogger> initial) {
    set(std::move(initial));
}

LoggerSlot::~LoggerSlot() {
    current_.store(nullptr);
    // Another thread may have loaded a pointer just before; the loggers are
    // left alive on purpose so that its call completes. The process ends next.
    std::lock_guard<std::mutex> lock(mutex_);
    if (owner_) {
        retired_.push_back(std::move(owner_));
    }
    if (!retired_.empty()) {
        new std::vector<std::shared_ptr<ILogger>>(std::move(retired_));
    }
}

void LoggerSlot::set(std::shared_ptr<ILogger> logger) {
    if (!logger) {
        return;
    }
    std::vector<std::shared_ptr<ILogger>> released;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (owner_) {
            retired_.push_back(std::move(owner_));
        }
        owner_ = std::move(logger);
        current_.store(owner_.get());
        // Both atomics are sequentially consistent: a call that has not been
        // counted yet will load the new logger, so with no call counted now
        // none can still be inside a replaced one.
        if (callsInFlight_.load() == 0) {
            released.swap(retired_);
        }
    }
    // The replaced loggers end here, outside the lock (their destructors may log).
}

std::shared_ptr<ILogger> LoggerSlot::get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return owner_;
}

void LoggerSlot::log(LogLevel level, std::string_view message) {
    CallInFlight call(callsInFlight_);
    if (ILogger* logger = current_.load()) {
        logger->log(level, message);
    }
}

LoggerSlot gLogger{std::make_shared<ConsoleLogger>()};

void setLogger(std::shared_ptr<ILogger> logger) {
    gLogger.set(std::move(logger));
}

std::shared_ptr<ILogger> getLogger() {
    return gLogger.get();
}

void logMessage(LogLevel level, std::string_view message) {
    gLogger.log(level, message);
}

} // namespace tessun::common
