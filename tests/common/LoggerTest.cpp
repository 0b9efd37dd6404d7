#include "common/Logger.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <future>
#include <new>
#include <thread>
#include <type_traits>
#include <vector>

using namespace tessun::common;
using tessun::test::RecordingSink;

namespace {

std::chrono::system_clock::time_point localTime(int hour, int minute, int second, int ms) {
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 5;
    tm.tm_mday = 15;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    return std::chrono::system_clock::from_time_t(t) + std::chrono::milliseconds(ms);
}

} // namespace

TEST(LogLine, StampIsZeroPaddedLocalTime) {
    struct Case {
        int h, m, s, ms;
        const char* expected;
    };
    const Case cases[] = {
        {0, 0, 0, 0, "[00:00:00.000] [INFO] x"},
        {23, 59, 59, 999, "[23:59:59.999] [INFO] x"},
        {9, 5, 3, 7, "[09:05:03.007] [INFO] x"},
        {12, 30, 45, 120, "[12:30:45.120] [INFO] x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatLogLine(localTime(c.h, c.m, c.s, c.ms), LogLevel::Info, "x"), c.expected);
    }
}

TEST(LogLine, TagsAndMessageBytes) {
    const auto t = localTime(1, 2, 3, 4);
    EXPECT_EQ(formatLogLine(t, LogLevel::Warn, ""), "[01:02:03.004] [WARN] ");
    EXPECT_EQ(formatLogLine(t, LogLevel::Error, "a\nb\n"), "[01:02:03.004] [ERROR] a\nb\n");
    EXPECT_EQ(formatLogLine(t, static_cast<LogLevel>(6), "m"), "[01:02:03.004] [UNKNOWN] m");
    const std::string withNul("a\0b", 3);
    EXPECT_EQ(formatLogLine(t, LogLevel::Info, withNul), std::string("[01:02:03.004] [INFO] a\0b", 25));
}

TEST(LogLevelTag, EveryValue) {
    const std::pair<int, const char*> cases[] = {
        {0, "TRACE"}, {1, "DEBUG"},   {2, "INFO"},     {3, "WARN"},       {4, "ERROR"},
        {5, "FATAL"}, {6, "UNKNOWN"}, {-1, "UNKNOWN"}, {1000, "UNKNOWN"},
    };
    for (const auto& [value, tag] : cases) {
        EXPECT_STREQ(levelToString(static_cast<LogLevel>(value)), tag) << value;
    }
}

TEST(MultiSinkLogger, FiltersBelowMinimumWithSignedComparison) {
    auto sink = std::make_shared<RecordingSink>();
    MultiSinkLogger logger({sink});
    EXPECT_EQ(logger.getLevel(), LogLevel::Info);
    logger.log(LogLevel::Trace, "trace");
    logger.log(LogLevel::Debug, "debug");
    logger.log(static_cast<LogLevel>(-1), "negative");
    logger.log(LogLevel::Info, "info");
    logger.log(LogLevel::Warn, "warn");
    logger.log(LogLevel::Error, "error");
    logger.log(LogLevel::Fatal, "fatal");
    logger.log(static_cast<LogLevel>(6), "six");

    const auto records = sink->records();
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[0].message, "info");
    EXPECT_EQ(records[4].message, "six");
    EXPECT_EQ(records[4].level, static_cast<LogLevel>(6));

    logger.setLevel(LogLevel::Error);
    logger.log(LogLevel::Warn, "dropped");
    EXPECT_EQ(sink->records().size(), 5u);
}

TEST(MultiSinkLogger, FansOutInOrderAndSkipsEmptyOutputs) {
    auto first = std::make_shared<RecordingSink>();
    auto second = std::make_shared<RecordingSink>();
    MultiSinkLogger logger({first, nullptr, second});
    logger.log(LogLevel::Info, "one");
    logger.log(LogLevel::Warn, "two");
    for (const auto& sink : {first, second}) {
        const auto records = sink->records();
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0].message, "one");
        EXPECT_EQ(records[1].message, "two");
        EXPECT_EQ(records[1].level, LogLevel::Warn);
    }

    MultiSinkLogger empty({});
    empty.log(LogLevel::Error, "nowhere"); // no output, no fault
}

