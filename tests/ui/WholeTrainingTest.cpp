// A training from start to saved profile, through the window's buttons, with
// the real application object polling the simulated driver: every frame is
// one pass of the main loop (the poll, then the window), on the harness's
// steady clock.
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/app/AppTestSupport.h"
#include "tests/driver/DriverTestSupport.h"
#include "tests/ui/UiTestSupport.h"

namespace tessun::test {
namespace {

using namespace std::chrono_literals;
using apptest::AppHarness;
using apptest::AppHarnessOptions;

AppHarnessOptions withDriver(std::chrono::milliseconds collect, std::chrono::milliseconds compute) {
    AppHarnessOptions options;
    options.driver->collectDuration = collect;
    options.driver->computeDuration = compute;
    return options;
}

class WindowOverApp : public ::testing::Test {
protected:
    explicit WindowOverApp(AppHarnessOptions options = withDriver(800ms, 600ms))
        : harness(std::move(options)) {
        draw = [this] {
            harness.clock.advance(kPass);
            harness.app.pollDriverHealth();
            harness.app.renderUI();
        };
    }

    void SetUp() override {
        ASSERT_TRUE(harness.initialize());
        // No capture endpoint is listed here; the detector is the one a
        // device would have, still without a profile.
        harness.installDetector();
        ASSERT_FALSE(harness.app.detector->isTrained());
        // The driver's health answer, which enables "Train Pattern", comes
        // in a pass after the one that shows it loaded.
        passUntil(
            [](const Frame& f) {
                const UiItem* train = f.item("Train Pattern");
                return f.shows("Driver: Loaded") && train && !train->disabled;
            },
            "the driver loaded, with its audio enabled");
    }

    // Draws passes until `shown` holds for one (the driver works in real
    // time, so a little real time passes too); fails after five seconds.
    Frame passUntil(const std::function<bool(const Frame&)>& shown, const char* what) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            const Frame f = ui.frame(draw);
            if (shown(f)) {
                return f;
            }
            std::this_thread::sleep_for(2ms);
        }
        ADD_FAILURE() << "never shown: " << what << "; the last frame drew:\n" << ui.last().text();
        return ui.last();
    }
    Frame passUntilShows(const std::string& text) {
        return passUntil([&text](const Frame& f) { return f.shows(text); }, text.c_str());
    }

    static constexpr std::chrono::milliseconds kPass{20};
    AppHarness harness;
    apps::TessunApp& app = harness.app;
    UiHarness ui;
    UiHarness::Draw draw;
};

// The share of samples the collecting bar shows, or -1 when it shows none.
int samplesShown(const Frame& frame) {
    static const std::regex bar(R"(^(\d+)/100 samples$)");
    for (const std::string& line : frame.lines()) {
        std::smatch match;
        if (std::regex_match(line, match, bar)) {
            return std::stoi(match[1]);
        }
    }
    return -1;
}

TEST_F(WindowOverApp, TrainPatternToProfileSaved) {
    const Frame start = ui.last();
    EXPECT_TRUE(start.shows("Status: No profile loaded"));
    ASSERT_NE(start.item("Train Pattern"), nullptr);
    EXPECT_FALSE(start.item("Train Pattern")->disabled);

    // Collecting, with the bar filling up.
    ui.click(draw, "Train Pattern");
    passUntilShows("Cover mic now!");
    const Frame collecting =
        passUntil([](const Frame& f) { return samplesShown(f) > 0; }, "samples collected");
    EXPECT_LT(samplesShown(collecting), 100);
    EXPECT_NE(collecting.item("Cancel Training"), nullptr);

    passUntilShows("Computing thresholds...");
    const Frame ready =
        passUntilShows("Preview ready - confirm to save, or recompute with a different sensitivity");
    EXPECT_TRUE(ready.shows("Sensitivity: 0.70")) << ready.text();
    EXPECT_NE(ready.lineStartingWith("Energy threshold: "), "");
    EXPECT_NE(ready.lineStartingWith("Spectral profile: mean "), "");
    EXPECT_NE(ready.lineStartingWith("Spectral profile: mean ").find(", 1025 bins"), std::string::npos);

    // Recompute at the slider's far right: the driver's preview follows.
    ui.drag(draw, "##recompute_sensitivity", 0.5f, 1.0f);
    ui.click(draw, "Recompute Thresholds");
    const Frame recomputed = passUntilShows("Sensitivity: 1.00");
    EXPECT_NE(recomputed.lineStartingWith("Energy threshold: "),
              ready.lineStartingWith("Energy threshold: "));

    // A value typed past the slider's end is refused, and the preview stays.
    app.training.recomputeSensitivity = 1.5f;
    ui.click(draw, "Recompute Thresholds");
    const Frame refused = passUntilShows("Invalid sensitivity: must be between 0.0 and 1.0");
    EXPECT_TRUE(refused.shows("Sensitivity: 1.00"));
    app.training.recomputeSensitivity = 1.0f;

    // Confirm: the poll sees the profile finalized and reloads it.
    ui.click(draw, "Confirm & Save");
    const Frame saved = passUntilShows("Profile saved");
    EXPECT_EQ(saved.textColour("Profile saved"), packed(kOrange));
    EXPECT_TRUE(app.profileTrained);
    EXPECT_TRUE(app.detector->isTrained()) << "the saved profile was reloaded";
    EXPECT_TRUE(std::filesystem::exists(harness.profilePath()));
    const Frame after = passUntilShows("Status: Profile trained and ready");
    EXPECT_NE(after.item("Discard Profile"), nullptr);
    EXPECT_NE(after.item("Train Pattern"), nullptr);

    // Three seconds later the toast is gone.
    harness.clock.advance(3s);
    EXPECT_FALSE(ui.frame(draw).shows("Profile saved"));
}

