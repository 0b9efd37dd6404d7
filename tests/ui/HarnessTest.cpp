// The headless interface itself: what it reads back and that an unbalanced
// colour push fails the test it runs in.
#include <gtest/gtest.h>

#include "tests/ui/UiTestSupport.h"

namespace tessun::test {
namespace {

TEST(UiHarness, ReadsTextsColoursItemsAndClicks) {
    UiHarness ui;
    int presses = 0;
    const UiHarness::Draw draw = [&presses] {
        ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
        ImGui::SetNextWindowSize(ImVec2(300.0f, 200.0f));
        ImGui::Begin("Tessun");
        ImGui::TextColored(ImVec4(0.0f, 1.0f, 0.0f, 1.0f), "Green %s", "line");
        ImGui::Text("plain");
        if (ImGui::Button("Press me", ImVec2(100.0f, 20.0f))) {
            ++presses;
        }
        ImGui::End();
    };
    const Frame first = ui.frame(draw);
    EXPECT_TRUE(first.shows("Green line"));
    EXPECT_EQ(first.textColour("Green line"), packed(kGreen));
    EXPECT_EQ(first.textColour("plain"), packed(ImGui::GetStyle().Colors[ImGuiCol_Text]));
    EXPECT_FALSE(first.textColour("absent"));
    const UiItem* button = first.item("Press me");
    ASSERT_NE(button, nullptr);
    EXPECT_FLOAT_EQ(button->rect.GetWidth(), 100.0f);
    EXPECT_FALSE(button->disabled);

    ui.hover(draw, "Press me");
    EXPECT_EQ(presses, 0);
    ui.click(draw, "Press me");
    EXPECT_EQ(presses, 1);
}

TEST(UiHarness, UnbalancedColourPushFailsTheFrame) {
    UiHarness ui;
    ui.expectAssertions(true);
    EXPECT_THROW(ui.frame([] {
        ImGui::Begin("Tessun");
        ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(1.0f, 0.0f, 0.0f, 1.0f));
        ImGui::End();
    }),
                 ImGuiAssertion);
}

TEST(UiHarness, PopWithoutPushFailsTheFrame) {
    UiHarness ui;
    ui.expectAssertions(true);
    EXPECT_THROW(ui.frame([] {
        ImGui::Begin("Tessun");
        ImGui::PopStyleColor();
        ImGui::End();
    }),
                 ImGuiAssertion);
}

} // namespace
} // namespace tessun::test
