// "Audio Device" and "Settings" through the user's clicks and drags, against
// the simulated driver; a scripted capture stands in where a real endpoint
// cannot show the case (a device without a sample rate), and the real capture
// on a scripted endpoint where the endpoint must go and come back.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "audio/WASAPIAudioCapture.h"
#include "common/TextEncoding.h"
#include "tests/audio/ScriptedStream.h"
#include "tests/support/ManualClock.h"
#include "tests/support/Wait.h"
#include "tests/ui/UiTestSupport.h"

namespace tessun::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Display names as the simulated driver's device list gives them; the tests find combo entries and
// shown text by these exact strings.
constexpr const char* kHeadset = "Headset Microphone (Ormund VR)";
constexpr const char* kDesk = "Desk Microphone (USB Audio)";
// The ids the driver lists for those names. useScriptedCapture gives the scripted capture the same
// ids, so choosing a name in the combo names a device the capture knows.
constexpr const char* kHeadsetId = "{0.0.1.00000000}.{6c1f0e2a-3b5d-4a7e-9f10-2d8c4b6a0e01}";
constexpr const char* kDeskId = "{0.0.1.00000000}.{9a4e2c7b-1d3f-4b8a-8e22-5f0d7c9b1a02}";
// Tooltip the window shows on a disabled control while the driver is not loaded.
constexpr const char* kNotLoaded = "Driver not loaded - settings cannot be changed";

// The PUT /settings bodies the driver received, oldest first.
std::vector<json> settingsPuts(const sim::SimDriver& driver) {
    // Every PUT /settings body is parsed as JSON, so tests can compare single fields such as
    // audio.deviceId or detection.minDurationMs.
    std::vector<json> out;
    for (const auto& request : driver.receivedRequests()) {
        if (request.method == "PUT" && request.path == "/settings") {
            out.push_back(json::parse(request.body));
        }
    }
    return out;
}

// The narrow id is converted into the wide id the capture uses; a sampleRate of 0 stands for a
// device that reports no rate yet.
audio::AudioDeviceInfo device(const char* id, const wchar_t* name, std::uint32_t sampleRate) {
    audio::AudioDeviceInfo info;
    common::utf8ToWide(id, info.id);
    info.name = name;
    info.sampleRate = sampleRate;
    info.channels = 1;
    info.bitsPerSample = 16;
    return info;
}

class AudioDeviceTest : public WindowTest {
protected:
    // A capture that knows the driver's two devices (or the given ones),
    // running on the headset with a trained detector, as after start-up.
    ScriptedCapture& useScriptedCapture(std::vector<audio::AudioDeviceInfo> devices = {
                                            device(kHeadsetId, L"Headset Microphone (Ormund VR)", 48000),
                                            device(kDeskId, L"Desk Microphone (USB Audio)", 44100)}) {
        // The capture is given the application's audio mutex; the calls it records end in
        // "(locked)" or "(unlocked)", and later tests compare whole call lists.
        auto capture = std::make_unique<ScriptedCapture>(std::move(devices), app.audioMutex);
        // The reference is taken before ownership moves into app.audioCapture and stays valid
        // while the application keeps the capture.
        ScriptedCapture& scripted = *capture;
        // The first listed device is selected and started, so every call list begins with the
        // select and start of that device.
        EXPECT_TRUE(capture->selectDevice(capture->enumerateDevices().front().id));
        capture->start();
        app.audioCapture = std::move(capture);
        // The profile matches the headset's 48000 Hz and 2048-point FFT, so the detector loaded
        // from it reports itself trained.
        writeProfile(app.configManager->trainingDataPath(), 48000, 2048);
        app.detector = detection::createNoiseDetector(48000, 2048);
        app.detector->loadTrainingData(app.configManager->trainingDataPath());
        // The configuration names the running device, so the combo shows it and choosing it again
        // sends no PUT.
        app.configManager->config().audio.deviceId = app.audioCapture->currentDevice().id;
        return scripted;
    }
};

