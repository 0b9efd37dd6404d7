#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace tessun::core {

struct StateMachineConfig {
    std::chrono::milliseconds minDuration{100}; // time in Detecting before the trigger fires
    std::chrono::milliseconds cooldown{500};    // time in Cooldown before listening again
    float threshold = 0.7f;                     // confidence at or above which a block counts
};

enum class TriggerState : std::int32_t {
    Idle = 0,
    Training = 1,
    Detecting = 2,
    Triggered = 3,
    Cooldown = 4,
};

using TriggerCallback = std::function<void()>;
using StateChangeCallback = std::function<void(TriggerState oldState, TriggerState newState)>;

// "Idle", "Training", "Detecting", "Triggered", "Cooldown", or "Unknown".
const char* stateName(TriggerState state);

// Turns a stream of per-block confidences into single trigger events.
// Not thread-safe; callbacks run on the caller's thread inside update,
// startTraining, stopTraining and reset.
class IStateMachine {
public:
    virtual ~IStateMachine() = default;

    virtual void configure(const StateMachineConfig& config) = 0;
    virtual const StateMachineConfig& config() const = 0;
    virtual void update(float confidence, std::chrono::milliseconds delta) = 0;
    virtual TriggerState state() const = 0;
    virtual std::chrono::milliseconds timeInState() const = 0;
    virtual void setOnTrigger(TriggerCallback callback) = 0;
    virtual void setOnStateChange(StateChangeCallback callback) = 0;
    virtual void startTraining() = 0;
    virtual void stopTraining() = 0;
    virtual void reset() = 0;
    virtual bool isTraining() const = 0;
};

std::unique_ptr<IStateMachine> createStateMachine(const StateMachineConfig& config);

} // namespace tessun::core
