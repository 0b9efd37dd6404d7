// "Training" through the user's clicks against the simulated driver: the
// start view, the progress views, their requests and toasts, and discarding
// the local profile.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/TextEncoding.h"
#include "tests/ui/UiTestSupport.h"

namespace tessun::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using steamvr::TrainingProgress;

// Tooltip on the greyed-out "Train Pattern" button while no driver is loaded.
constexpr const char* kNotLoaded = "Driver not loaded - settings cannot be changed";
// Orange line drawn when the driver is up but its audio is off. It is also the toast after a start
// the driver refuses for that reason.
constexpr const char* kAudioDisabled = "Driver audio is disabled - enable in driver settings to train";

// Builds a progress record with only the state and counts set. The target defaults to 100, so a
// collecting bar reads collected/100.
TrainingProgress progressIn(const char* state, std::size_t collected = 0, std::size_t target = 100) {
    TrainingProgress progress;
    progress.state = state;
    progress.samplesCollected = collected;
    progress.target = target;
    return progress;
}

class TrainingTest : public WindowTest {
protected:
    // The window follows a training in `progress`, as the poll leaves it.
    void follow(TrainingProgress progress) {
        // Setting trainingActive plus a progress record puts the window in its following views
        // without any driver or poll.
        app.training.trainingActive = true;
        app.training.progress = std::move(progress);
    }
    // Collects the parsed JSON bodies of every POST to path, in the order received. An empty body
    // becomes a null json rather than a parse failure.
    std::vector<json> bodiesOf(const std::string& path) const {
        std::vector<json> out;
        for (const auto& request : driver->receivedRequests()) {
            if (request.method == "POST" && request.path == path) {
                out.push_back(request.body.empty() ? json() : json::parse(request.body));
            }
        }
        return out;
    }
};

// "Train Pattern" is always drawn at 120 × 30 but stays disabled until a driver is loaded with
// audio on. The hover tooltip covers only the not-loaded case, while audio-off gets its own orange
// line. A click on the disabled button sends no start request.
TEST_F(TrainingTest, StartViewIsGreyedOutUntilTheDriverIsLoadedWithAudio) {
    const Frame notLoaded = frame();
    const UiItem* train = notLoaded.item("Train Pattern");
    ASSERT_NE(train, nullptr);
    EXPECT_TRUE(train->disabled);
    EXPECT_FLOAT_EQ(train->rect.GetWidth(), 120.0f);
    EXPECT_FLOAT_EQ(train->rect.GetHeight(), 30.0f);
    EXPECT_FALSE(notLoaded.shows(kAudioDisabled));
    EXPECT_TRUE(hover("Train Pattern").shows(kNotLoaded));

    startDriver();
    app.driverAudioEnabled = false;
    // movePointerAway clears the hover left by the earlier hover(), so the next frame is drawn
    // without the tooltip.
    ui.movePointerAway();
    const Frame audioOff = frame();
    EXPECT_TRUE(audioOff.item("Train Pattern")->disabled);
    EXPECT_EQ(audioOff.textColour(kAudioDisabled), packed(kOrange));
    EXPECT_FALSE(hover("Train Pattern").shows(kNotLoaded));
    click("Train Pattern");
    EXPECT_EQ(requestCount("POST", "/training/start"), 0u);
    EXPECT_FALSE(app.training.trainingActive);

    app.driverAudioEnabled = true;
    const Frame ready = frame();
    EXPECT_FALSE(ready.item("Train Pattern")->disabled);
    EXPECT_FALSE(ready.shows(kAudioDisabled));
}