TEST_F(AudioDeviceTest, ListIsFetchedOnceAndNamesTheConfiguredDevice) {
    startDriver();
    // The same id as kDeskId, written as a wide string.
    app.configManager->config().audio.deviceId = L"{0.0.1.00000000}.{9a4e2c7b-1d3f-4b8a-8e22-5f0d7c9b1a02}";
    const Frame first = frameWithDeviceList();
    EXPECT_TRUE(first.shows(kDesk)) << first.text();
    EXPECT_FALSE(first.shows(kHeadset));
    const UiItem* combo = first.item("##Dev");
    ASSERT_NE(combo, nullptr);
    EXPECT_FALSE(combo->disabled);
    frame();
    frame();
    // Three frames, one GET: once fetched, the list is kept and not asked for again.
    EXPECT_EQ(requestCount("GET", "/devices"), 1u);

    // A configured id the driver does not list shows the first entry.
    app.configManager->config().audio.deviceId = L"gone";
    // An id missing from the list falls back to the first entry, the headset.
    EXPECT_TRUE(frame().shows(kHeadset));
}

// A failed fetch is not repeated on every frame: it is tried again 1 s later,
// then 2 s after the second failure, doubling up to 30 s. Each answer is taken
// by the frame after the one that asked.
TEST_F(AudioDeviceTest, AFailedFetchIsTriedAgainAfterItsBackOff) {
    // The application reads this clock instead of the steady clock, so the back-off is stepped
    // through without waiting.
    ManualClock clock;
    app.factories.steadyClock = clock.function();
    startDriver();
    // The table below expects the driver to answer the 7th fetch, so the first six get this 500
    // reply.
    driver->forceReply({"GET", "/devices", 500, std::string("{}"), 0ms, false, 6});
    const struct {
        std::chrono::milliseconds after; // since the frame before
        std::size_t fetches;             // so far
    } frames[] = {
        {0ms, 1},    {0ms, 1}, {999ms, 1}, {1ms, 2}, // 1 s after the first failure
        {1999ms, 2}, {1ms, 3}, {4s, 4},    {8s, 5},  // then 2 s, 4 s, 8 s
        {16s, 6},    {29s, 6}, {1s, 7},              // 30 s at most; the 7th answers
        {60s, 7},                                    // and the list shows, and stays
    };
    // Trace: the first frame asks and the second takes the failure; 999 ms later no fetch, 1 ms
    // more makes 1 s and the 2nd fetch. 2 s, 4 s, 8 s and 16 s bring fetches 3 to 6; after 29 s
    // the 30 s limit is not yet reached, so the 7th fetch comes 1 s later.
    for (std::size_t i = 0; i < std::size(frames); ++i) {
        SCOPED_TRACE(i);
        clock.advance(frames[i].after);
        const Frame shown = frame();
        EXPECT_EQ(requestCount("GET", "/devices"), frames[i].fetches);
        // Only the last frame shows the list, because the 7th answer is taken by the frame after
        // the one that asked.
        const bool listed = i + 1 == std::size(frames);
        EXPECT_EQ(shown.shows(kHeadset), listed) << shown.text();
        EXPECT_EQ(shown.shows("Loading devices..."), !listed);
    }
}

TEST_F(AudioDeviceTest, EmptyListKeepsLoadingTextWithoutFetchingAgain) {
    startDriver();
    // An empty list counts as no list: the loading text stays in the disabled text colour, yet
    // after three frames there was only one GET.
    driver->forceReply({"GET", "/devices", 200, std::string(R"({"devices":[]})"), 0ms, false, -1});
    const Frame shown = frame();
    EXPECT_TRUE(shown.shows("Loading devices..."));
    EXPECT_EQ(shown.textColour("Loading devices..."),
              packed(ImGui::GetStyle().Colors[ImGuiCol_TextDisabled]));
    frame();
    frame();
    EXPECT_EQ(requestCount("GET", "/devices"), 1u);
}

TEST_F(AudioDeviceTest, NotLoadedGreysOutTheListAndExplainsWhy) {
    startDriver();
    // Fetching first gives the disabled combo a list to keep showing after the driver is marked
    // unloaded.
    frameWithDeviceList(); // the list is fetched while the driver is loaded
    app.driverLoaded = false;
    const Frame shown = frame();
    EXPECT_TRUE(shown.shows(kHeadset)) << "the list stays on screen";
    const UiItem* combo = shown.item("##Dev");
    ASSERT_NE(combo, nullptr);
    EXPECT_TRUE(combo->disabled);

    const Frame hovered = hover("##Dev");
    EXPECT_TRUE(hovered.shows(kNotLoaded)) << hovered.text();
    // Clicking the disabled combo must neither open its popup nor send a PUT.
    ui.click(draw, "##Dev");
    frame();
    EXPECT_FALSE(ui.last().shows(kDesk)) << "no popup opens";
    EXPECT_TRUE(settingsPuts(*driver).empty());

    // The tooltip follows the hover and is gone once the pointer leaves.
    ui.movePointerAway();
    EXPECT_FALSE(frame().shows(kNotLoaded));
}

