#include "apps/MainLoop.h"

#include <utility>

namespace tessun::apps {

PassPacer::PassPacer(std::function<Clock::time_point()> now, MessageWait wait, MessageDrain drain,
                     std::chrono::microseconds period)
    : now_(std::move(now)), wait_(std::move(wait)), drain_(std::move(drain)), period_(period) {}

void PassPacer::beginPass() {
    passStart_ = now_();
}

void PassPacer::waitRest(const StopCondition& stop) {
    const Clock::time_point deadline = passStart_ + period_;
    while (!stop()) {
        const Clock::time_point current = now_();
        if (current >= deadline) {
            return;
        }
        // Round up, so that a wait never ends just short of the deadline and spins.
        const auto rest = std::chrono::ceil<std::chrono::milliseconds>(deadline - current);
        if (wait_(rest)) {
            drain_();
        }
    }
}

bool drainMessages() {
    bool keepRunning = true;
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
        if (message.message == WM_QUIT) {
            keepRunning = false;
        }
    }
    return keepRunning;
}

} // namespace tessun::apps
