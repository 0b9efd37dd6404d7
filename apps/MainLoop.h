// The main loop: window messages, VR events, reconnects, driver polling and
// one frame of the window per pass.
#pragma once

#include <windows.h>

#include <chrono>
#include <functional>

namespace tessun::apps {

class TessunApp;

// The shown window's frame budget: about 60 passes a second. A pass that took
// less waits the rest on the message queue, so that input still wakes it.
inline constexpr std::chrono::microseconds kShownPassPeriod{16667};
// A hidden window draws nothing and sleeps this long per pass.
inline constexpr std::chrono::milliseconds kHiddenPassSleep{50};

// Waits out the rest of a shown pass. Where the present waits for the display
// this costs nothing; where it does not (no vertical sync, a remote or virtual
// display, an occluded window) it keeps the loop from spinning a whole core.
class PassPacer {
public:
    using Clock = std::chrono::steady_clock;
    // Waits up to the given time for window messages; true when one is queued.
    using MessageWait = std::function<bool(std::chrono::milliseconds)>;
    // Dispatches what is queued.
    using MessageDrain = std::function<void()>;
    // True when the pass should end its wait at once (the loop was asked to
    // stop, or the window was hidden).
    using StopCondition = std::function<bool()>;

    PassPacer(std::function<Clock::time_point()> now, MessageWait wait, MessageDrain drain,
              std::chrono::microseconds period = kShownPassPeriod);

    // Call at the start of each shown pass.
    void beginPass();
    // Waits until the pass's share has passed. Messages that arrive meanwhile
    // are dispatched at once; `stop` ends the wait early.
    void waitRest(const StopCondition& stop);

private:
    std::function<Clock::time_point()> now_;
    MessageWait wait_;
    MessageDrain drain_;
    std::chrono::microseconds period_;
    Clock::time_point passStart_{};
};

// Dispatches every queued message of the thread. WM_QUIT ends the loop (the
// rest of the queue is still dispatched). Returns false when WM_QUIT was seen.
bool drainMessages();

// One frame: the user interface, drawn over `clearColor` and presented with
// vertical sync. Without a render-target view nothing is bound, cleared or presented.
void renderFrame(TessunApp& app, const float clearColor[4]);

// Runs passes until `app.running` is false.
void runMainLoop(TessunApp& app, const float clearColor[4]);

} // namespace tessun::apps