TEST_F(AudioDeviceTest, NotLoadedWithoutAListTooltipsTheLoadingText) {
    // Without startDriver no list ever arrives, so the loading text stands where the combo would
    // be and carries the tooltip.
    frame();
    const Frame hovered = ui.hoverText(draw, "Loading devices...");
    EXPECT_TRUE(hovered.shows(kNotLoaded)) << hovered.text();
}

TEST_F(AudioDeviceTest, AcceptedSwitchRebuildsTheDetectorAtTheConfiguredFftSize) {
    startDriver();
    ScriptedCapture& capture = useScriptedCapture();
    app.configManager->config().detection.fftSize = 1024;
    // A 1024-point profile so the rebuilt detector can load it: 1024 / 2 + 1 gives the 513
    // spectrum bins checked below.
    writeProfile(app.configManager->trainingDataPath(), 48000, 1024);
    // The detection time set before the switch must carry over into the new detector.
    app.detectionTimeMs = 450;
    const detection::INoiseDetector* before = app.detector.get();
    frameWithDeviceList();

    ui.choose(draw, "##Dev", kDesk);
    const std::vector<json> puts = settingsPuts(*driver);
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0]["audio"]["deviceId"], kDeskId);
    EXPECT_EQ(app.configManager->config().audio.deviceId, app.audioCapture->currentDevice().id);
    EXPECT_EQ(common::wideToUtf8(app.configManager->config().audio.deviceId), kDeskId);

    // Stopped outside the audio lock, restarted inside it, after the rebuild.
    const std::vector<std::string> expected = {
        "select " + std::string(kHeadsetId) + " (unlocked)", "start (unlocked)", "stop (unlocked)",
        "select " + std::string(kDeskId) + " (unlocked)", "start (locked)"};
    EXPECT_EQ(capture.calls(), expected);
    EXPECT_NE(app.detector.get(), before);
    ASSERT_EQ(detectorsMade.size(), 1u);
    // The new detector uses the desk microphone's 44100 Hz together with the configured FFT size.
    EXPECT_EQ(detectorsMade[0].first, 44100u);
    EXPECT_EQ(detectorsMade[0].second, 1024u) << "the configured FFT size, as at start-up";
    EXPECT_TRUE(app.detector->isTrained());
    EXPECT_EQ(app.detector->profile().spectrum.size(), 513u);
    EXPECT_EQ(app.detector->minDetectionDuration(), 450);
    EXPECT_TRUE(frame().shows(kDesk));
    EXPECT_TRUE(warnings().empty());
}

TEST_F(AudioDeviceTest, ChoosingTheShownEntrySendsNothing) {
    startDriver();
    useScriptedCapture();
    frameWithDeviceList();
    ui.choose(draw, "##Dev", kHeadset);
    // The combo already shows the headset, so choosing it is no change and sends nothing.
    EXPECT_TRUE(settingsPuts(*driver).empty());

    // A configured device missing from the list shows the first entry, and
    // choosing that entry sends nothing either.
    app.configManager->config().audio.deviceId = L"gone";
    frame();
    ui.choose(draw, "##Dev", kHeadset);
    EXPECT_TRUE(settingsPuts(*driver).empty());
}

TEST_F(AudioDeviceTest, RefusedSwitchShowsTheValidationMessageForThreeSeconds) {
    startDriver();
    ScriptedCapture& capture = useScriptedCapture();
    const std::vector<std::string> callsBefore = capture.calls();
    const core::AppConfig configBefore = app.configManager->config();
    frameWithDeviceList();

    const struct {
        const char* body;
        const char* message;
    } cases[] = {
        {"{}", "Invalid audio.deviceId: validation rejected"},
        {R"({"field":"audio.deviceId","reason":"device is busy"})", "Invalid audio.deviceId: device is busy"},
        {R"({"reason":"try later"})", "Invalid audio.deviceId: try later"},
    };
    for (const auto& c : cases) {
        // One forced 400 reply per case; the message text comes from the body's reason, with
        // "validation rejected" when the body has none.
        driver->forceReply({"PUT", "/settings", 400, std::string(c.body), 0ms, false, 1});
        // The clock is read before and after the choice, so the expiry must lie 3 s after some
        // moment between the two.
        const auto clickedAt = std::chrono::steady_clock::now();
        ui.choose(draw, "##Dev", kDesk);
        const auto doneAt = std::chrono::steady_clock::now();
        EXPECT_GE(app.validationExpiry, clickedAt + 3s);
        EXPECT_LE(app.validationExpiry, doneAt + 3s);

        const Frame shown = frame();
        EXPECT_EQ(shown.textColour(c.message), packed(kOrange)) << shown.text();
        EXPECT_TRUE(shown.shows(kHeadset)) << "the combo shows the configured device again";
        EXPECT_EQ(app.configManager->config().audio.deviceId, configBefore.audio.deviceId);
        // A refused switch leaves both the configuration and the capture's call list as they were
        // before it.
        EXPECT_EQ(capture.calls(), callsBefore);

        // Three seconds later the message is gone.
        app.validationExpiry = std::chrono::steady_clock::now();
        EXPECT_FALSE(frame().shows("Invalid "));
    }
}

