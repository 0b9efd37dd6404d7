#include "apps/MouseButtonQueue.h"

#include <algorithm>

namespace tessun::apps {

void MouseButtonQueue::push(int button, bool down, float x, float y) {
    if (button < 0 || button >= kButtons) {
        return;
    }
    changes_.push_back({button, down, ImVec2(x, y)});
    down_[static_cast<std::size_t>(button)] = down;
}

bool MouseButtonQueue::anyDown() const {
    return std::any_of(down_.begin(), down_.end(), [](bool down) { return down; });
}

void MouseButtonQueue::handOver(ImGuiIO& io) {
    std::array<bool, kButtons> changed{};
    bool first = true;
    ImVec2 position;
    while (!changes_.empty()) {
        const Change& change = changes_.front();
        const auto button = static_cast<std::size_t>(change.button);
        const bool samePosition =
            first || (change.position.x == position.x && change.position.y == position.y);
        if (changed[button] || !samePosition) {
            break;
        }
        io.MouseDown[button] = change.down;
        io.MousePos = change.position;
        position = change.position;
        changed[button] = true;
        first = false;
        changes_.pop_front();
    }
}

} // namespace tessun::apps
