#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "steamvr/LevelMeterPolling.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using tessun::steamvr::createLevelMeterPolling;

// The poller's slow wait: a stop that had to wait it out would take this long.
constexpr milliseconds kSlowWait(2000);

// Collects the time of every tick and lets a test wait for a number of them.
class TickLog {
public:
    void tick(float value) {
        std::lock_guard<std::mutex> lock(mutex_);
        values_.push_back(value);
        times_.push_back(Clock::now());
        changed_.notify_all();
    }
    bool waitFor(std::size_t count, milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return times_.size() >= count; });
    }
    std::vector<Clock::time_point> ticks() {
        std::lock_guard<std::mutex> lock(mutex_);
        return times_;
    }
    std::vector<float> tickValues() {
        std::lock_guard<std::mutex> lock(mutex_);
        return values_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Clock::time_point> times_;
    std::vector<float> values_;
};

TEST(LevelMeterPolling, FastPollingTicksAboutEvery200Ms) {
    TickLog log;
    auto poller = createLevelMeterPolling([] { return true; }, [&log](float level) { log.tick(level); });
    ASSERT_TRUE(log.waitFor(4, milliseconds(5000)));
    poller.reset();

    // Never shorter than the fast wait, always shorter than the slow one.
    const auto ticks = log.ticks();
    for (std::size_t i = 1; i < 4; ++i) {
        const auto gap = ticks[i] - ticks[i - 1];
        EXPECT_GE(gap, milliseconds(190));
        EXPECT_LT(gap, kSlowWait);
    }
    for (float value : log.tickValues()) {
        EXPECT_EQ(value, 0.0f);
    }
}

TEST(LevelMeterPolling, SwitchToSlowTakesEffectAtTheNextCycle) {
    TickLog log;
    std::atomic<bool> fast{true};
    auto poller = createLevelMeterPolling([&fast] { return fast.load(); },
                                          [&](float level) {
                                              log.tick(level);
                                              fast = false; // the cycle after this one is slow
                                          });
    ASSERT_TRUE(log.waitFor(2, milliseconds(2000)));
    EXPECT_FALSE(log.waitFor(3, milliseconds(700)));
    poller.reset();
    // Stopped within the slow wait that followed the second tick.
    EXPECT_LT(Clock::now(), log.ticks()[1] + kSlowWait);
}

TEST(LevelMeterPolling, ThrowingShouldPollCountsAsSlowAndStillTicks) {
    TickLog log;
    std::atomic<int> asked{0};
    auto poller = createLevelMeterPolling(
        [&asked]() -> bool {
            ++asked;
            throw std::runtime_error("no answer");
        },
        [&log](float level) {
            log.tick(level);
            throw 42; // ignored as well
        });
    ASSERT_TRUE(log.waitFor(1, milliseconds(2000)));
    EXPECT_FALSE(log.waitFor(2, milliseconds(600)));
    EXPECT_EQ(asked.load(), 1);
}

TEST(LevelMeterPolling, DestructionWakesASlowWaitAtOnce) {
    TickLog log;
    auto poller = createLevelMeterPolling([] { return false; }, [&log](float level) { log.tick(level); });
    ASSERT_TRUE(log.waitFor(1, milliseconds(2000)));
    poller.reset();
    EXPECT_LT(Clock::now(), log.ticks()[0] + kSlowWait);
    EXPECT_EQ(log.ticks().size(), 1u);
}

TEST(LevelMeterPolling, DestroyedAtOnceStillRunsTheFirstCycle) {
    std::atomic<int> asked{0};
    std::atomic<int> ticked{0};
    auto poller =
        createLevelMeterPolling([&asked] { return ++asked, false; }, [&ticked](float) { ++ticked; });
    poller.reset();
    EXPECT_EQ(asked.load(), 1);
    EXPECT_EQ(ticked.load(), 1);
}

TEST(LevelMeterPolling, EmptyCallbacksStopPromptly) {
    const auto start = Clock::now();
    auto poller = createLevelMeterPolling(nullptr, nullptr);
    std::this_thread::sleep_for(milliseconds(20));
    poller.reset();
    EXPECT_LT(Clock::now() - start, kSlowWait);
}

} // namespace