// An accepted start replaces a stale ready record carrying an old error with a fresh collecting
// one. The new record has 0 samples, the same target of 100, no preview and no error.
TEST_F(TrainingTest, AcceptedStartFollowsFromAFreshCollectingRecord) {
    startDriver();
    app.training.progress = progressIn("ready", 100, 100);
    app.training.progress.lastError = std::string("old");
    frame();
    const auto before = std::chrono::steady_clock::now();
    const Frame started = click("Train Pattern");
    const auto after = std::chrono::steady_clock::now();
    EXPECT_EQ(requestCount("POST", "/training/start"), 1u);
    EXPECT_TRUE(app.training.trainingActive);
    EXPECT_EQ(app.training.progress.state, "collecting");
    EXPECT_EQ(app.training.progress.samplesCollected, 0u);
    EXPECT_EQ(app.training.progress.target, 100u);
    EXPECT_FALSE(app.training.progress.thresholdsPreview);
    EXPECT_FALSE(app.training.progress.lastError);
    // The poll's next call reads the progress at once.
    EXPECT_GE(app.lastProgressPoll, before - 200ms);
    EXPECT_LE(app.lastProgressPoll, after - 200ms);

    const Frame shown = frame();
    EXPECT_EQ(shown.textColour("Cover mic now!"), packed(kOrange));
    EXPECT_TRUE(shown.shows("0/100 samples"));
    EXPECT_NE(shown.item("Cancel Training"), nullptr);
    EXPECT_EQ(shown.item("Train Pattern"), nullptr);
}

TEST_F(TrainingTest, StartOutcomesAndTheirToasts) {
    startDriver();
    frame();

    // A training already runs in the driver: follow it and say so.
    ASSERT_EQ(app.driverClient->startTraining().status, steamvr::RequestStatus::Ok);
    const auto clickedAt = std::chrono::steady_clock::now();
    click("Train Pattern");
    EXPECT_TRUE(app.training.trainingActive);
    EXPECT_GE(app.training.toastExpiry, clickedAt + 3s);
    EXPECT_EQ(frame().textColour("Training already in progress"), packed(kOrange));
    // Cancelling through the client leaves the driver idle for the next case.
    app.driverClient->cancelTraining();

    // The driver's audio went off before the poll noticed.
    app.training.trainingActive = false;
    driver->setAudioEnabled(false);
    frame();
    click("Train Pattern");
    EXPECT_FALSE(app.training.trainingActive);
    const Frame disabled = frame();
    EXPECT_EQ(disabled.textColour(kAudioDisabled), packed(kOrange)) << disabled.text();
    // Only one toast shows at a time, the newest.
    EXPECT_FALSE(disabled.shows("Training already in progress")) << "the new toast replaces the old";

    // Any other failure changes nothing.
    driver->setAudioEnabled(true);
    // The toast is emptied first, so an empty toast after the 500 proves that failure set none.
    app.training.toastText.clear();
    driver->forceReply({"POST", "/training/start", 500, std::string("{}"), 0ms, false, 1});
    click("Train Pattern");
    EXPECT_FALSE(app.training.trainingActive);
    EXPECT_TRUE(app.training.toastText.empty());
    EXPECT_EQ(requestCount("POST", "/training/start"), 4u) << "three presses and the start made by the test";
}

// The toast shows while now is before toastExpiry. With the expiry set to now it is gone on the
// next frame, so a time equal to the expiry counts as expired.
TEST_F(TrainingTest, ToastLastsThreeSeconds) {
    app.training.toastText = "Profile saved";
    app.training.toastExpiry = std::chrono::steady_clock::now() + 3s;
    EXPECT_EQ(frame().textColour("Profile saved"), packed(kOrange));
    app.training.toastExpiry = std::chrono::steady_clock::now();
    EXPECT_FALSE(frame().shows("Profile saved"));
}

// The overlay prints collected/target exactly as given. Even a target of 0 gives "4/0 samples",
// and the frame is still drawn.
TEST_F(TrainingTest, CollectingBar) {
    const struct {
        std::size_t collected;
        std::size_t target;
        const char* overlay;
    } cases[] = {{0, 100, "0/100 samples"}, {37, 100, "37/100 samples"}, {4, 0, "4/0 samples"}};
    for (const auto& c : cases) {
        follow(progressIn("collecting", c.collected, c.target));
        const Frame shown = frame();
        EXPECT_TRUE(shown.shows(c.overlay)) << shown.text();
    }
}

