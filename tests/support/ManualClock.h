// A steady clock for tests: it starts at the real clock's reading and moves
// only by advance(). Safe to read from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

namespace tessun::test {

class ManualClock {
public:
    std::chrono::steady_clock::time_point now() const {
        return base_ + std::chrono::nanoseconds(offsetNs_.load());
    }
    void advance(std::chrono::nanoseconds step) { offsetNs_ += step.count(); }
    // The clock as the code under test takes it; valid while this object lives.
    std::function<std::chrono::steady_clock::time_point()> function() {
        return [this] { return now(); };
    }

private:
    const std::chrono::steady_clock::time_point base_ = std::chrono::steady_clock::now();
    std::atomic<std::int64_t> offsetNs_{0};
};

} // namespace tessun::test
