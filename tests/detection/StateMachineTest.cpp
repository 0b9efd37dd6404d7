/*
 * Exercises the tap-trigger state machine through its interface: createStateMachine builds it from
 * a StateMachineConfig, update feeds a confidence and an elapsed time, and state, timeInState and
 * the callbacks are observed. Most tests step in fixed 10 ms updates through drive and compare the
 * update numbers on which the trigger fired, and the state after each update. Time in Detecting
 * and Cooldown counts from the update after the one that entered the state, so a 100 ms hold fires
 * ten updates after entering Detecting.
 */
#include "core/StateMachine.h"

#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace tessun::core {
namespace {

using common::LogLevel;
using std::chrono::milliseconds;
using test::LogCapture;

// Converts the millisecond integers to durations for the three fields the tests vary.
StateMachineConfig makeConfig(int minDurationMs, int cooldownMs, float threshold) {
    StateMachineConfig c;
    c.minDuration = milliseconds(minDurationMs);
    c.cooldown = milliseconds(cooldownMs);
    c.threshold = threshold;
    return c;
}

// Feeds updates of 10 ms; records the update numbers (from 1) on which the
// trigger fired and the state after every update.
struct Trace {
    std::vector<int> triggers;
    std::vector<TriggerState> states; // states[i] is the state after update i + 1

