// The panel, and its "Status" and "Driver Health" sections as the user sees
// them, against the simulated driver and the simulated VR runtime.
#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "steamvr/VRInput.h"
#include "tests/support/SteamVRStandIn.h"
#include "tests/ui/DeviceWarningCases.h"
#include "tests/ui/UiTestSupport.h"

namespace tessun::test {
namespace {

using namespace std::chrono_literals;

class PanelTest : public WindowTest {};

// Each heading must be a whole line of the frame's text. Its line index is recorded, and sorted
// indices mean the six headings appear in the listed order.
TEST_F(PanelTest, SixHeadingsInOrderOnAPanelThatCoversTheClientArea) {
    const Frame shown = frame();
    const std::vector<std::string> lines = shown.lines();
    std::vector<std::ptrdiff_t> at;
    for (const char* heading :
         {"Status", "Driver Health", "Audio Device", "Settings", "Training", "Audio Levels"}) {
        // std::find compares whole lines, so a line that only contains a heading's word does not
        // count as that heading.
        const auto found = std::find(lines.begin(), lines.end(), heading);
        ASSERT_NE(found, lines.end()) << heading << " missing in:\n" << shown.text();
        at.push_back(found - lines.begin());
    }
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << shown.text();
    // textColour gives no value for text that was not drawn, so this checks that the window's name
    // never appears as a visible title.
    EXPECT_FALSE(shown.textColour("Tessun")) << "the title is never drawn";

    // The panel is looked up in ImGui's window table by the name it was begun with. The same
    // pointer is read again after the resize below.
    ImGuiWindow* panel = ImGui::FindWindowByName("Tessun");
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->Pos.x, 0.0f);
    EXPECT_EQ(panel->Pos.y, 0.0f);
    EXPECT_EQ(panel->Size.x, ImGui::GetIO().DisplaySize.x);
    EXPECT_EQ(panel->Size.y, ImGui::GetIO().DisplaySize.y);

