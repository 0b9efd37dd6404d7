#include <algorithm>

#include "apps/ui/Sections.h"

namespace tessun::apps::ui {

bool button(const char* label, const ImVec2& size) {
    const ImVec2 text = ImGui::CalcTextSize(label, nullptr, true);
    const ImVec2 padding = ImGui::GetStyle().FramePadding;
    const auto atLeast = [](float given, float needed) {
        return given > 0.0f ? std::max(given, needed) : given;
    };
    return ImGui::Button(label, ImVec2(atLeast(size.x, text.x + padding.x * 2.0f),
                                       atLeast(size.y, text.y + padding.y * 2.0f)));
}

} // namespace tessun::apps::ui
