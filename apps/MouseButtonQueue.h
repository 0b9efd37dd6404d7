// The window's mouse-button input on its way to Dear ImGui, one frame at a time.
//
// Dear ImGui sees a button only as "down" or "up" at the start of a frame, and
// the window takes every waiting message before it draws the next one. A press
// and a release that arrive together (a touchpad tap, a remote-desktop client,
// an accessibility tool) would therefore never make a frame with the button
// down, and the click would be lost. This queue keeps the changes in the order
// they came and hands over at most one change of each button per frame; the
// rest follow in the next frames (about 16 ms apart, so that two clicks stay a
// double click). Keyboard and wheel input do not pass through it.
#pragma once

#include <array>
#include <cstddef>
#include <deque>

#include <imgui.h>

namespace tessun::apps {

class MouseButtonQueue {
public:
    // Left, right, middle and the two extra buttons, as Dear ImGui numbers them.
    static constexpr int kButtons = 5;

    // Button `button` went down (or up) with the pointer at (x, y), in client
    // coordinates. Other button numbers are ignored.
    void push(int button, bool down, float x, float y);

    // Whether a button is down after every change pushed so far (the window
    // holds the pointer while one is, so that the release comes to it).
    bool anyDown() const;

    // Whether changes wait for the coming frames.
    bool pending() const { return !changes_.empty(); }

    // Before a frame: hands the oldest changes to `io`, with the pointer where
    // they happened, and keeps the rest. A frame takes changes in order while
    // each is of a button that has not changed in this frame and at the
    // position of the frame's first change.
    void handOver(ImGuiIO& io);

private:
    struct Change {
        int button;
        bool down;
        ImVec2 position;
    };
    std::deque<Change> changes_;
    std::array<bool, kButtons> down_{};
};

} // namespace tessun::apps