// Each round starts a training through the client, follows it, clicks Cancel, then cancels again
// through the client. That gives four cancel requests in all. Following stops, and "Train Pattern"
// returns, whether the driver accepts the click's cancel or answers 500.
TEST_F(TrainingTest, CancelTrainingStopsFollowingEvenWhenTheRequestFails) {
    startDriver();
    for (const bool fails : {false, true}) {
        ASSERT_EQ(app.driverClient->startTraining().status, steamvr::RequestStatus::Ok);
        if (fails) {
            driver->forceReply({"POST", "/training/cancel", 500, std::string("{}"), 0ms, false, 1});
        }
        follow(progressIn("collecting", 10));
        frame();
        const Frame after = click("Cancel Training");
        EXPECT_FALSE(app.training.trainingActive);
        EXPECT_NE(frame().item("Train Pattern"), nullptr);
        app.driverClient->cancelTraining();
    }
    EXPECT_EQ(requestCount("POST", "/training/cancel"), 4u);
}

// The computing view shows a message but neither a Cancel nor a Train button.
TEST_F(TrainingTest, ComputingView) {
    follow(progressIn("computing", 100));
    const Frame shown = frame();
    EXPECT_TRUE(shown.shows("Computing thresholds..."));
    EXPECT_TRUE(shown.shows("Computing")) << shown.text();
    EXPECT_EQ(shown.item("Cancel Training"), nullptr);
    EXPECT_EQ(shown.item("Train Pattern"), nullptr);
}

// Preview values print with fixed decimals: 0.7 as 0.70, 0.01234 as 0.0123, 0.0441 as 0.044 and
// 0.0123 as 0.012. The bin count 1025 prints as an integer.
TEST_F(TrainingTest, ReadyViewWithAndWithoutPreview) {
    TrainingProgress ready = progressIn("ready", 100);
    ready.thresholdsPreview = steamvr::ThresholdsPreview{0.7f, 0.01234f, {0.0441f, 0.0123f, 1025}};
    follow(ready);
    const Frame shown = frame();
    EXPECT_TRUE(shown.shows("Preview ready - confirm to save, or recompute with a different sensitivity"));
    for (const char* line :
         {"Preview thresholds", "Sensitivity: 0.70", "Energy threshold: 0.0123",
          "Spectral profile: mean 0.044, stddev 0.012, 1025 bins", "Recompute sensitivity:"}) {
        EXPECT_NE(shown.lineStartingWith(line), "") << line << " in:\n" << shown.text();
    }
    // The "##" label gives the slider an id but no visible text. Its starting value 0.5 shows as
    // "0.50".
    const UiItem* slider = shown.item("##recompute_sensitivity");
    ASSERT_NE(slider, nullptr);
    EXPECT_TRUE(shown.shows("0.50")) << "the slider starts at 0.5";
    // "Recompute Thresholds" is wider than its 140, so that its whole label shows.
    const float recomputeWidth =
        ImGui::CalcTextSize("Recompute Thresholds").x + 2.0f * ImGui::GetStyle().FramePadding.x;
    ASSERT_GT(recomputeWidth, 140.0f);
    for (const auto& [label, width, height] :
         {std::tuple{"Recompute Thresholds", recomputeWidth, 30.0f},
          std::tuple{"Confirm & Save", 140.0f, 30.0f}, std::tuple{"Discard Preview", 120.0f, 24.0f}}) {
        const UiItem* button = shown.item(label);
        ASSERT_NE(button, nullptr) << label;
        EXPECT_FLOAT_EQ(button->rect.GetWidth(), width) << label;
        EXPECT_FLOAT_EQ(button->rect.GetHeight(), height) << label;
    }
    // The three buttons share one line, in this order.
    const UiItem* recompute = shown.item("Recompute Thresholds");
    const UiItem* confirm = shown.item("Confirm & Save");
    const UiItem* discard = shown.item("Discard Preview");
    // Equal top edges and ascending left-to-right edges prove the three buttons share one row in
    // the listed order.
    EXPECT_EQ(confirm->rect.Min.y, recompute->rect.Min.y);
    EXPECT_EQ(discard->rect.Min.y, recompute->rect.Min.y);
    EXPECT_LT(recompute->rect.Max.x, confirm->rect.Min.x);
    EXPECT_LT(confirm->rect.Max.x, discard->rect.Min.x);

    // Without a preview the heading and "Confirm & Save" remain, but none of the value lines show.
    app.training.progress.thresholdsPreview.reset();
    const Frame bare = frame();
    EXPECT_TRUE(bare.shows("Preview thresholds"));
    EXPECT_FALSE(bare.shows("Sensitivity:"));
    EXPECT_FALSE(bare.shows("Energy threshold:"));
    EXPECT_NE(bare.item("Confirm & Save"), nullptr);
}

