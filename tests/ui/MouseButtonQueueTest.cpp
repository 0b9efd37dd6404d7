// The window's mouse-button queue in front of Dear ImGui: clicks whose press
// and release arrive between two frames (a touchpad tap, a remote desktop)
// count once each, with the pointer where each change happened.
#include <gtest/gtest.h>

#include <vector>

#include "apps/MouseButtonQueue.h"
#include "tests/ui/UiHarness.h"

namespace tessun::test {
namespace {

constexpr int kLeft = 0;
constexpr int kRight = 1;

// One button change, over the button or beside it.
struct Change {
    int button;
    bool down;
    bool overButton;
};

class MouseButtonQueueTest : public ::testing::Test {
protected:
    MouseButtonQueueTest() {
        draw = [this] {
            ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
            ImGui::SetNextWindowSize(ImVec2(300.0f, 200.0f));
            ImGui::Begin("Tessun");
            ImGui::SetCursorPos(ImVec2(100.0f, 100.0f));
            if (ImGui::Button("Train Pattern", ImVec2(120.0f, 30.0f))) {
                ++presses;
            }
            if (ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) {
                ++doubleClicks;
            }
            ImGui::End();
        };
        const UiItem* button = ui.frame(draw).item("Train Pattern");
        EXPECT_NE(button, nullptr);
        if (button != nullptr) {
            over = button->centre();
        }
    }

    // The changes of one batch arrive together: all of them before the next frame.
    void arrive(const std::vector<Change>& batch) {
        for (const Change& change : batch) {
            const ImVec2 at = change.overButton ? over : beside;
            queue.push(change.button, change.down, at.x, at.y);
        }
        frame();
    }

    // A frame as the window draws it: the queue's next changes, then the panel.
    void frame() {
        queue.handOver(ImGui::GetIO());
        ui.frame(draw);
    }

    // Frames until the queue has handed over everything, and one more.
    void drain() {
        for (int limit = 0; queue.pending() && limit < 100; ++limit) {
            frame();
        }
        EXPECT_FALSE(queue.pending());
        frame();
    }

    UiHarness ui;
    UiHarness::Draw draw;
    apps::MouseButtonQueue queue;
    ImVec2 over;
    ImVec2 beside{20.0f, 20.0f};
    int presses = 0;
    int doubleClicks = 0;
};

TEST_F(MouseButtonQueueTest, EveryClickCountsOnceWhateverArrivesTogether) {
    const Change leftDown{kLeft, true, true};
    const Change leftUp{kLeft, false, true};
    const struct {
        const char* name;
        std::vector<std::vector<Change>> batches;
        int presses;
        int doubleClicks;
    } cases[] = {
        {"press and release in frames of their own", {{leftDown}, {leftUp}}, 1, 0},
        {"press and release in one batch (a tap)", {{leftDown, leftUp}}, 1, 0},
        {"two clicks in one batch", {{leftDown, leftUp, leftDown, leftUp}}, 2, 1},
        {"three clicks in one batch", {{leftDown, leftUp, leftDown, leftUp, leftDown, leftUp}}, 3, 1},
        {"two taps in batches of their own", {{leftDown, leftUp}, {leftDown, leftUp}}, 2, 1},
        {"a right click inside a left one",
         {{leftDown, {kRight, true, true}, {kRight, false, true}, leftUp}},
         1,
         0},
        {"pressed beside the button, released over it", {{{kLeft, true, false}, leftUp}}, 0, 0},
        {"pressed over the button, released beside it", {{leftDown, {kLeft, false, false}}}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        presses = 0;
        doubleClicks = 0;
        for (const auto& batch : c.batches) {
            arrive(batch);
        }
        drain();
        EXPECT_EQ(presses, c.presses);
        EXPECT_EQ(doubleClicks, c.doubleClicks);
        EXPECT_FALSE(queue.anyDown());
        // Far apart from the next case's clicks, so that none makes a double click with them.
        for (int i = 0; i < 60; ++i) {
            frame();
        }
    }
}

TEST_F(MouseButtonQueueTest, AFrameTakesOneChangePerButtonInTheOrderTheyCame) {
    queue.push(kLeft, true, over.x, over.y);
    queue.push(kRight, true, over.x, over.y);
    queue.push(kLeft, false, over.x, over.y);
    EXPECT_TRUE(queue.anyDown()) << "the right button is still down";
    ImGuiIO& io = ImGui::GetIO();

    queue.handOver(io);
    EXPECT_TRUE(io.MouseDown[kLeft]);
    EXPECT_TRUE(io.MouseDown[kRight]) << "another button changes in the same frame";
    queue.handOver(io);
    EXPECT_FALSE(io.MouseDown[kLeft]);
    EXPECT_TRUE(io.MouseDown[kRight]);
    EXPECT_FALSE(queue.pending());

    // A change at another position waits for a frame of its own, so that the
    // pointer is where it happened.
    queue.push(kRight, false, beside.x, beside.y);
    queue.push(kLeft, true, over.x, over.y);
    queue.handOver(io);
    EXPECT_FALSE(io.MouseDown[kRight]);
    EXPECT_FALSE(io.MouseDown[kLeft]);
    EXPECT_EQ(io.MousePos.x, beside.x);
    queue.handOver(io);
    EXPECT_TRUE(io.MouseDown[kLeft]);
    EXPECT_EQ(io.MousePos.x, over.x);
    EXPECT_EQ(io.MousePos.y, over.y);

    // Without changes the pointer stays where the window's backend put it.
    io.MousePos = ImVec2(7.0f, 8.0f);
    queue.handOver(io);
    EXPECT_EQ(io.MousePos.x, 7.0f);
    EXPECT_TRUE(io.MouseDown[kLeft]);
}

TEST_F(MouseButtonQueueTest, UnknownButtonsAreIgnored) {
    queue.push(-1, true, over.x, over.y);
    queue.push(apps::MouseButtonQueue::kButtons, true, over.x, over.y);
    EXPECT_FALSE(queue.pending());
    EXPECT_FALSE(queue.anyDown());
}

} // namespace
} // namespace tessun::test
