#include "steamvr/LevelMeterPolling.h"

#include <chrono>
#include <utility>

namespace tessun::steamvr {

namespace {
constexpr std::chrono::milliseconds kFastInterval(200);
constexpr std::chrono::milliseconds kSlowInterval(2000);
} // namespace

std::unique_ptr<ILevelMeterPolling> createLevelMeterPolling(LevelMeterShouldPoll shouldPoll,
                                                            LevelMeterTick onTick) {
    return std::make_unique<LevelMeterPollingImpl>(std::move(shouldPoll), std::move(onTick));
}

LevelMeterPollingImpl::LevelMeterPollingImpl(LevelMeterShouldPoll shouldPollCallback,
                                             LevelMeterTick tickCallback)
    : shouldPoll_(std::move(shouldPollCallback)), onTick_(std::move(tickCallback)) {
    // Started last, once every member the worker uses exists.
    worker_ = std::thread(&LevelMeterPollingImpl::run, this);
}

LevelMeterPollingImpl::~LevelMeterPollingImpl() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopRequested_ = true;
    }
    cv_.notify_all();
    if (worker_.joinable()) {
        worker_.join();
    }
}

void LevelMeterPollingImpl::run() {
    for (;;) {
        bool fast = false;
        if (shouldPoll_) {
            try {
                fast = shouldPoll_();
            } catch (...) {
                fast = false;
            }
        }
        if (onTick_) {
            try {
                onTick_(0.0f);
            } catch (...) {
            }
        }
        const auto interval = fast ? kFastInterval : kSlowInterval;
        std::unique_lock<std::mutex> lock(mutex_);
        if (cv_.wait_for(lock, interval, [this] { return stopRequested_; })) {
            return;
        }
    }
}

} // namespace tessun::steamvr
