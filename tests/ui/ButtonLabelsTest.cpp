// Every button of the window shows its whole label: at least its given size,
// and wider where the label and the frame's padding need more room.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/ui/UiTestSupport.h"

namespace tessun::test {
namespace {

class ButtonLabelsTest : public WindowTest {};

struct ButtonSize {
    const char* label;
    float width;
    float height;
};

TEST_F(ButtonLabelsTest, EveryButtonHoldsItsWholeLabelAndKeepsAtLeastItsSize) {
    const struct {
        const char* view;
        std::function<void(apps::TessunApp&)> show;
        std::vector<ButtonSize> buttons;
    } views[] = {
        {"an error, a missing device and a trained profile",
         [](apps::TessunApp& a) {
             a.lastError = std::string("mic_open_failed");
             a.audioDeviceState = "missing";
             a.profileTrained = true;
         },
         {{"Clear", 80.0f, 24.0f},
          {"Re-pick device", 120.0f, 24.0f},
          {"Train Pattern", 120.0f, 30.0f},
          {"Discard Profile", 120.0f, 24.0f}}},
        {"the discard question",
         [](apps::TessunApp& a) { a.training.discardRequested = true; },
         {{"Discard", 120.0f, 30.0f}, {"Keep", 120.0f, 30.0f}}},
        {"collecting",
         [](apps::TessunApp& a) {
             a.training.trainingActive = true;
             a.training.progress.state = "collecting";
         },
         {{"Cancel Training", 120.0f, 30.0f}}},
        {"the preview",
         [](apps::TessunApp& a) {
             a.training.trainingActive = true;
             a.training.progress.state = "ready";
         },
         {{"Recompute Thresholds", 140.0f, 30.0f},
          {"Confirm & Save", 140.0f, 30.0f},
          {"Discard Preview", 120.0f, 24.0f}}},
    };
    const ImVec2 padding = ImGui::GetStyle().FramePadding;
    for (const auto& view : views) {
        view.show(app);
        frame(); // a popup is laid out on its first frame and shown from the next
        const Frame shown = frame();
        for (const ButtonSize& expected : view.buttons) {
            SCOPED_TRACE(std::string(view.view) + ": " + expected.label);
            const UiItem* button = shown.item(expected.label);
            ASSERT_NE(button, nullptr) << shown.text();
            const ImVec2 label = ImGui::CalcTextSize(expected.label);
            EXPECT_GE(button->rect.GetWidth(), expected.width);
            EXPECT_GE(button->rect.GetHeight(), expected.height);
            EXPECT_GE(button->rect.GetWidth(), label.x + 2.0f * padding.x);
            EXPECT_GE(button->rect.GetHeight(), label.y + 2.0f * padding.y);
            // What the user reads: every letter drawn, none cut at the edge.
            EXPECT_TRUE(shown.shows(expected.label)) << shown.text();
        }
    }
}

} // namespace
} // namespace tessun::test