TEST_F(AudioDeviceTest, OtherFailureLogsTheStatusAndChangesNothing) {
    startDriver();
    ScriptedCapture& capture = useScriptedCapture();
    const std::vector<std::string> callsBefore = capture.calls();
    frameWithDeviceList();
    driver->forceReply({"PUT", "/settings", 500, std::string("{}"), 0ms, false, 1});
    ui.choose(draw, "##Dev", kDesk);
    // A status other than 400 is only logged: no validation message, no configuration or capture
    // change.
    EXPECT_EQ(warnings(), std::vector<std::string>{"Device PUT /settings non-Ok: status=3"});
    EXPECT_EQ(common::wideToUtf8(app.configManager->config().audio.deviceId), kHeadsetId);
    EXPECT_EQ(capture.calls(), callsBefore);
    EXPECT_FALSE(frame().shows("Invalid "));
}

// A chosen device that reports no sample rate (not connected yet) is kept: the
// capture is started on it and opens it once it can; the detector stays until
// the stream's rate is known (the application's watch then makes one).
TEST_F(AudioDeviceTest, NewDeviceWithoutSampleRateIsStartedAndKept) {
    startDriver();
    ScriptedCapture& capture =
        useScriptedCapture({device(kHeadsetId, L"Headset Microphone (Ormund VR)", 48000),
                            device(kDeskId, L"Desk Microphone (USB Audio)", 0)});
    const detection::INoiseDetector* before = app.detector.get();
    frameWithDeviceList();
    ui.choose(draw, "##Dev", kDesk);
    EXPECT_EQ(common::wideToUtf8(app.configManager->config().audio.deviceId), kDeskId);
    const std::vector<std::string> calls = capture.calls();
    ASSERT_GE(calls.size(), 3u);
    // The capture is stopped, switched to the desk device and started under the lock, but with no
    // rate it does not capture yet.
    EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
              (std::vector<std::string>{"stop (unlocked)", "select " + std::string(kDeskId) + " (unlocked)",
                                        "start (locked)"}));
    EXPECT_EQ(common::wideToUtf8(app.audioCapture->currentDevice().id), kDeskId);
    EXPECT_FALSE(capture.isCapturing());
    // No detector is made for a device without a known rate, so the old one stays.
    EXPECT_EQ(app.detector.get(), before);
    EXPECT_TRUE(detectorsMade.empty());
    EXPECT_TRUE(warnings().empty());
}

TEST_F(AudioDeviceTest, DeviceTheCaptureDoesNotKnowKeepsThePreviousDeviceRunning) {
    startDriver();
    // The capture knows only the headset.
    ScriptedCapture& capture =
        useScriptedCapture({device(kHeadsetId, L"Headset Microphone (Ormund VR)", 48000)});
    const detection::INoiseDetector* before = app.detector.get();
    frameWithDeviceList();
    // The capture cannot select the desk device, so the headset is resumed under the lock; the one
    // warning must name the desk id.
    ui.choose(draw, "##Dev", kDesk);

    // The driver accepted the new device, so the configuration names it.
    EXPECT_EQ(common::wideToUtf8(app.configManager->config().audio.deviceId), kDeskId);
    EXPECT_EQ(common::wideToUtf8(app.audioCapture->currentDevice().id), kHeadsetId);
    EXPECT_TRUE(capture.isCapturing());
    EXPECT_EQ(capture.calls().back(), "resume (locked)");
    EXPECT_EQ(app.detector.get(), before);
    EXPECT_TRUE(detectorsMade.empty());
    const std::vector<std::string> logged = warnings();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find(kDeskId), std::string::npos) << logged[0];
}

