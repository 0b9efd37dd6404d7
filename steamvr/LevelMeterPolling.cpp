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
    : shouldPoll(std::move(shouldPollCallback)), onTick(std::move(tickCallback)) {
    // Started last, once every member the worker uses exists.
    worker = std::thread(&LevelMeterPollingImpl::run, this);
}

LevelMeterPollingImpl::~LevelMeterPollingImpl() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopRequested = true;
    }
    cv.notify_all();
    if (worker.joinable()) {
        worker.join();
    }
}

void LevelMeterPollingImpl::run() {
    for (;;) {
        bool fast = false;
        if (shouldPoll) {
            try {
                fast = shouldPoll();
            } catch (...) {
                fast = false;
            }
        }
        if (onTick) {
            try {
                onTick(0.0f);
            } catch (...) {
            }
        }
        const auto interval = fast ? kFastInterval : kSlowInterval;
        std::unique_lock<std::mutex> lock(mutex);
        if (cv.wait_for(lock, interval, [this] { return stopRequested; })) {
            return;
        }
    }
}

} // namespace tessun::steamvr