    // Maps a 1-based update number to an index; .at throws std::out_of_range for 0 or an update
    // past the run, failing the test instead of reading out of bounds.
    TriggerState after(int update) const { return states.at(static_cast<std::size_t>(update - 1)); }
};

// Confidence is any callable taking the 1-based update number. The trigger callback records
// current, the update in progress, by reference. Clearing the callback before returning matters:
// run is moved out and current dies, so a later update on the same machine would otherwise write
// through dangling references.
template <typename Confidence>
Trace drive(IStateMachine& machine, int updates, Confidence confidence) {
    Trace run;
    int current = 0;
    machine.setOnTrigger([&] { run.triggers.push_back(current); });
    for (current = 1; current <= updates; ++current) {
        machine.update(confidence(current), milliseconds(10));
        run.states.push_back(machine.state());
    }
    machine.setOnTrigger({});
    return run;
}

TEST(StateMachine, DefaultConfig) {
    const StateMachineConfig c;
    EXPECT_EQ(c.minDuration, milliseconds(100));
    EXPECT_EQ(c.cooldown, milliseconds(500));
    EXPECT_EQ(c.threshold, 0.7f);

    auto machine = createStateMachine(c);
    EXPECT_EQ(machine->state(), TriggerState::Idle);
    EXPECT_EQ(machine->timeInState(), milliseconds(0));
    EXPECT_FALSE(machine->isTraining());
}

// Update 1 enters Detecting and update 2 holds 10 ms ≥ 0 and fires. Cooldown, entered on update 3,
// is left on update 33, once 30 more steps reach 300 ms. The cycle repeats every 33 updates: 2,
// 35, 68.
TEST(StateMachine, ApplicationSettingsFireOnSecondBlockAndAfterEachCooldown) {
    auto machine = createStateMachine(makeConfig(0, 300, 0.5f));
    const Trace run = drive(*machine, 100, [](int) { return 1.0f; });
    EXPECT_EQ(run.triggers, (std::vector<int>{2, 35, 68}));
    EXPECT_EQ(run.after(1), TriggerState::Detecting);
    EXPECT_EQ(run.after(2), TriggerState::Triggered);
    EXPECT_EQ(run.after(3), TriggerState::Cooldown);
    EXPECT_EQ(run.after(32), TriggerState::Cooldown);
    EXPECT_EQ(run.after(33), TriggerState::Idle);
    EXPECT_EQ(run.after(34), TriggerState::Detecting);
}

// Detecting is entered on update 1, and ten more updates reach 100 ms at update 11. Cooldown runs
// from update 12 until update 62, when 500 ms is reached, so the second fire comes at 73.
TEST(StateMachine, DefaultSettingsHoldOneHundredMilliseconds) {
    LogCapture log;
    auto machine = createStateMachine(StateMachineConfig{});
    const Trace run = drive(*machine, 80, [](int) { return 1.0f; });
    EXPECT_EQ(run.triggers, (std::vector<int>{11, 73}));
    EXPECT_EQ(run.after(12), TriggerState::Cooldown);
    EXPECT_EQ(run.after(61), TriggerState::Cooldown);
    EXPECT_EQ(run.after(62), TriggerState::Idle);
    EXPECT_EQ(log.messages(LogLevel::Info),
              (std::vector<std::string>{"Tap fired after 100ms", "Tap fired after 100ms"}));
}

TEST(StateMachine, ConfidenceSequences) {
    using S = TriggerState;
    struct Case {
        const char* name;
        std::vector<float> confidences;
        std::vector<S> states;
        std::vector<int> triggers;
    };
    // Every comparison with NaN is false; the cases check that the machine treats it as below the
    // threshold.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // minDuration 20 ms, cooldown 30 ms, threshold 0.5; 10 ms per update.
    const std::vector<Case> cases{
        {"threshold itself counts",
         {0.5f, 0.5f, 0.5f, 0.5f},
         {S::Detecting, S::Detecting, S::Triggered, S::Cooldown},
         {3}},
        {"dip below threshold restarts the hold",
         {0.9f, 0.9f, 0.49f, 0.9f, 0.9f, 0.9f},
         {S::Detecting, S::Detecting, S::Idle, S::Detecting, S::Detecting, S::Triggered},
         {6}},
        {"triggered lasts one update and cooldown ignores confidence",
         {1.0f, 1.0f, 1.0f, 0.0f, 1.0f, 1.0f, 0.0f, 0.0f, 1.0f},
         {S::Detecting, S::Detecting, S::Triggered, S::Cooldown, S::Cooldown, S::Cooldown, S::Idle, S::Idle,
          S::Detecting},
         {3}},
        {"below threshold in idle stays idle", {0.1f, 0.49f, 0.0f}, {S::Idle, S::Idle, S::Idle}, {}},
        {"NaN counts as below the threshold", {nan, nan, nan, nan}, {S::Idle, S::Idle, S::Idle, S::Idle}, {}},
        {"NaN while detecting ends the hold",
         {0.9f, nan, nan, nan, 0.9f},
         {S::Detecting, S::Idle, S::Idle, S::Idle, S::Detecting},
         {}},
    };
    // A fresh machine per case keeps one sequence's state out of the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto machine = createStateMachine(makeConfig(20, 30, 0.5f));
        const Trace run = drive(*machine, static_cast<int>(c.confidences.size()), [&](int update) {
            return c.confidences[static_cast<std::size_t>(update - 1)];
        });
        EXPECT_EQ(run.states, c.states);
        EXPECT_EQ(run.triggers, c.triggers);
    }
}

// The state-change callback receives (from, to) pairs in order, and each transition is also logged
// at Debug.
TEST(StateMachine, TransitionsAreLoggedAndReported) {
    LogCapture log;
    auto machine = createStateMachine(makeConfig(0, 10, 0.5f));
    std::vector<std::pair<TriggerState, TriggerState>> changes;
    machine->setOnStateChange([&](TriggerState from, TriggerState to) { changes.emplace_back(from, to); });

    machine->update(1.0f, milliseconds(10));
    machine->update(1.0f, milliseconds(10));
    EXPECT_EQ(changes, (std::vector<std::pair<TriggerState, TriggerState>>{
                           {TriggerState::Idle, TriggerState::Detecting},
                           {TriggerState::Detecting, TriggerState::Triggered}}));
    EXPECT_TRUE(log.contains(LogLevel::Debug, "State transition: Idle -> Detecting"));
    EXPECT_TRUE(log.contains(LogLevel::Debug, "State transition: Detecting -> Triggered"));
    // No trigger callback set: the machine still fires and logs.
    EXPECT_EQ(machine->state(), TriggerState::Triggered);
    EXPECT_TRUE(log.contains(LogLevel::Info, "Tap fired after 10ms"));
}