// While following, any state other than collecting, computing or ready draws none of the four
// buttons. The section still draws a line starting with "Training".
TEST_F(TrainingTest, UnknownStateWhileFollowingDrawsNoControls) {
    for (const char* state : {"idle", "finalized", "cancelled", "warming_up"}) {
        follow(progressIn(state));
        const Frame shown = frame();
        for (const char* label : {"Train Pattern", "Cancel Training", "Confirm & Save", "Discard Profile"}) {
            EXPECT_EQ(shown.item(label), nullptr) << label << " in state " << state;
        }
        EXPECT_NE(shown.lineStartingWith("Training"), "");
    }
}

// A driver with zero collect and compute time and a target of 5 reaches ready on its own. The loop
// checks up to 200 times, 10 ms apart (about 2 s), before the assert.
TEST_F(TrainingTest, RecomputeSendsTheSliderValueAndToastsARefusal) {
    sim::SimDriverOptions options;
    options.collectDuration = 0ms;
    options.computeDuration = 0ms;
    options.trainingTarget = 5;
    startDriver(options);
    ASSERT_EQ(app.driverClient->startTraining().status, steamvr::RequestStatus::Ok);
    for (int i = 0; i < 200 && app.driverClient->getTrainingProgress()->state != "ready"; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    follow(*app.driverClient->getTrainingProgress());
    ASSERT_EQ(app.training.progress.state, "ready");
    // The device list comes in the second frame and moves the sections below
    // it: the drag starts where the slider stays.
    frameWithDeviceList();

    // Drag the slider to the right end, then recompute.
    ui.drag(draw, "##recompute_sensitivity", 0.5f, 1.0f);
    EXPECT_FLOAT_EQ(app.training.recomputeSensitivity, 1.0f);
    click("Recompute Thresholds");
    std::vector<json> bodies = bodiesOf("/training/recompute");
    ASSERT_EQ(bodies.size(), 1u);
    // The recompute body carries the slider's value as a number under "sensitivity".
    EXPECT_DOUBLE_EQ(bodies[0]["sensitivity"].get<double>(), 1.0);
    EXPECT_TRUE(app.training.toastText.empty());
    EXPECT_TRUE(app.training.trainingActive);

    // A value typed past the end of the slider is refused by the driver.
    app.training.recomputeSensitivity = 1.5f;
    click("Recompute Thresholds");
    EXPECT_EQ(frame().textColour("Invalid sensitivity: must be between 0.0 and 1.0"), packed(kOrange));
    EXPECT_TRUE(app.training.trainingActive);

    // Any other failure changes nothing.
    app.training.toastText.clear();
    app.training.recomputeSensitivity = 0.3f;
    // A 409 on recompute sets no toast and keeps following.
    driver->forceReply({"POST", "/training/recompute", 409, std::string("{}"), 0ms, false, 1});
    click("Recompute Thresholds");
    EXPECT_TRUE(app.training.toastText.empty());
    EXPECT_TRUE(app.training.trainingActive);
    EXPECT_FLOAT_EQ(app.training.recomputeSensitivity, 0.3f) << "the slider keeps its value";
}

// A refused or conflicting confirm stops following with a toast; an accepted
// one is recorded, so that its profile is loaded however the following ends.
TEST_F(TrainingTest, ConfirmRefusedOrInConflictStopsFollowingWithAToast) {
    startDriver();
    const struct {
        int status;
        bool stopsFollowing;
        bool accepted;
    } cases[] = {{400, true, false}, {409, true, false}, {500, false, false}, {200, false, true}};
    for (const auto& c : cases) {
        follow(progressIn("ready", 100));
        app.training.toastText.clear();
        driver->forceReply({"POST", "/training/finalize", c.status, std::string("{}"), 0ms, false, 1});
        frame();
        click("Confirm & Save");
        EXPECT_EQ(app.training.trainingActive, !c.stopsFollowing) << c.status;
        EXPECT_EQ(app.training.finalizeAccepted, c.accepted) << c.status;
        EXPECT_EQ(frame().shows("Could not save profile - try training again"), c.stopsFollowing) << c.status;
    }
    const std::vector<json> bodies = bodiesOf("/training/finalize");
    ASSERT_EQ(bodies.size(), 4u);
    // The confirm body holds only {"confirm": true}.
    EXPECT_EQ(bodies[0], json({{"confirm", true}})) << "neither a sensitivity nor a threshold";
}

// "Discard Preview" sends exactly one cancel and stops following. "Train Pattern" then returns.
TEST_F(TrainingTest, DiscardPreviewCancelsAndStopsFollowing) {
    startDriver();
    follow(progressIn("ready", 100));
    frame();
    click("Discard Preview");
    EXPECT_FALSE(app.training.trainingActive);
    EXPECT_EQ(requestCount("POST", "/training/cancel"), 1u);
    EXPECT_NE(frame().item("Train Pattern"), nullptr);
}

// The timed-out error shows as a red line whether or not a training is being followed. Any other
// error code does not show that line.
TEST_F(TrainingTest, TimeOutMessageUnderEitherView) {
    TrainingProgress timedOut = progressIn("cancelled", 0);
    timedOut.lastError = std::string("training_timed_out_no_samples");
    for (const bool following : {false, true}) {
        app.training.trainingActive = following;
        app.training.progress = timedOut;
        const Frame shown = frame();
        EXPECT_EQ(shown.textColour("Training timed out - no samples collected in 30 s"), packed(kRed));
    }
    app.training.progress.lastError = std::string("training_failed");
    EXPECT_FALSE(frame().shows("Training timed out"));
}

class DiscardProfileTest : public TrainingTest {
protected:
    // Sets up one 44100 Hz capture device and writes a profile on disk for 44100 Hz and FFT size
    // 1024. It then loads that profile into a detector and marks the profile trained. The 650 ms
    // detection time is what a replacement detector must keep.
    void SetUp() override {
        std::vector<audio::AudioDeviceInfo> devices(1);
        devices[0].id = L"mic";
        devices[0].name = L"Mic";
        devices[0].sampleRate = 44100;
        auto capture = std::make_unique<ScriptedCapture>(devices, app.audioMutex);
        ASSERT_TRUE(capture->selectDevice(L"mic"));
        app.audioCapture = std::move(capture);
        writeProfile(app.configManager->trainingDataPath(), 44100, 1024);
        // The file's bytes are kept to prove that discarding leaves the on-disk profile untouched.
        profileBytes = readBytes(app.configManager->trainingDataPath());
        app.configManager->config().detection.fftSize = 1024;
        app.detector = detection::createNoiseDetector(44100, 1024);
        ASSERT_TRUE(app.detector->loadTrainingData(app.configManager->trainingDataPath()));
        app.profileTrained = true;
        app.detectionTimeMs = 650;
    }

    // "Discard Profile", then the question's "Discard".
    void discardThroughTheQuestion() {
        // The two frames between the clicks let the question's popup be drawn, so "Discard" can be
        // found in it.
        click("Discard Profile");
        frame();
        frame();
        click("Discard");
    }

    std::string profileBytes;
};

TEST_F(DiscardProfileTest, ButtonOnlyWithAProfileBesideTrainPattern) {
    const Frame trained = frame();
    // One text line holding both labels shows "Discard Profile" sits beside "Train Pattern".
    EXPECT_EQ(trained.lineStartingWith("Train Pattern"), "Train Pattern Discard Profile");
    const UiItem* discard = trained.item("Discard Profile");
    ASSERT_NE(discard, nullptr);
    EXPECT_FLOAT_EQ(discard->rect.GetWidth(), 120.0f);
    EXPECT_FLOAT_EQ(discard->rect.GetHeight(), 24.0f);
    EXPECT_EQ(trained.textColour("Status: Profile trained and ready"), packed(kGreen));

    app.profileTrained = false;
    const Frame untrained = frame();
    EXPECT_EQ(untrained.item("Discard Profile"), nullptr);
    EXPECT_EQ(untrained.textColour("Status: No profile loaded"), packed(kOrange));
}

TEST_F(DiscardProfileTest, KeepClosesThePopupAndChangesNothing) {
    frame();
    // The detector's address is kept to prove that Keep leaves the very same detector in place.
    const detection::INoiseDetector* before = app.detector.get();
    const Frame opened = click("Discard Profile");
    frame();
    const Frame popup = frame();
    EXPECT_TRUE(
        popup.shows("Your client-side detection will stop using this profile until you train again or "
                    "restart the driver. The on-disk profile (used by the driver) is unaffected."))
        << popup.text();
    const UiItem* discard = popup.item("Discard");
    ASSERT_NE(discard, nullptr);
    EXPECT_EQ(discard->window, "Discard trained profile?");
    // Only "Discard" is painted red. "Keep" uses another colour and is 120 × 30.
    EXPECT_EQ(packed(discard->buttonColour), packed(kRed));
    EXPECT_TRUE(popup.drewColour(kRed));
    const UiItem* keep = popup.item("Keep");
    ASSERT_NE(keep, nullptr);
    EXPECT_NE(packed(keep->buttonColour), packed(kRed)) << "the red is for Discard only";
    EXPECT_FLOAT_EQ(keep->rect.GetWidth(), 120.0f);
    EXPECT_FLOAT_EQ(keep->rect.GetHeight(), 30.0f);

    click("Keep");
    const Frame closed = frame();
    EXPECT_FALSE(closed.shows("Your client-side detection"));
    EXPECT_EQ(app.detector.get(), before);
    EXPECT_TRUE(app.profileTrained);
    EXPECT_TRUE(app.detector->isTrained());
}

// Discard makes a new untrained detector from the capture's 44100 Hz and the configured FFT size
// 1024, and it keeps the 650 ms minimum. profileTrained is cleared, and the profile file stays
// byte for byte.
TEST_F(DiscardProfileTest, DiscardReplacesTheDetectorWithAnUntrainedOne) {
    frame();
    const detection::INoiseDetector* before = app.detector.get();
    discardThroughTheQuestion();
    EXPECT_NE(app.detector.get(), before);
    EXPECT_FALSE(app.detector->isTrained());
    EXPECT_EQ(app.detector->minDetectionDuration(), 650);
    // detectorsMade records every detector the fixture creates, as (sample rate, FFT size) pairs.
    ASSERT_EQ(detectorsMade.size(), 1u);
    EXPECT_EQ(detectorsMade[0].first, 44100u);
    EXPECT_EQ(detectorsMade[0].second, 1024u) << "the configured FFT size, as at start-up";
    EXPECT_FALSE(app.profileTrained);
    EXPECT_EQ(readBytes(app.configManager->trainingDataPath()), profileBytes) << "the file stays";

    const Frame after = frame();
    EXPECT_FALSE(after.shows("Your client-side detection"));
    EXPECT_EQ(after.item("Discard Profile"), nullptr);
    EXPECT_TRUE(after.shows("Status: No profile loaded"));
}

// A capture with no devices gives no sample rate. So no detector is made and the old one stays,
// yet profileTrained is still cleared.
TEST_F(DiscardProfileTest, DiscardWithoutASampleRateKeepsTheDetector) {
    app.audioCapture =
        std::make_unique<ScriptedCapture>(std::vector<audio::AudioDeviceInfo>{}, app.audioMutex);
    frame();
    const detection::INoiseDetector* before = app.detector.get();
    discardThroughTheQuestion();
    EXPECT_EQ(app.detector.get(), before);
    EXPECT_TRUE(detectorsMade.empty());
    EXPECT_FALSE(app.profileTrained);
}

} // namespace
} // namespace tessun::test