// The application's capture on a scripted endpoint: the real capture, whose
// endpoint the test unplugs and plugs back in. The scripted objects outlive it.
struct ScriptedMicrophone {
    ScriptedMicrophone(apps::TessunApp& app, const std::wstring& id) : app(app) {
        auto owned = std::make_unique<audio::WASAPIAudioCapture>();
        // A raw pointer is kept before ownership moves to the application, so the test can reach
        // the WASAPI-specific calls.
        capture = owned.get();
        audio::CaptureProbe::select(*capture, &endpoint, id);
        // With an hour between reopen attempts, only the state-change notification can bring the
        // stream back within the test.
        capture->setReopenInterval(std::chrono::hours(1)); // only the system's word reopens
        capture->setSampleCallback(
            [&app](const float* samples, std::size_t count) { app.onAudioSamples(samples, count); });
        app.audioCapture = std::move(owned);
    }
    // The capture goes before the members it uses: those are destroyed after this body, in reverse
    // order of declaration.
    ~ScriptedMicrophone() { app.audioCapture.reset(); }

    void setState(const std::wstring& id, DWORD state) {
        // The endpoint's state is set before the notification, so the capture sees the new state
        // when it reacts.
        endpoint.state = state;
        capture->endpointNotifications()->OnDeviceStateChanged(id.c_str(), state);
    }

    apps::TessunApp& app;
    // Declared in this order because each scripted object is built with a pointer to the one
    // before it.
    ScriptedCaptureClient packets;
    ScriptedAudioClient client{&packets};
    ScriptedDevice endpoint{&client};
    audio::WASAPIAudioCapture* capture = nullptr;
};

TEST_F(AudioDeviceTest, FailedSwitchWhileTheMicrophoneIsLostHearsItAgainWhenItReturns) {
    startDriver();
    std::wstring headset;
    common::utf8ToWide(kHeadsetId, headset);
    ScriptedMicrophone mic(app, headset);
    app.detector = detection::createNoiseDetector(48000, 2048);
    app.configManager->config().audio.deviceId = headset;
    ASSERT_TRUE(mic.capture->start());
    frameWithDeviceList();

    mic.setState(headset, DEVICE_STATE_UNPLUGGED);
    // The lost stream counts as stopped once the scripted client has seen at least one stop.
    ASSERT_TRUE(waitUntil([&mic] { return mic.client.stops >= 1; }, 2s)) << "the lost stream was kept";
    // The driver accepts the desk microphone; this machine's capture does not know it.
    ui.choose(draw, "##Dev", kDesk);
    EXPECT_EQ(common::wideToUtf8(app.configManager->config().audio.deviceId), kDeskId);
    EXPECT_EQ(app.audioCapture->currentDevice().id, headset);
    // The desk device is unknown here, so the capture keeps the headset and runs instead of
    // waiting for it.
    EXPECT_TRUE(app.audioCapture->isRunning()) << "the capture no longer waits for the headset";

    mic.setState(headset, DEVICE_STATE_ACTIVE);
    ASSERT_TRUE(waitUntil([this] { return app.audioCapture->isCapturing(); }, 2s));
    mic.packets.push(floatPacket(std::vector<float>(480, 0.05f)));
    // A level above 0.4 shows that the packet went through the sample callback into
    // onAudioSamples.
    EXPECT_TRUE(waitUntil([this] { return app.inputLevel > 0.4f; }, 2s)) << "the microphone is not heard";
}

class SettingsTest : public WindowTest {};

TEST_F(SettingsTest, DragSendsOnePutPerChangeAndAdoptsAcceptedValues) {
    startDriver();
    app.detector = detection::createNoiseDetector(48000, 2048);
    const Frame before = frameWithDeviceList();
    EXPECT_TRUE(before.shows("Detection Time: 300 ms"));
    ASSERT_NE(before.item("##Time"), nullptr);

    ui.drag(draw, "##Time", 0.5f, 0.9f, 4);
    const std::vector<json> puts = settingsPuts(*driver);
    ASSERT_GE(puts.size(), 2u);
    // Each PUT must carry a value that differs from the one before it, so a drag that stays on the
    // same value sends nothing.
    for (std::size_t i = 1; i < puts.size(); ++i) {
        EXPECT_NE(puts[i]["detection"]["minDurationMs"], puts[i - 1]["detection"]["minDurationMs"])
            << "a PUT only for a changed value";
    }
    const int chosen = app.detectionTimeMs;
    EXPECT_GT(chosen, 700);
    EXPECT_LE(chosen, 1000);
    EXPECT_EQ(puts.back()["detection"]["minDurationMs"], chosen);
    EXPECT_EQ(app.configManager->config().detection.minDurationMs, chosen);
    EXPECT_EQ(app.detector->minDetectionDuration(), chosen);
    // The chosen value must agree in four places: the application, its configuration, the detector
    // and the driver's stored document.
    EXPECT_EQ(driver->settingsDocument()["detection"]["minDurationMs"], chosen);
    EXPECT_TRUE(frame().shows("Detection Time: " + std::to_string(chosen) + " ms"));
}

