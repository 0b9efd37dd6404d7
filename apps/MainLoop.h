// The main loop: window messages, VR events, reconnects, driver polling and
// one frame of the window per pass.
#pragma once

#include <windows.h>

#include <chrono>
#include <functional>

#include "apps/Window.h"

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

// Starts a frame of the user interface: the renderer's and the window's parts,
// the mouse buttons' next changes, then Dear ImGui's own.
void beginUserInterfaceFrame();

// A lost device is made again at most once per pause: the first pause is
// kDeviceRetryPeriod, and each attempt doubles it, up to kDeviceRetryLongest,
// while the loss keeps coming back (a graphics processor that keeps timing
// out, a driver that is being replaced). A device that has drawn for
// kDeviceRetryLongest ends the doubling. Half a minute bounds the wait for a
// window that a user opens after the trouble has passed, and keeps a device
// that never lasts to two attempts a minute.
inline constexpr std::chrono::seconds kDeviceRetryPeriod{1};
inline constexpr std::chrono::seconds kDeviceRetryLongest{30};

// Draws the shown window's frames and keeps the device that draws them. A
// missing render-target view is made again before a frame (at most once
// every kDeviceRetryPeriod). A device that the present reports removed or
// reset is released and made again with its swap chain, view and the user
// interface's renderer, the hardware driver first as at start-up, on the
// application's clock and spaced as above. A loss logs one WARN (with the
// reason) when it begins and one INFO when a frame is presented again; a
// failed re-creation logs one ERROR in between.
class FrameRenderer {
public:
    explicit FrameRenderer(TessunApp& app, GraphicsCalls calls = {});

    // One frame: the user interface, drawn over `clearColor` and presented
    // with vertical sync. Nothing is drawn while there is no device or view.
    void render(const float clearColor[4]);

private:
    using TimePoint = std::chrono::steady_clock::time_point;

    // Whether the device and the view are there, making what is missing when
    // an attempt is due.
    bool readyToDraw();
    // Releases a device that `call` reported lost with `hr`.
    void releaseLostDevice(const char* call, HRESULT hr);
    bool recreateDevice(TimePoint now);
    // A frame was presented.
    void frameDrawn();

    TessunApp& app_;
    GraphicsCalls calls_;
    TimePoint nextAttempt_{};
    TimePoint nextViewAttempt_{};
    std::chrono::seconds retryPause_ = kDeviceRetryPeriod;
    TimePoint deviceMadeAt_{};
    // A loss was logged and no frame has been presented since.
    bool lossReported_ = false;
    bool recreateFailureLogged_ = false;
};

// Runs passes until `app.running` is false, drawing with the system's device calls.
void runMainLoop(TessunApp& app, const float clearColor[4]);

} // namespace tessun::apps