TEST_F(WindowOverApp, CancelTrainingEndsTheDriversTrainingToo) {
    ui.click(draw, "Train Pattern");
    passUntilShows("Cover mic now!");
    ui.click(draw, "Cancel Training");
    const Frame back = passUntilShows("Train Pattern");
    EXPECT_FALSE(back.shows("Cover mic now!"));
    EXPECT_FALSE(app.training.trainingActive);
    EXPECT_EQ(app.driverClient->getTrainingProgress()->state, "cancelled");
    // The poll does not take the cancelled training up again.
    for (int i = 0; i < 60; ++i) {
        ui.frame(draw);
    }
    EXPECT_NE(ui.last().item("Train Pattern"), nullptr);
}

TEST_F(WindowOverApp, DiscardPreviewEndsTheDriversTraining) {
    ui.click(draw, "Train Pattern");
    passUntilShows("Preview ready");
    ui.click(draw, "Discard Preview");
    passUntilShows("Train Pattern");
    EXPECT_EQ(app.driverClient->getTrainingProgress()->state, "cancelled");
    EXPECT_FALSE(app.profileTrained);
    EXPECT_FALSE(std::filesystem::exists(harness.profilePath()));
}

TEST_F(WindowOverApp, TrainingStartedElsewhereGivesTheConflictToast) {
    // Just after a health read has been answered, so that the poll has not
    // seen the training started by another client when the button is pressed.
    passUntil([this](const Frame&) { return app.lastHealthCheck == harness.clock.now(); }, "a health read");
    app.waitForDriverReads();
    ui.frame(draw); // takes its answer
    auto other = steamvr::createDriverApi("127.0.0.1", apptest::kFirstPort, apptest::kLastPort);
    ASSERT_TRUE(test::connectWithRetry(*other));
    ASSERT_EQ(other->startTraining().status, steamvr::RequestStatus::Ok);

    const Frame pressed = ui.click(draw, "Train Pattern");
    EXPECT_TRUE(app.training.trainingActive);
    // The toast at once; the training's view once its progress has come.
    passUntilShows("Training already in progress");
    const Frame followed =
        passUntil([](const Frame& f) { return f.shows("Cover mic now!"); }, "the training followed");
    EXPECT_TRUE(followed.shows("Training already in progress")) << followed.text();
}

TEST_F(WindowOverApp, AudioDisabledInTheDriver) {
    // The driver's audio goes off, just after a health read has been
    // answered, before the poll notices: the press is refused with a toast,
    // and the next health read greys the button out.
    passUntil([this](const Frame&) { return app.lastHealthCheck == harness.clock.now(); }, "a health read");
    app.waitForDriverReads();
    ui.frame(draw); // takes its answer
    harness.driver->setAudioEnabled(false);
    ui.click(draw, "Train Pattern");
    EXPECT_FALSE(app.training.trainingActive);
    const Frame toast = passUntilShows("Driver audio is disabled - enable in driver settings to train");
    ASSERT_NE(toast.item("Train Pattern"), nullptr);
    const Frame greyed =
        passUntil([](const Frame& f) { return f.item("Train Pattern") && f.item("Train Pattern")->disabled; },
                  "greyed out");
    EXPECT_EQ(greyed.textColour("Driver audio is disabled - enable in driver settings to train"),
              packed(kOrange));
}

// A driver that loses every progress answer after "Confirm & Save": once the
// reads have failed for 2 s the window stops following and loads the profile
// that the driver accepted to save.
class LostProgressAnswers : public WindowOverApp {
protected:
    static AppHarnessOptions losing() {
        AppHarnessOptions options = withDriver(800ms, 600ms);
        options.driver->progressDropsAfterFinalize = 100000;
        return options;
    }
    LostProgressAnswers() : WindowOverApp(losing()) {}
};

