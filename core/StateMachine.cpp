/*
 * Turns a stream of per-block confidences into single trigger events by walking Idle, Detecting,
 * Triggered, Cooldown and back to Idle. update first adds the block's delta to timeInState_ and
 * then dispatches on the current state. Every state change goes through transitionTo, which zeroes
 * timeInState_ and reports the change to onStateChange_. Training parks the machine: update
 * ignores confidence until stopTraining or reset moves it back to Idle.
 */
#include "core/StateMachine.h"

#include "common/Log.h"

#include <utility>

namespace tessun::core {

const char* stateName(TriggerState state) {
    switch (state) {
    case TriggerState::Idle:
        return "Idle";
    case TriggerState::Training:
        return "Training";
    case TriggerState::Detecting:
        return "Detecting";
    case TriggerState::Triggered:
        return "Triggered";
    case TriggerState::Cooldown:
        return "Cooldown";
    }
    // Reached only for a value outside the enumerators, such as an integer other than 0 to 4 cast
    // to TriggerState.
    return "Unknown";
}

namespace {

class StateMachineImpl final : public IStateMachine {
public:
    explicit StateMachineImpl(StateMachineConfig config) : config_(std::move(config)) {}

    // Only the settings change; the current state and the time already spent in it stay, so a new
    // minDuration or cooldown applies to time already counted.
    void configure(const StateMachineConfig& config) override {
        config_ = config;
        common::logDebug("State machine configured: threshold=", config_.threshold,
                         ", minDuration=", config_.minDuration.count(), "ms");
    }

    const StateMachineConfig& config() const override { return config_; }

    // Time is added before dispatch, so the block being judged counts toward the duration. With
    // minDuration 100 ms and 20 ms blocks, the first counting block moves Idle to Detecting and
    // zeroes the time. Five more counting blocks bring it to 100, and the sixth block fires.
    void update(float confidence, std::chrono::milliseconds delta) override {
        timeInState_ += delta;
        switch (state_) {
        case TriggerState::Idle:
            handleIdle(confidence);
            break;
        case TriggerState::Detecting:
            handleDetecting(confidence);
            break;
        case TriggerState::Triggered:
            // Triggered lasts exactly one update: the next call moves on to Cooldown whatever the
            // confidence.
            transitionTo(TriggerState::Cooldown);
            break;
        case TriggerState::Cooldown:
            handleCooldown();
            break;
        // Time still accumulates here, but only stopTraining or reset leave this state.
        case TriggerState::Training:
            break;
        }
    }

    TriggerState state() const override { return state_; }
    std::chrono::milliseconds timeInState() const override { return timeInState_; }

    void setOnTrigger(TriggerCallback callback) override { onTrigger_ = std::move(callback); }
    void setOnStateChange(StateChangeCallback callback) override { onStateChange_ = std::move(callback); }

    void startTraining() override {
        if (state_ != TriggerState::Training) {
            transitionTo(TriggerState::Training);
            common::logInfo("Training mode started");
        }
    }

    void stopTraining() override {
        if (state_ == TriggerState::Training) {
            transitionTo(TriggerState::Idle);
            common::logInfo("Training mode stopped");
        }
    }

    // When the machine is already Idle, transitionTo returns early, so neither timeInState_ nor
    // onStateChange_ is touched.
    void reset() override {
        transitionTo(TriggerState::Idle);
        common::logDebug("State machine reset");
    }

    bool isTraining() const override { return state_ == TriggerState::Training; }

private:
    // Whether a block counts: its confidence reaches the threshold. A NaN
    // confidence reaches nothing, so it never starts nor holds a detection.
    bool counts(float confidence) const { return confidence >= config_.threshold; }

    void handleIdle(float confidence) {
        if (counts(confidence)) {
            transitionTo(TriggerState::Detecting);
        }
    }

    void handleDetecting(float confidence) {
        if (!counts(confidence)) {
            transitionTo(TriggerState::Idle);
            return;
        }
        // Equality fires, so a hold of exactly minDuration is enough.
        if (timeInState_ >= config_.minDuration) {
            // Copied first because transitionTo zeroes timeInState_.
            const auto heldFor = timeInState_;
            transitionTo(TriggerState::Triggered);
            common::logInfo("Tap fired after ", heldFor.count(), "ms");
            // Runs after onStateChange_ has already reported the move to Triggered.
            if (onTrigger_) {
                onTrigger_();
            }
        }
    }

    void handleCooldown() {
        // Confidence is never read here. Blocks arriving during Triggered and Cooldown are ignored
        // until cooldown has passed since entering Cooldown.
        if (timeInState_ >= config_.cooldown) {
            transitionTo(TriggerState::Idle);
        }
    }

    void transitionTo(TriggerState next) {
        // A request for the current state neither resets the time nor calls the callback.
        if (next == state_) {
            return;
        }
        const TriggerState previous = state_;
        state_ = next;
        timeInState_ = std::chrono::milliseconds{0};
        common::logDebug("State transition: ", stateName(previous), " -> ", stateName(next));
        // state_ is already updated, so a callback that reads state() sees the new state.
        if (onStateChange_) {
            onStateChange_(previous, next);
        }
    }

    StateMachineConfig config_;
    TriggerState state_ = TriggerState::Idle;
    std::chrono::milliseconds timeInState_{0};
    TriggerCallback onTrigger_;
    StateChangeCallback onStateChange_;
};

} // namespace

std::unique_ptr<IStateMachine> createStateMachine(const StateMachineConfig& config) {
    return std::make_unique<StateMachineImpl>(config);
}

} // namespace tessun::core
