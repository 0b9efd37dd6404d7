// The shown loop's pacing, over a clock and a message queue that the test drives.
#include <chrono>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "apps/MainLoop.h"

namespace tessun::test {
namespace {

using namespace tessun::apps;

using std::chrono::microseconds;
using std::chrono::milliseconds;
using Clock = PassPacer::Clock;

// A clock that moves only when a pass works or waits, and a queue on which a
// message may arrive at a given time.
struct Scripted {
    Clock::time_point now{};
    std::vector<milliseconds> waits;         // what the pacer asked to wait for
    std::vector<Clock::time_point> messages; // when messages arrive, in order
    int drained = 0;

    PassPacer pacer() {
        return PassPacer([this] { return now; },
                         [this](milliseconds rest) {
                             waits.push_back(rest);
                             const Clock::time_point end = now + rest;
                             for (const auto at : messages) {
                                 if (at >= now && at < end) {
                                     now = at;
                                     messages.erase(messages.begin());
                                     return true;
                                 }
                             }
                             now = end;
                             return false;
                         },
                         [this] { ++drained; });
    }
    Clock::time_point start() const { return Clock::time_point{}; }
};

TEST(PassPacer, AShortPassWaitsTheRestOfItsSixtiethOfASecond) {
    Scripted s;
    PassPacer pacer = s.pacer();
    pacer.beginPass();
    s.now += milliseconds(5); // the pass's own work; the present did not wait
    pacer.waitRest([] { return false; });
    ASSERT_EQ(s.waits.size(), 1u);
    EXPECT_EQ(s.waits[0], milliseconds(12)); // 16.667 - 5, rounded up
    EXPECT_GE(s.now - s.start(), microseconds(16667));
    EXPECT_EQ(s.drained, 0);
}

TEST(PassPacer, APassThatTookItsShareOrMoreDoesNotWait) {
    for (const auto work : {microseconds(16667), microseconds(17000), microseconds(250000)}) {
        SCOPED_TRACE(work.count());
        Scripted s;
        PassPacer pacer = s.pacer();
        pacer.beginPass();
        s.now += work;
        pacer.waitRest([] { return false; });
        EXPECT_TRUE(s.waits.empty());
    }
}

TEST(PassPacer, ConsecutivePassesComeAtMostSixtyTimesASecond) {
    Scripted s;
    PassPacer pacer = s.pacer();
    int passes = 0;
    while (s.now - s.start() < std::chrono::seconds(1)) {
        pacer.beginPass();
        s.now += microseconds(300); // a pass that costs almost nothing
        pacer.waitRest([] { return false; });
        ++passes;
    }
    EXPECT_GE(passes, 58);
    EXPECT_LE(passes, 60);
}

TEST(PassPacer, AMessageIsHandledAtOnceAndTheWaitGoesOn) {
    Scripted s;
    s.messages = {Clock::time_point{} + milliseconds(8)};
    PassPacer pacer = s.pacer();
    pacer.beginPass();
    s.now += milliseconds(2);
    pacer.waitRest([] { return false; });
    EXPECT_EQ(s.drained, 1);
    ASSERT_EQ(s.waits.size(), 2u);
    EXPECT_EQ(s.waits[0], milliseconds(15));
    EXPECT_EQ(s.waits[1], milliseconds(9)); // from 8 ms to the 16.667 ms deadline, rounded up
    EXPECT_GE(s.now - s.start(), microseconds(16667));
}

TEST(PassPacer, AStopOrHideEndsTheWaitRightAfterTheMessageThatCausedIt) {
    Scripted s;
    s.messages = {Clock::time_point{} + milliseconds(4)};
    PassPacer pacer = s.pacer();
    pacer.beginPass();
    pacer.waitRest([&s] { return s.drained > 0; });
    EXPECT_EQ(s.drained, 1);
    EXPECT_EQ(s.waits.size(), 1u);
    EXPECT_EQ(s.now - s.start(), milliseconds(4));
}

TEST(PassPacer, AStopAlreadyRequestedDoesNotWaitAtAll) {
    Scripted s;
    PassPacer pacer = s.pacer();
    pacer.beginPass();
    pacer.waitRest([] { return true; });
    EXPECT_TRUE(s.waits.empty());
}

} // namespace
} // namespace tessun::test