    // A resized window: the panel follows on the next frame.
    ImGui::GetIO().DisplaySize = ImVec2(640.0f, 900.0f);
    // The new size must show after a single frame, so the panel has to take the display size on
    // every frame, not only on the first.
    frame();
    EXPECT_EQ(panel->Size.x, 640.0f);
    EXPECT_EQ(panel->Size.y, 900.0f);
}

// Each of two spots gets the same drag: press, move up and left over five frames, release.
// Afterwards the panel must still sit at the origin, fill the display and be expanded.
TEST_F(PanelTest, DraggingThePanelNeitherMovesNorResizesIt) {
    frame();
    ImGuiWindow* panel = ImGui::FindWindowByName("Tessun");
    ASSERT_NE(panel, nullptr);
    // Grab the empty bottom-right corner (where a resize grip would be) and the
    // empty area beside the headings, and pull.
    const ImVec2 size = ImGui::GetIO().DisplaySize;
    // Three pixels in from the bottom-right corner is where a resize grip would sit. Twenty pixels
    // left of the right edge at height 8 is the top strip beside the headings.
    for (const ImVec2 from : {ImVec2(size.x - 3.0f, size.y - 3.0f), ImVec2(size.x - 20.0f, 8.0f)}) {
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = from;
        frame();
        // The pointer reaches the spot one frame before the button goes down, so ImGui sees a
        // press on a hovered spot rather than a press while moving.
        io.MouseDown[0] = true;
        frame();
        // Step 5 ends 200 px left of and 150 px above the press point (5 × 40 and 5 × 30).
        for (int step = 1; step <= 5; ++step) {
            io.MousePos = ImVec2(from.x - 40.0f * step, from.y - 30.0f * step);
            frame();
        }
        io.MouseDown[0] = false;
        frame();
        EXPECT_EQ(panel->Pos.x, 0.0f);
        EXPECT_EQ(panel->Pos.y, 0.0f);
        EXPECT_EQ(panel->Size.x, size.x);
        EXPECT_EQ(panel->Size.y, size.y);
        // A press on the top strip could also collapse a window, so this checks that it did not.
        EXPECT_FALSE(panel->Collapsed);
    }
}

class StatusTest : public WindowTest {};

// No VR input and no driver client are set up, so both connection lines read Not Connected in
// orange.
TEST_F(StatusTest, NoServicesShowNotConnected) {
    const Frame shown = frame();
    EXPECT_TRUE(shown.shows("SteamVR: Not Connected")) << "[" << shown.text() << "]";
    EXPECT_EQ(shown.textColour("SteamVR: Not Connected"), packed(kOrange));
    EXPECT_TRUE(shown.shows("Driver: Not Connected"));
    EXPECT_EQ(shown.textColour("Driver: Not Connected"), packed(kOrange));
}

TEST_F(StatusTest, ConnectedRuntimeAndDriver) {
    test::SteamVRStandIn running;
    app.vrInput = steamvr::createOpenVRInput();
    ASSERT_TRUE(app.vrInput->initialize());
    startDriver();

    const Frame shown = frame();
    EXPECT_EQ(shown.textColour("SteamVR: Connected"), packed(kGreen));
    EXPECT_EQ(shown.textColour("Driver: Connected"), packed(kGreen));

    // The connection lines ask the services on every frame.
    app.vrInput->shutdown();
    app.driverClient->disconnect();
    const Frame after = frame();
    EXPECT_EQ(after.textColour("SteamVR: Not Connected"), packed(kOrange));
    EXPECT_EQ(after.textColour("Driver: Not Connected"), packed(kOrange));
}

class DriverHealthTest : public WindowTest {};

// Each row sets both flags before one frame. The driver line and the runtime line each get their
// own text and colour, and the not-loaded text carries an install hint.
TEST_F(DriverHealthTest, LoadedAndRunningFlags) {
    const struct {
        bool loaded;
        bool running;
        const char* loadedText;
        ImVec4 loadedColour;
        const char* runningText;
        ImVec4 runningColour;
    } cases[] = {
        {false, false, "Driver: Not loaded - install or enable in SteamVR", kOrange, "SteamVR: Not running",
         kOrange},
        {true, true, "Driver: Loaded", kGreen, "SteamVR: Running", kGreen},
        {true, false, "Driver: Loaded", kGreen, "SteamVR: Not running", kOrange},
    };
    for (const auto& c : cases) {
        app.driverLoaded = c.loaded;
        app.steamvrRunning = c.running;
        const Frame shown = frame();
        EXPECT_TRUE(shown.shows(c.loadedText)) << shown.text();
        EXPECT_EQ(shown.textColour(c.loadedText), packed(c.loadedColour)) << c.loadedText;
        EXPECT_TRUE(shown.shows(c.runningText)) << shown.text();
        EXPECT_EQ(shown.textColour(c.runningText), packed(c.runningColour)) << c.runningText;
    }
}

// Only the exact lower-case names get a display name and a colour. Capitalised "Triggered" is
// shown as it came but in white, not green. An empty state shows "-", and any unrecognised state
// is printed as it came, in white.
TEST_F(DriverHealthTest, StateLineTextAndColour) {
    const struct {
        const char* state;
        const char* line;
        ImVec4 colour;
    } cases[] = {
        {"", "State: -", kWhite},
        {"idle", "State: Idle", kWhite},
        {"triggered", "State: Triggered", kGreen},
        {"cooldown", "State: Cooldown", kOrange},
        {"Triggered", "State: Triggered", kWhite},
        {"\xC3\xA9tat", "State: \xC3\xA9tat", kWhite},
    };
    for (const auto& c : cases) {
        {
            // The inner scope releases statusMutex before frame() draws.
            std::lock_guard<std::mutex> lock(app.statusMutex);
            app.detectionState = c.state;
        }
        const Frame shown = frame();
        // lineStartingWith returns the whole line, so this checks the capitalised display name.
        // The colour is looked up by the shorter "State:" prefix.
        EXPECT_EQ(shown.lineStartingWith("State: "), c.line) << shown.text();
        EXPECT_EQ(shown.textColour("State:"), packed(c.colour)) << c.state;
    }
}

// A time 2 h in the future and one 2 s old both read "just now". 90 s reads "1 m ago", so minutes
// round down. 50 h reads "2 d ago", since 50 / 24 rounds down to 2. No time at all reads "-".
TEST_F(DriverHealthTest, LastTriggerAge) {
    // now is taken once before the loop. Each frame runs slightly later, and every case sits well
    // inside its band.
    const auto now = std::chrono::system_clock::now();
    const struct {
        std::optional<std::chrono::system_clock::time_point> at;
        const char* line;
    } cases[] = {
        {std::nullopt, "Last trigger: -"},    {now + 2h, "Last trigger: just now"},
        {now - 2s, "Last trigger: just now"}, {now - 90s, "Last trigger: 1 m ago"},
        {now - 50h, "Last trigger: 2 d ago"},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard<std::mutex> lock(app.statusMutex);
            app.lastTriggerAt = c.at;
        }
        EXPECT_EQ(frame().lineStartingWith("Last trigger: "), c.line);
    }
}