TEST(LoggerSlot, EmptyPointerKeepsTheInstalledLogger) {
    const auto previous = getLogger();
    auto sink = std::make_shared<RecordingSink>();
    auto logger = createMultiSinkLogger({sink});
    setLogger(logger);
    setLogger(nullptr);
    EXPECT_EQ(getLogger(), logger);
    logMessage(LogLevel::Info, "kept");
    setLogger(previous);
    ASSERT_EQ(sink->records().size(), 1u);
    EXPECT_EQ(sink->records()[0].message, "kept");
}

TEST(LoggerSlot, DestroyedSlotIsEmptyAndKeepsItsLoggerAlive) {
    auto sink = std::make_shared<RecordingSink>();
    auto logger = createMultiSinkLogger({sink});
    std::weak_ptr<ILogger> watch = logger;

    std::aligned_storage_t<sizeof(LoggerSlot), alignof(LoggerSlot)> storage;
    auto* slot = new (&storage) LoggerSlot(std::move(logger));
    ASSERT_NE(slot->current(), nullptr);
    ILogger* raw = slot->current();
    slot->~LoggerSlot();

    // A thread that loaded the pointer just before the destruction can still use it.
    EXPECT_FALSE(watch.expired());
    raw->log(LogLevel::Info, "late");
    EXPECT_EQ(sink->records().size(), 1u);
}

namespace {

// Blocks inside log() until released, and counts finished calls.
class BlockingLogger : public ILogger {
public:
    explicit BlockingLogger(std::shared_future<void> release) : release_(std::move(release)) {}
    void log(LogLevel, std::string_view) override {
        entered_.set_value();
        release_.wait();
        ++finished_;
    }
    void setLevel(LogLevel) override {}
    LogLevel getLevel() const override { return LogLevel::Trace; }

    std::future<void> entered() { return entered_.get_future(); }
    int finished() const { return finished_.load(); }

private:
    std::promise<void> entered_;
    std::shared_future<void> release_;
    std::atomic<int> finished_{0};
};

} // namespace

TEST(LoggerSlot, ReplacedLoggerLivesUntilNoCallIsInsideIt) {
    std::promise<void> release;
    auto blocking = std::make_shared<BlockingLogger>(release.get_future().share());
    std::future<void> entered = blocking->entered();
    std::weak_ptr<ILogger> watch = blocking;

    LoggerSlot slot(std::move(blocking));
    std::thread caller([&slot] { slot.log(LogLevel::Info, "slow"); });
    ASSERT_EQ(entered.wait_for(std::chrono::seconds(10)), std::future_status::ready);

    // Replaced while a thread is inside its log(): it must stay alive.
    auto sink = std::make_shared<RecordingSink>();
    slot.set(createMultiSinkLogger({sink}));
    ASSERT_FALSE(watch.expired());

    release.set_value();
    caller.join();
    {
        const auto kept = watch.lock();
        ASSERT_NE(kept, nullptr);
        EXPECT_EQ(static_cast<BlockingLogger&>(*kept).finished(), 1);
    }

    // Once no call is inside it, the next replacement lets it go.
    slot.set(createMultiSinkLogger({sink}));
    EXPECT_TRUE(watch.expired());
    slot.log(LogLevel::Info, "fast");
    ASSERT_EQ(sink->records().size(), 1u);
    EXPECT_EQ(sink->records()[0].message, "fast");
}

TEST(LoggerSlot, ReplacingTheLoggerWhileThreadsLogLosesNoCall) {
    auto first = std::make_shared<RecordingSink>();
    auto second = std::make_shared<RecordingSink>();
    LoggerSlot slot(createMultiSinkLogger({first}));
    constexpr int kThreads = 4;
    constexpr int kPerThread = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&slot] {
            for (int i = 0; i < kPerThread; ++i) {
                slot.log(LogLevel::Info, "m");
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        slot.set(createMultiSinkLogger({i % 2 == 0 ? second : first}));
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(first->records().size() + second->records().size(),
              static_cast<std::size_t>(kThreads * kPerThread));
}