TEST_F(LostProgressAnswers, AConfirmedProfileIsLoadedAllTheSame) {
    ui.click(draw, "Train Pattern");
    passUntilShows("Preview ready - confirm to save, or recompute with a different sensitivity");
    ui.click(draw, "Confirm & Save");
    const auto confirmedAt = harness.clock.now();
    const Frame saved = passUntilShows("Profile saved");
    EXPECT_GE(harness.clock.now() - confirmedAt, 2s) << "not on the first lost answer";
    EXPECT_TRUE(saved.shows("Status: Profile trained and ready")) << saved.text();
    EXPECT_TRUE(app.detector->isTrained());
}

class SilentMicrophone : public WindowOverApp {
protected:
    static AppHarnessOptions silent() {
        AppHarnessOptions options = withDriver(800ms, 100ms);
        options.driver->microphoneSilent = true;
        options.driver->noSampleTimeout = 300ms;
        return options;
    }
    SilentMicrophone() : WindowOverApp(silent()) {}
};

TEST_F(SilentMicrophone, TrainingThatHearsNothingTimesOut) {
    ui.click(draw, "Train Pattern");
    const Frame timedOut = passUntilShows("Training timed out - no samples collected in 30 s");
    EXPECT_EQ(timedOut.textColour("Training timed out - no samples collected in 30 s"), packed(kRed));
    const Frame back = passUntilShows("Train Pattern");
    EXPECT_TRUE(back.shows("Training timed out - no samples collected in 30 s"))
        << "under the start view too";
}

// The levels section over the real sample path: blocks of the covered
// microphone's sound, fed as the capture thread feeds them, with a detector
// that holds the profile they were trained on.
TEST(WindowOverSamplePath, IndicatorCountsUpToTriggeredAndBackOnSilence) {
    AppHarnessOptions options;
    options.driver.reset();
    options.configJson = R"({"detection": {"minDurationMs": 100}})";
    AppHarness harness(options);
    ASSERT_TRUE(apptest::writeNoiseProfile(harness.profilePath()));
    ASSERT_TRUE(harness.initialize());
    harness.installDetector();
    harness.app.detectionTimeMs = 150;
    UiHarness ui;
    const UiHarness::Draw draw = [&harness] { harness.app.renderUI(); };
    apptest::NoiseSource noise;

    // The label of the big indicator and its colour, as drawn.
    const auto indicator = [&ui, &draw]() {
        const Frame shown = ui.frame(draw);
        for (const UiItem& item : shown.items()) {
            if (item.label == "NOT DETECTED" || item.label == "TRIGGERED" ||
                item.label.rfind("DETECTING", 0) == 0) {
                return std::make_pair(item.label, packed(item.buttonColour));
            }
        }
        ADD_FAILURE() << "no indicator in:\n" << shown.text();
        return std::make_pair(std::string(), ImU32{0});
    };
    EXPECT_EQ(indicator().first, "NOT DETECTED");

    // Covered: the indicator counts up through its detecting label, then
    // turns to TRIGGERED once the run reaches the detection time.
    std::vector<std::string> labels;
    for (int block = 0; block < 100 && (labels.empty() || labels.back() != "TRIGGERED"); ++block) {
        harness.feed(noise.block(apptest::kPacketFrames, 0.5f));
        const std::string label = indicator().first;
        if (labels.empty() || labels.back() != label) {
            labels.push_back(label);
        }
    }
    ASSERT_GE(labels.size(), 4u) << "not detected, detecting (counting), triggered";
    EXPECT_EQ(labels.front(), "NOT DETECTED");
    EXPECT_EQ(labels[1], "DETECTING... (0 ms / 150 ms)");
    EXPECT_EQ(labels[2], "DETECTING... (10 ms / 150 ms)");
    EXPECT_EQ(labels[labels.size() - 2], "DETECTING... (140 ms / 150 ms)");
    EXPECT_EQ(labels.back(), "TRIGGERED");
    EXPECT_EQ(indicator().second, packed(ImVec4(0.0f, 0.78f, 0.0f, 1.0f)));
    EXPECT_TRUE(ui.last().drewColour(ImVec4(1.0f, 0.55f, 0.0f, 1.0f))) << "the confidence bar is orange";

    // Uncovered: back to NOT DETECTED once the detector lets go.
    std::string label;
    for (int block = 0; block < 100 && label != "NOT DETECTED"; ++block) {
        harness.feed(std::vector<float>(apptest::kPacketFrames, 0.0f));
        label = indicator().first;
    }
    EXPECT_EQ(label, "NOT DETECTED");
    EXPECT_EQ(indicator().second, packed(ImVec4(0.24f, 0.24f, 0.24f, 1.0f)));
}

} // namespace
} // namespace tessun::test