TEST_F(SettingsTest, RefusedChangeReturnsTheSliderInTheSameFrame) {
    startDriver();
    frameWithDeviceList();
    const struct {
        const char* body;
        const char* message;
    } cases[] = {
        {"{}", "Invalid detection.minDurationMs: validation rejected"},
        {R"({"field":"detection.minDurationMs","reason":"must be between 100 and 2000"})",
         "Invalid detection.minDurationMs: must be between 100 and 2000"},
    };
    for (const auto& c : cases) {
        // Replies forced for the earlier case are dropped first, so only this case's body is
        // answered.
        driver->clearForcedReplies();
        driver->forceReply({"PUT", "/settings", 400, std::string(c.body), 0ms, false, -1});
        ui.click(draw, "##Time");
        // The refused value is already undone when the click returns, before the next frame is
        // drawn.
        EXPECT_EQ(app.detectionTimeMs, 300) << "back before the frame ends";
        EXPECT_EQ(app.configManager->config().detection.minDurationMs, 300);
        const Frame shown = frame();
        EXPECT_TRUE(shown.shows("Detection Time: 300 ms"));
        EXPECT_EQ(shown.textColour(c.message), packed(kOrange)) << shown.text();
        app.validationExpiry = std::chrono::steady_clock::now();
        EXPECT_FALSE(frame().shows("Invalid "));
    }
}

TEST_F(SettingsTest, FailedChangeReturnsTheSliderAndLogsTheStatus) {
    startDriver();
    frameWithDeviceList();
    driver->forceReply({"PUT", "/settings", 503, std::string("{}"), 0ms, false, -1});
    ui.click(draw, "##Time");
    EXPECT_EQ(app.detectionTimeMs, 300);
    EXPECT_EQ(app.configManager->config().detection.minDurationMs, 300);
    const std::vector<std::string> logged = warnings();
    ASSERT_FALSE(logged.empty());
    // Every logged line must be this warning; none may be a validation message.
    for (const std::string& line : logged) {
        EXPECT_EQ(line, "Detection time PUT /settings non-Ok: status=3");
    }
    EXPECT_FALSE(frame().shows("Invalid "));
}

TEST_F(SettingsTest, NotLoadedGreysOutTheSlider) {
    startDriver();
    app.driverLoaded = false;
    const Frame shown = frame();
    const UiItem* slider = shown.item("##Time");
    ASSERT_NE(slider, nullptr);
    EXPECT_TRUE(slider->disabled);
    EXPECT_TRUE(hover("##Time").shows(kNotLoaded));
    // Dragging the disabled slider must neither move its value nor send a PUT.
    ui.drag(draw, "##Time", 0.2f, 0.8f);
    EXPECT_EQ(app.detectionTimeMs, 300);
    EXPECT_TRUE(settingsPuts(*driver).empty());
}

TEST_F(SettingsTest, ValidationMessageSitsBetweenSettingsAndTraining) {
    // The message fields are set by hand, so no driver or PUT is needed to show the message.
    app.validationField = "audio.deviceId";
    app.validationReason = "validation rejected";
    app.validationExpiry = std::chrono::steady_clock::now() + 3s;
    const std::vector<std::string> lines = frame().lines();
    const auto settings = std::find(lines.begin(), lines.end(), "Settings");
    const auto message = std::find(lines.begin(), lines.end(), "Invalid audio.deviceId: validation rejected");
    const auto training = std::find(lines.begin(), lines.end(), "Training");
    ASSERT_NE(message, lines.end());
    // Line order on screen: the Settings heading, then the message, then the Training heading.
    EXPECT_LT(settings, message);
    EXPECT_LT(message, training);
}

} // namespace
} // namespace tessun::test
