// The window's texts and choices that need no drawing, case by case.
#include <gtest/gtest.h>

#include "apps/ui/SectionText.h"
#include "tests/ui/DeviceWarningCases.h"

namespace tessun::apps::ui {
namespace {

using namespace std::chrono_literals;

TEST(LastTriggerText, AgeBands) {
    const struct {
        long long age;
        const char* text;
    } cases[] = {
        {-3600, "Last trigger: just now"}, // a trigger time ahead of this machine's clock
        {0, "Last trigger: just now"},     {4, "Last trigger: just now"},
        {5, "Last trigger: 5 s ago"},      {59, "Last trigger: 59 s ago"},
        {60, "Last trigger: 1 m ago"},     {3599, "Last trigger: 59 m ago"},
        {3600, "Last trigger: 1 h ago"},   {86399, "Last trigger: 23 h ago"},
        {86400, "Last trigger: 1 d ago"},  {400LL * 86400 + 86399, "Last trigger: 400 d ago"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lastTriggerText(c.age), c.text) << "age " << c.age;
    }
}

TEST(LastTriggerText, AgeTruncatesTowardZero) {
    const auto now = std::chrono::system_clock::now();
    const struct {
        std::chrono::milliseconds before;
        long long seconds;
    } cases[] = {{0ms, 0}, {4999ms, 4}, {5000ms, 5}, {59999ms, 59}, {-1500ms, -1}, {-999ms, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(ageInSeconds(now, now - c.before), c.seconds) << c.before.count() << " ms";
    }
}

TEST(StateLine, TextAndColour) {
    const struct {
        const char* state;
        const char* text;
        Tone tone;
    } cases[] = {
        {"", "-", Tone::White},
        {"idle", "Idle", Tone::White},
        {"triggered", "Triggered", Tone::Green},
        {"cooldown", "Cooldown", Tone::Orange},
        {"Triggered", "Triggered", Tone::White}, // the colours follow the exact lower-case texts
        {"COOLDOWN", "COOLDOWN", Tone::White},
        {"x", "X", Tone::White},
        {"9 lives", "9 lives", Tone::White},
        {"\xC3\xA9tat", "\xC3\xA9tat", Tone::White}, // a UTF-8 lead byte stays as sent
        {"\xFF", "\xFF", Tone::White},
    };
    for (const auto& c : cases) {
        const StateLine line = stateLine(c.state);
        EXPECT_EQ(line.text, c.text) << "state \"" << c.state << "\"";
        EXPECT_EQ(line.tone, c.tone) << "state \"" << c.state << "\"";
    }
}

TEST(AudioDeviceWarning, OnlyMissingAndPermissionDenied) {
    for (const auto& c : test::kDeviceWarningCases) {
        const char* warning = audioDeviceWarning(c.state);
        if (c.warning) {
            ASSERT_NE(warning, nullptr) << c.state;
            EXPECT_STREQ(warning, c.warning);
        } else {
            EXPECT_EQ(warning, nullptr) << c.state;
        }
    }
}

TEST(DeviceIndex, FirstEntryWithTheConfiguredId) {
    const std::vector<steamvr::DeviceEntry> devices = {{"a", "Mic A", true},
                                                       {"b", "Mic B", false},
                                                       {"b", "Mic B again", false},
                                                       {"\xC3\xA9", "Mic E", false}};
    const struct {
        const char* configured;
        int index;
    } cases[] = {{"", 0}, {"a", 0}, {"b", 1}, {"\xC3\xA9", 3}, {"missing", 0}, {"A", 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(deviceIndex(devices, c.configured), c.index) << c.configured;
    }
    EXPECT_EQ(deviceIndex({}, "a"), 0);
}

TEST(LevelIsStale, OnlyWhileLoadedAndStrictlyOverOneSecond) {
    const auto now = std::chrono::steady_clock::now();
    const struct {
        bool loaded;
        std::chrono::milliseconds since;
        bool stale;
    } cases[] = {{true, 0ms, false},     {true, 1000ms, false}, {true, 1001ms, true},
                 {false, 1001ms, false}, {false, 60s, false},   {true, -200ms, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(levelIsStale(c.loaded, now, now - c.since), c.stale)
            << "loaded " << c.loaded << ", " << c.since.count() << " ms";
    }
    // The clock's zero (no level read yet) counts as long ago.
    EXPECT_TRUE(levelIsStale(true, now, std::chrono::steady_clock::time_point{}));
}

TEST(Indicator, TriggeredWinsOverDetecting) {
    const struct {
        bool triggered;
        bool detecting;
        int elapsed;
        int time;
        IndicatorState state;
        const char* label;
    } cases[] = {
        {false, false, 0, 300, IndicatorState::NotDetected, "NOT DETECTED"},
        {false, true, 120, 300, IndicatorState::Detecting, "DETECTING... (120 ms / 300 ms)"},
        {true, true, 450, 300, IndicatorState::Triggered, "TRIGGERED"},
        {true, false, 0, 300, IndicatorState::Triggered, "TRIGGERED"},
        {false, true, 0, 1000, IndicatorState::Detecting, "DETECTING... (0 ms / 1000 ms)"},
    };
    for (const auto& c : cases) {
        const Indicator shown = indicator(c.triggered, c.detecting, c.elapsed, c.time);
        EXPECT_EQ(shown.state, c.state);
        EXPECT_EQ(shown.label, c.label);
    }
}

TEST(TrainingBar, FractionAndOverlay) {
    const struct {
        std::size_t collected;
        std::size_t target;
        float fraction;
        const char* overlay;
    } cases[] = {{0, 100, 0.0f, "0/100 samples"},
                 {37, 100, 0.37f, "37/100 samples"},
                 {100, 100, 1.0f, "100/100 samples"},
                 {3, 0, 0.0f, "3/0 samples"},
                 {5000000000ULL, 10000000000ULL, 0.5f, "5000000000/10000000000 samples"}};
    for (const auto& c : cases) {
        EXPECT_FLOAT_EQ(collectedFraction(c.collected, c.target), c.fraction);
        EXPECT_EQ(collectedOverlay(c.collected, c.target), c.overlay);
    }
}

} // namespace
} // namespace tessun::apps::ui