// lastError is optional. Unset and set-to-empty both hide the block and its Clear button. Only a
// non-empty string shows the error in red, with an 80 × 24 Clear button.
TEST_F(DriverHealthTest, LastErrorBlockOnlyForANonEmptyError) {
    const Frame none = frame();
    EXPECT_FALSE(none.shows("Last error"));
    EXPECT_EQ(none.item("Clear"), nullptr);

    app.lastError = std::string();
    const Frame empty = frame();
    EXPECT_FALSE(empty.shows("Last error"));
    EXPECT_EQ(empty.item("Clear"), nullptr);

    app.lastError = std::string("mic_open_failed");
    const Frame shown = frame();
    EXPECT_TRUE(shown.shows("Last error"));
    EXPECT_EQ(shown.textColour("mic_open_failed"), packed(kRed));
    const UiItem* clear = shown.item("Clear");
    ASSERT_NE(clear, nullptr);
    EXPECT_FLOAT_EQ(clear->rect.GetWidth(), 80.0f);
    EXPECT_FLOAT_EQ(clear->rect.GetHeight(), 24.0f);
    // The full text line holds the error followed by "Clear", which shows the button sits on the
    // error's own line.
    EXPECT_EQ(shown.lineStartingWith("mic_open_failed"), "mic_open_failed Clear") << "Clear beside the error";
}

TEST_F(DriverHealthTest, ClearRemovesTheErrorOnlyWhenTheDriverAgrees) {
    startDriver();
    // The error is set in both the simulated driver and the app, as a poll would leave it.
    driver->setLastError(std::string("mic_open_failed"));
    app.lastError = std::string("mic_open_failed");
    frame();

    // The driver refuses: the error stays.
    driver->forceReply({"POST", "/state/clear-error", 500, std::string("{}"), 0ms, false, 1});
    const Frame refused = click("Clear");
    EXPECT_TRUE(refused.shows("mic_open_failed"));
    EXPECT_EQ(app.lastError, std::optional<std::string>("mic_open_failed"));

    // The driver clears it: gone from this frame on.
    click("Clear");
    // lastError is already unset when the click returns, before any further frame.
    EXPECT_FALSE(app.lastError.has_value());
    const Frame cleared = frame();
    EXPECT_FALSE(cleared.shows("Last error"));
    EXPECT_FALSE(driver->settingsDocument().is_null());
    // Reading the state back through the client shows the driver itself no longer holds the error.
    EXPECT_FALSE(app.driverClient->getState()->lastError.has_value()) << "cleared in the driver too";
}

