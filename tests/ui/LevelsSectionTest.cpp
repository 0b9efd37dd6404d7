// "Audio Levels": which level is shown, the stale mark, the bars and the
// detection indicator.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "tests/ui/UiTestSupport.h"

namespace tessun::test {
namespace {

using namespace std::chrono_literals;

const ImVec4 kDetectingFill{1.0f, 0.55f, 0.0f, 1.0f};

class LevelsTest : public WindowTest {
protected:
    LevelsTest() {
        app.driverLevelDb = -12.5f;
        app.driverLevel = 0.42f;
        app.inputLevelDb = -26.0f;
        app.inputLevel = 0.5f;
    }
};

TEST_F(LevelsTest, DriverLevelWhileLoadedLocalLevelOtherwise) {
    app.driverLoaded = true;
    app.lastLevelPoll = std::chrono::steady_clock::now();
    const Frame driverShown = frame();
    EXPECT_EQ(driverShown.lineStartingWith("Input Level:"), "Input Level: -12.5 dB");
    EXPECT_NE(driverShown.lineStartingWith("42%"), "") << driverShown.text();

    app.driverLoaded = false;
    app.lastLevelPoll = {};
    const Frame localShown = frame();
    EXPECT_EQ(localShown.lineStartingWith("Input Level:"), "Input Level: -26.0 dB") << "never stale";
    EXPECT_NE(localShown.lineStartingWith("50%"), "") << localShown.text();
}

TEST_F(LevelsTest, StaleMarkAfterMoreThanASecondWithoutALevelRead) {
    app.driverLoaded = true;
    const struct {
        std::chrono::milliseconds since;
        const char* line;
    } cases[] = {{0ms, "Input Level: -12.5 dB"},
                 {800ms, "Input Level: -12.5 dB"},
                 {1500ms, "Input Level: -12.5 dB (stale)"},
                 {60s, "Input Level: -12.5 dB (stale)"}};
    for (const auto& c : cases) {
        app.lastLevelPoll = std::chrono::steady_clock::now() - c.since;
        EXPECT_EQ(frame().lineStartingWith("Input Level:"), c.line) << c.since.count() << " ms";
    }
}

TEST_F(LevelsTest, ConfidenceFlatnessAndEnergy) {
    app.confidence = 0.734f;
    app.flatness = 0.1234f;
    app.energyDb = -33.333f;
    const Frame shown = frame();
    EXPECT_NE(shown.lineStartingWith("Confidence: 73%"), "");
    EXPECT_NE(shown.lineStartingWith("73%"), "") << "the bar shows the same share";
    EXPECT_NE(shown.lineStartingWith("Spectral Flatness: 0.123"), "");
    EXPECT_NE(shown.lineStartingWith("Energy: -33.3 dB"), "");
}

TEST_F(LevelsTest, ConfidenceBarIsOrangeOnlyWhileDetecting) {
    app.confidence = 0.8f;
    app.detecting = false;
    EXPECT_FALSE(frame().drewColour(kDetectingFill));
    app.detecting = true;
    EXPECT_TRUE(frame().drewColour(kDetectingFill));
}

TEST_F(LevelsTest, IndicatorStates) {
    const struct {
        bool triggered;
        bool detecting;
        const char* label;
        ImVec4 colour;
    } cases[] = {
        {false, false, "NOT DETECTED", ImVec4(0.24f, 0.24f, 0.24f, 1.0f)},
        {false, true, "DETECTING... (120 ms / 450 ms)", ImVec4(1.0f, 0.78f, 0.0f, 1.0f)},
        {true, true, "TRIGGERED", ImVec4(0.0f, 0.78f, 0.0f, 1.0f)},
    };
    app.detectElapsedMs = 120;
    app.detectionTimeMs = 450;
    for (const auto& c : cases) {
        app.triggered = c.triggered;
        app.detecting = c.detecting;
        const Frame shown = frame();
        const UiItem* indicator = shown.item(c.label);
        ASSERT_NE(indicator, nullptr) << c.label << " in:\n" << shown.text();
        EXPECT_EQ(packed(indicator->buttonColour), packed(c.colour)) << c.label;
        EXPECT_TRUE(shown.drewColour(c.colour)) << c.label;
        EXPECT_FLOAT_EQ(indicator->rect.GetHeight(), 50.0f);
        EXPECT_GE(indicator->rect.GetWidth(),
                  ImGui::GetIO().DisplaySize.x - 2.0f * ImGui::GetStyle().WindowPadding.x - 1.0f);

        // Hovered or pressed, it keeps its colour and does nothing.
        const Frame pressed = click(c.label);
        EXPECT_TRUE(pressed.drewColour(c.colour)) << c.label;
        ui.movePointerAway();
    }
}

// The capture thread changes `detecting` at any moment; the colour push and
// pop of the confidence bar must pair on every frame anyway.
TEST_F(LevelsTest, DetectingFlippingDuringFramesKeepsTheColourStackBalanced) {
    app.confidence = 0.6f;
    std::atomic<bool> stop{false};
    std::thread flipper([this, &stop] {
        while (!stop) {
            app.detecting = !app.detecting;
        }
    });
    // At least 300 frames, and on, within a generous bound, until the flipper
    // has been scheduled during frames of both kinds (on a loaded machine it
    // may not run at all for a while).
    int frames = 0;
    int orangeFrames = 0;
    while (frames < 300 || ((orangeFrames == 0 || orangeFrames == frames) && frames < 20000)) {
        orangeFrames += frame().drewColour(kDetectingFill) ? 1 : 0;
        ++frames;
    }
    stop = true;
    flipper.join();
    // Both kinds of frame were drawn, and the library found no unbalanced pop.
    EXPECT_GT(orangeFrames, 0);
    EXPECT_LT(orangeFrames, frames);
}

} // namespace
} // namespace tessun::test
