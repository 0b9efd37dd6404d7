#pragma once

// A background ticker: asks whether to poll fast, ticks once per cycle, then
// waits 200 ms (fast) or 2000 ms (slow) until it is destroyed.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace tessun::steamvr {

using LevelMeterShouldPoll = std::function<bool()>;
using LevelMeterTick = std::function<void(float)>;

// Destroying the poller stops it; it offers no other operation.
class ILevelMeterPolling {
public:
    virtual ~ILevelMeterPolling() = default;
};

class LevelMeterPollingImpl final : public ILevelMeterPolling {
public:
    LevelMeterPollingImpl(LevelMeterShouldPoll shouldPoll, LevelMeterTick onTick);
    // Stops and joins the worker; must not be called from one of the callbacks.
    ~LevelMeterPollingImpl() override;

    LevelMeterPollingImpl(const LevelMeterPollingImpl&) = delete;
    LevelMeterPollingImpl& operator=(const LevelMeterPollingImpl&) = delete;

private:
    void run();

    LevelMeterShouldPoll shouldPoll_;
    LevelMeterTick onTick_;
    std::thread worker_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stopRequested_ = false;
};

std::unique_ptr<ILevelMeterPolling> createLevelMeterPolling(LevelMeterShouldPoll shouldPoll,
                                                            LevelMeterTick onTick);

} // namespace tessun::steamvr