// The poll's state read runs on the reading thread: one asked for before
// "Clear" answers with the error, which must not come back with it.
TEST_F(DriverHealthTest, AStateAnswerAskedForBeforeClearDoesNotBringTheErrorBack) {
    startDriver();
    driver->setLastError(std::string("mic_open_failed"));
    const nlohmann::json before = {{"driver_loaded", true},           {"steamvr_running", true},
                                   {"detection_state", "idle"},       {"last_trigger_at", nullptr},
                                   {"last_error", "mic_open_failed"}, {"audio_device_id", "usb-1"},
                                   {"audio_device_state", "ok"}};
    // The forced /state answer carries the error and is given 200 ms. So the read that
    // pollDriverHealth hands over is still pending when Clear is pressed.
    driver->forceReply({"GET", "/state", 200, before.dump(), 200ms, false, 1});
    app.lastError = std::string("mic_open_failed"); // as an earlier read brought it
    app.pollDriverHealth();                         // the state read is handed over
    frame();
    ASSERT_TRUE(click("Clear").shows("Driver: Loaded"));
    EXPECT_FALSE(app.lastError.has_value());

    // waitForDriverReads blocks until the handed-over read has its answer. A count of 1 proves no
    // second /state read was made, so the next poll can only collect the answer from before the
    // clear.
    app.waitForDriverReads();
    ASSERT_EQ(requestCount("GET", "/state"), 1u);
    // This poll collects that stale answer. lastError must stay unset, so an answer asked for
    // before a clear is dropped.
    app.pollDriverHealth();
    EXPECT_FALSE(app.lastError.has_value()) << "the answer from before the clear was not taken";
    EXPECT_FALSE(frame().shows("mic_open_failed"));
}

// Without startDriver there is no driver client. Pressing Clear then leaves the error in place,
// both on screen and in app.lastError.
TEST_F(DriverHealthTest, ClearWithoutADriverClientKeepsTheError) {
    app.lastError = std::string("mic_open_failed");
    frame();
    const Frame after = click("Clear");
    EXPECT_TRUE(after.shows("mic_open_failed"));
    EXPECT_TRUE(app.lastError.has_value());
}

TEST_F(DriverHealthTest, AudioDeviceWarnings) {
    // Each case pairs an audio device state with the warning text it should draw, or null for
    // none. Every warning comes with a 120 × 24 "Re-pick device" button.
    for (const auto& c : kDeviceWarningCases) {
        app.audioDeviceState = c.state;
        const Frame shown = frame();
        if (c.warning) {
            EXPECT_EQ(shown.textColour(c.warning), packed(kOrange)) << shown.text();
            const UiItem* repick = shown.item("Re-pick device");
            ASSERT_NE(repick, nullptr);
            EXPECT_FLOAT_EQ(repick->rect.GetWidth(), 120.0f);
            EXPECT_FLOAT_EQ(repick->rect.GetHeight(), 24.0f);
        } else {
            EXPECT_EQ(shown.item("Re-pick device"), nullptr) << c.state;
            EXPECT_FALSE(shown.shows("Re-pick")) << c.state;
        }
    }
}

// The driver's device list is fetched once when first needed, not on each frame. Only "Re-pick
// device" asks for it again.
TEST_F(DriverHealthTest, RepickDeviceFetchesTheDriversListAgain) {
    startDriver();
    app.audioDeviceState = "missing";
    const Frame first = frameWithDeviceList();
    EXPECT_EQ(requestCount("GET", "/devices"), 1u);
    EXPECT_TRUE(first.shows("Headset Microphone (Ormund VR)")) << first.text();

    frame();
    EXPECT_EQ(requestCount("GET", "/devices"), 1u) << "fetched once";

    // The driver's list changes; "Re-pick device" brings the new one.
    driver->forceReply(
        {"GET", "/devices", 200,
         std::string(R"({"devices":[{"id":"usb-1","name":"Replacement Mic","isDefault":true}]})"), 0ms, false,
         -1});
    click("Re-pick device"); // the fetch starts in that frame
    // The count is already 2 right after the click, so the fetch starts in the click's frame. The
    // new name shows one frame later.
    EXPECT_EQ(requestCount("GET", "/devices"), 2u);
    const Frame after = frame();
    EXPECT_TRUE(after.shows("Replacement Mic")) << after.text();
    // driverDevicesLoaded and driverDevices are read under driverDevicesMutex, which stays held to
    // the end of the test.
    std::lock_guard<std::mutex> lock(app.driverDevicesMutex);
    EXPECT_TRUE(app.driverDevicesLoaded);
    ASSERT_EQ(app.driverDevices.size(), 1u);
    EXPECT_EQ(app.driverDevices[0].id, "usb-1");
}

} // namespace
} // namespace tessun::test