// Reset from Idle logs but reports no change. From Detecting it reports Detecting -> Idle, the
// second counted change, and zeroes timeInState. The 30 ms shows that only the second update's
// delta is held.
TEST(StateMachine, ResetReturnsToIdle) {
    LogCapture log;
    auto machine = createStateMachine(makeConfig(100, 500, 0.5f));
    int changes = 0;
    machine->setOnStateChange([&](TriggerState, TriggerState) { ++changes; });

    machine->reset();
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(log.count("State machine reset"), 1u);

    machine->update(1.0f, milliseconds(10));
    machine->update(1.0f, milliseconds(30));
    EXPECT_EQ(machine->timeInState(), milliseconds(30));
    machine->reset();
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(machine->state(), TriggerState::Idle);
    EXPECT_EQ(machine->timeInState(), milliseconds(0));
    EXPECT_EQ(log.count("State machine reset"), 2u);
}

// Training takes over even from Cooldown, and unlike Detecting it counts every update: 100 × 10 ms
// = 1000 ms with no fire. Repeating startTraining or stopTraining logs nothing. Stopping goes to
// Idle, not back to Cooldown.
TEST(StateMachine, TrainingModeFreezesTheMachine) {
    LogCapture log;
    auto machine = createStateMachine(makeConfig(0, 500, 0.5f));
    drive(*machine, 3, [](int) { return 1.0f; });
    ASSERT_EQ(machine->state(), TriggerState::Cooldown);

    machine->startTraining();
    EXPECT_TRUE(machine->isTraining());
    machine->startTraining(); // already training: nothing
    EXPECT_EQ(log.count("Training mode started"), 1u);

    const Trace run = drive(*machine, 100, [](int) { return 1.0f; });
    EXPECT_TRUE(run.triggers.empty());
    EXPECT_EQ(machine->state(), TriggerState::Training);
    EXPECT_EQ(machine->timeInState(), milliseconds(1000));

    machine->stopTraining();
    EXPECT_EQ(machine->state(), TriggerState::Idle);
    EXPECT_EQ(log.count("Training mode stopped"), 1u);
    log.clear();
    machine->stopTraining();
    EXPECT_TRUE(log.records().empty());
    EXPECT_EQ(machine->state(), TriggerState::Idle);
}

// After 40 ms held under the default 100 ms hold, the new 40 ms hold and 0.5 threshold take effect
// at once. The next update fires even with zero elapsed time and a confidence of 0.6, which is
// below the old 0.7.
TEST(StateMachine, ConfigureKeepsStateAndTime) {
    LogCapture log;
    auto machine = createStateMachine(StateMachineConfig{});
    machine->update(1.0f, milliseconds(10));
    machine->update(1.0f, milliseconds(40));
    machine->configure(makeConfig(40, 300, 0.5f));
    EXPECT_EQ(machine->config().threshold, 0.5f);
    EXPECT_EQ(machine->config().cooldown, milliseconds(300));
    EXPECT_EQ(machine->state(), TriggerState::Detecting);
    EXPECT_EQ(machine->timeInState(), milliseconds(40));
    EXPECT_TRUE(log.contains(LogLevel::Debug, "State machine configured: threshold=0.5, minDuration=40ms"));
    // The new, shorter hold applies at once.
    machine->update(0.6f, milliseconds(0));
    EXPECT_EQ(machine->state(), TriggerState::Triggered);
}

TEST(StateMachine, StateNames) {
    EXPECT_STREQ(stateName(TriggerState::Idle), "Idle");
    EXPECT_STREQ(stateName(TriggerState::Training), "Training");
    EXPECT_STREQ(stateName(TriggerState::Detecting), "Detecting");
    EXPECT_STREQ(stateName(TriggerState::Triggered), "Triggered");
    EXPECT_STREQ(stateName(TriggerState::Cooldown), "Cooldown");
    // A value outside the enumerators maps to Unknown.
    EXPECT_STREQ(stateName(static_cast<TriggerState>(7)), "Unknown");
}

} // namespace
} // namespace tessun::core
