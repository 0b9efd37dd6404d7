// Spacing of a driver read that fails: a driver that stopped answering is not
// asked again on every pass. A read waits at least its period, and one that
// keeps failing waits longer each time. Main thread only.
#pragma once

#include <algorithm>
#include <chrono>

namespace tessun::apps {

class ReadBackoff {
public:
    using Clock = std::chrono::steady_clock;
    using milliseconds = std::chrono::milliseconds;

    // After the first failure in a row the read waits `first`, after each
    // further one twice as long as the time before, up to `longest`.
    constexpr ReadBackoff(milliseconds first, milliseconds longest) : first_(first), longest_(longest) {}

    // Whether a read that runs every `period` while it succeeds, and last ran
    // at `last`, runs at `now` (a wait that has just passed counts).
    bool due(Clock::time_point now, Clock::time_point last, milliseconds period) const {
        return now - last >= std::max(period, wait());
    }

    // The outcome of an attempt: a success starts over.
    void record(bool succeeded) {
        if (succeeded) {
            failures_ = 0;
        } else if (wait() < longest_) {
            ++failures_;
        }
    }

    // A new connection to the driver starts over too.
    void reset() { failures_ = 0; }

    // The wait after the failures so far; zero while the last attempt succeeded.
    milliseconds wait() const {
        if (failures_ == 0) {
            return milliseconds(0);
        }
        milliseconds delay = first_;
        for (int i = 1; i < failures_ && delay < longest_; ++i) {
            delay *= 2;
        }
        return std::min(delay, longest_);
    }

private:
    milliseconds first_;
    milliseconds longest_;
    int failures_ = 0;
};

// The driver's live values (state, level, training progress): retried 1 s
// after a failure, then after 2 s, 4 s, and every 8 s at most, so that they
// come back soon once the driver answers again.
inline constexpr ReadBackoff kLiveReadBackoff{std::chrono::seconds(1), std::chrono::seconds(8)};
// The device list, fetched once: retried after 1 s, doubling to 30 s.
inline constexpr ReadBackoff kDeviceListBackoff{std::chrono::seconds(1), std::chrono::seconds(30)};

} // namespace tessun::apps
