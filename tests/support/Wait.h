// Waiting for what another thread or process does: a condition checked until
// it holds or its deadline passes, never a fixed sleep.
#pragma once

#include <chrono>
#include <thread>

namespace tessun::test {

// Checks `condition` every `poll` until it holds (true) or `limit` has passed
// (false; the last check comes at or after the deadline).
template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds limit,
               std::chrono::milliseconds poll = std::chrono::milliseconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const bool late = std::chrono::steady_clock::now() >= deadline;
        if (condition()) {
            return true;
        }
        if (late) {
            return false;
        }
        std::this_thread::sleep_for(poll);
    }
}

} // namespace tessun::test
