#include "common/Log.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ios>

using namespace tessun::common;
using tessun::test::LogCapture;

namespace {

std::string lastMessage(const LogCapture& rec) {
    const auto messages = rec.messages();
    return messages.empty() ? std::string("<none>") : messages.back();
}

} // namespace

TEST(LogHelpers, ArgumentsAreStreamedWithoutSeparators) {
    LogCapture rec(LogLevel::Info);
    const std::int32_t hr = static_cast<std::int32_t>(0x80004005u);
    const std::uint16_t channels = 2;

    logInfo("Started");
    EXPECT_EQ(lastMessage(rec), "Started");
    logInfo("Failed to get device: ", hr);
    EXPECT_EQ(lastMessage(rec), "Failed to get device: -2147467259");
    logInfo("a", std::string(), "", "b");
    EXPECT_EQ(lastMessage(rec), "ab");
    logInfo("channels=", channels, " bits=", std::uint16_t{32});
    EXPECT_EQ(lastMessage(rec), "channels=2 bits=32");
    logInfo(std::uint32_t{4294967295u}, " ", std::int64_t{-5000000000LL}, " ",
            std::uint64_t{18446744073709551615ull});
    EXPECT_EQ(lastMessage(rec), "4294967295 -5000000000 18446744073709551615");
    logInfo(1234567, " ", -42);
    EXPECT_EQ(lastMessage(rec), "1234567 -42");
}

TEST(LogHelpers, FloatsUseSixSignificantDigits) {
    LogCapture rec(LogLevel::Info);
    const std::pair<float, const char*> cases[] = {
        {0.7f, "0.7"},         {1.0f, "1"},           {0.0001f, "0.0001"}, {0.00001f, "1e-05"},
        {1000000.0f, "1e+06"}, {123456.7f, "123457"}, {-2.5f, "-2.5"},     {0.0f, "0"},
    };
    for (const auto& [value, text] : cases) {
        logWarn(value);
        EXPECT_EQ(lastMessage(rec), text) << value;
    }
}

TEST(LogHelpers, HexManipulatorLastsForOneMessageOnly) {
    LogCapture rec(LogLevel::Info);
    const long hr = static_cast<long>(0x887A0005u);
    logError("Present failed hr=0x", std::hex, hr, " then ", 255);
    EXPECT_EQ(lastMessage(rec), "Present failed hr=0x887a0005 then ff");
    logError("next ", 255, " ", hr);
    EXPECT_EQ(lastMessage(rec), "next 255 -2005270523");
}

TEST(LogHelpers, LevelsAndDebugIsDropped) {
    LogCapture rec(LogLevel::Info);
    logDebug("debug ", 1);
    logInfo("info");
    logWarn("warn");
    logError("error");
    logAt(LogLevel::Fatal, "fatal");
    const auto records = rec.records();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].level, LogLevel::Info);
    EXPECT_EQ(records[1].level, LogLevel::Warn);
    EXPECT_EQ(records[2].level, LogLevel::Error);
    EXPECT_EQ(records[3].level, LogLevel::Fatal);
}

TEST(LogHelpers, WideCharacterPointersAreRecognised) {
    // logAt refuses these at compile time (see LogWidePointer.fail.cpp).
    static_assert(detail::isWideTextPointer<const wchar_t*>());
    static_assert(detail::isWideTextPointer<wchar_t*&>());
    static_assert(detail::isWideTextPointer<const wchar_t(&)[4]>());
    static_assert(detail::isWideTextPointer<const char16_t*>());
    static_assert(detail::isWideTextPointer<const char32_t*>());
    static_assert(!detail::isWideTextPointer<const char*>());
    static_assert(!detail::isWideTextPointer<const char(&)[4]>());
    static_assert(!detail::isWideTextPointer<const void*>());
    static_assert(!detail::isWideTextPointer<wchar_t>());
    static_assert(!detail::isWideTextPointer<std::string>());
}
