// The real Tessun.exe window, driven by mouse clicks where the screen shows
// the buttons (read by OCR), through a training against the simulated driver
// program. A screenshot of every view is kept in the build folder's
// "screenshots" folder, named "sections-*.png".
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "tests/process/ProcessTestSupport.h"
#include "tests/process/WindowProbe.h"
#include "tests/support/SteamVRStandIn.h"
#include "tests/ui/ScreenText.h"
#include "tests/ui/WindowSections.h"

namespace tessun::test {
namespace {

std::wstring quoted(const fs::path& path) {
    return L"\"" + path.wstring() + L"\"";
}

TEST_F(WindowSections, TrainingThroughTheWindow) {
    // Started before the driver: the driver's sections are greyed out.
    TessunProcess tessun(temp_.path(), {});
    window_ = tessun.waitUntilStarted();
    ASSERT_NE(window_, nullptr);
    const auto noDriver = waitForView(showing("Driver: Not loaded"), "the driver not loaded", "0-no-driver");
    ASSERT_TRUE(noDriver);
    EXPECT_TRUE(noDriver->shows("Train Pattern")) << noDriver->text();

    // The driver trains slowly enough for every view to be seen, and saves
    // the profile where the program loads it from.
    SimDriverProcess driver(temp_.path(),
                            {L"--collect-ms", L"5000", L"--compute-ms", L"3000", L"--training-file",
                             quoted(folder_.path() / L"training_data.bin")});
    ASSERT_TRUE(driver.ready());
    const auto start = waitForView(showing("Driver: Loaded"), "the driver loaded", "1-start");
    ASSERT_TRUE(start);
    EXPECT_TRUE(start->shows("No profile loaded")) << start->text();
    EXPECT_TRUE(start->shows("Headset Microphone")) << "the driver's device list: " << start->text();

    const auto collecting =
        pressFor(*start, "Train Pattern", showing("Cover mic now"), "collecting samples", "2-collecting");
    ASSERT_TRUE(collecting);
    EXPECT_TRUE(collecting->shows("Cancel Training")) << collecting->text();
    EXPECT_EQ(driver.requests("POST", "/training/start").size(), 1u);

    ASSERT_TRUE(waitForView(showing("Computing thresholds"), "computing", "3-computing"));
    const auto ready = waitForView(showing("Preview ready"), "the preview", "4-ready");
    ASSERT_TRUE(ready);
    EXPECT_TRUE(ready->shows("Sensitivity: 0.70")) << ready->text();
    EXPECT_TRUE(ready->shows("1025 bins")) << ready->text();

    // A click near the right end of the recompute slider (on the row between
    // its label and the buttons) moves it from 0.50.
    const auto label = ready->find("Recompute sensitivity");
    const auto buttons = ready->find("Confirm & Save");
    ASSERT_TRUE(label && buttons) << ready->text();
    const auto client = probe::clientRectOnScreen(window_);
    ASSERT_TRUE(client);
    const auto moved = clickFor(
        client->width * 9 / 10, (label->centreY() + buttons->top) / 2,
        [](const ScreenText& shown) { return shown.shows("Preview ready") && !shown.shows("0.50"); },
        "the slider moved", "5-slider");
    ASSERT_TRUE(moved);

    // "Recompute Thresholds": the second "Recompute" on screen, below the
    // slider's label. The driver's preview follows the new sensitivity.
    const auto recompute = std::find_if(moved->words().rbegin(), moved->words().rend(),
                                        [](const ScreenWord& word) { return word.text == "Recompute"; });
    ASSERT_NE(recompute, moved->words().rend()) << moved->text();
    ASSERT_GT(recompute->top, label->top);
    const auto recomputed = clickFor(
        recompute->left + recompute->width / 2, recompute->top + recompute->height / 2,
        [](const ScreenText& shown) {
            return shown.shows("Sensitivity") && !shown.shows("Sensitivity: 0.70");
        },
        "a recomputed preview", "6-recomputed");
    ASSERT_TRUE(recomputed);
    const auto recomputes = driver.requests("POST", "/training/recompute");
    ASSERT_FALSE(recomputes.empty());
    const double chosen = nlohmann::json::parse(recomputes[0]["body"].get<std::string>())["sensitivity"];
    EXPECT_GT(chosen, 0.8);
    EXPECT_LE(chosen, 1.0);

    // Confirm: the program reloads the profile the driver saved.
    const auto saved =
        pressFor(*recomputed, "Confirm & Save", showing("Profile saved"), "the profile saved", "7-saved");
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->shows("Profile trained and ready")) << saved->text();
    EXPECT_TRUE(fs::exists(folder_.path() / L"training_data.bin"));
    EXPECT_FALSE(linesWith(folder_.logText(), "Loaded training data from").empty())
        << "the saved profile was loaded:\n"
        << folder_.logText();

    // "Discard Profile" asks first; "Keep" leaves the profile.
    const auto asked = pressFor(*saved, "Discard Profile", showing("Discard trained profile"), "the question",
                                "8-discard-popup");
    ASSERT_TRUE(asked);
    EXPECT_TRUE(asked->shows("The on-disk profile")) << asked->text();
    const auto kept = pressFor(
        *asked, "Keep",
        [](const ScreenText& shown) {
            return shown.shows("Profile trained and ready") && !shown.shows("Discard trained profile");
        },
        "the question closed", "9-kept");
    ASSERT_TRUE(kept);

    // Asked again, "Discard" (the popup's red button, on the line of "Keep")
    // drops the profile from the program, not from the disk.
    const auto askedAgain = pressFor(*kept, "Discard Profile", showing("Discard trained profile"),
                                     "the question", "10-discard-popup-again");
    ASSERT_TRUE(askedAgain);
    const auto keep = askedAgain->find("Keep");
    ASSERT_TRUE(keep) << askedAgain->text();
    const auto discard =
        std::find_if(askedAgain->words().begin(), askedAgain->words().end(), [&keep](const ScreenWord& word) {
            return word.text == "Discard" && word.top < keep->top + keep->height &&
                   word.top + word.height > keep->top;
        });
    ASSERT_NE(discard, askedAgain->words().end()) << askedAgain->text();
    const auto discarded = clickFor(discard->left + discard->width / 2, discard->top + discard->height / 2,
                                    showing("No profile loaded"), "the profile discarded", "11-discarded");
    ASSERT_TRUE(discarded);
    EXPECT_FALSE(discarded->shows("Discard Profile")) << discarded->text();
    EXPECT_TRUE(fs::exists(folder_.path() / L"training_data.bin")) << "the file on disk stays";
}

// A driver that answers one endpoint slowly, past the read's timeouts: the
// window keeps showing the driver's other values, and the slow endpoint is
// asked rarely (1 s, 2 s, 4 s, 8 s after each failure), since every request
// holds up the window for its timeouts.
TEST_F(WindowSections, ASlowEndpointLeavesTheOtherSectionsWorking) {
    const struct {
        const char* path;
        const wchar_t* delayMs;
        const char* shown; // what the other reads bring
        const char* name;
    } cases[] = {
        {"/devices", L"600", "Input Level", "slow-devices"},
        {"/telemetry/level", L"300", "Headset Microphone", "slow-level"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::wstring path(c.path, c.path + std::char_traits<char>::length(c.path));
        const fs::path folder = temp_.path() / c.name; // a request log of its own
        fs::create_directories(folder);
        SimDriverProcess driver(folder, {L"--delay", path, c.delayMs});
        ASSERT_TRUE(driver.ready());
        httplib::Client control("127.0.0.1", 27015);
        ASSERT_TRUE(control.Post("/sim/health", R"({"last_error":"Headset unplugged"})", "application/json"));
        TessunProcess tessun(temp_.path(), {});
        window_ = tessun.waitUntilStarted();
        ASSERT_NE(window_, nullptr);

        const auto shown = waitForView(
            [&c](const ScreenText& screen) {
                return screen.shows("Driver: Loaded") && screen.shows("unplugged") && screen.shows(c.shown);
            },
            "the driver's other values", std::string("12-") + c.name);
        ASSERT_TRUE(shown);
        if (std::string(c.path) == "/devices") {
            // "Loading devices..." stays, in grey (which OCR does not read).
            EXPECT_FALSE(shown->shows("Headset Microphone")) << shown->text();
        }

        // The requests to the slow path over the 12 s after the first one.
        const auto firstAt = [&] {
            const auto requests = driver.requests("GET", c.path);
            return requests.empty() ? std::optional<std::int64_t>()
                                    : std::optional(requests.front()["received_at_us"].get<std::int64_t>());
        };
        const auto nowUs = [] {
            return std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                .count();
        };
        constexpr std::int64_t kSpanUs = 12'000'000;
        ASSERT_TRUE(waitUntil([&] { return firstAt() && nowUs() - *firstAt() >= kSpanUs; }, 60s));
        std::size_t asked = 0;
        for (const auto& request : driver.requests("GET", c.path)) {
            asked += request["received_at_us"].get<std::int64_t>() - *firstAt() < kSpanUs ? 1 : 0;
        }
        // At 0, 1, 3 and 7 s after the first (plus each request's timeouts);
        // on every pass it would be some twenty or more.
        EXPECT_GE(asked, 3u);
        EXPECT_LE(asked, 6u);
    }
}

// Windows' ports without a listener (emulated here by ports that drop every
// connection attempt): each probed port costs a probe its connection timeout.
// How many of `waits` (milliseconds) lie within half a second, which a
// window held up by a probe on its thread (1.1 s for the eleven ports) misses
// for most messages, and one that goes on drawing meets.
long answeredWithinHalfASecond(const std::vector<double>& waits) {
    return static_cast<long>(std::count_if(waits.begin(), waits.end(), [](double w) { return w <= 500.0; }));
}

std::string listed(const std::vector<double>& waits) {
    std::string text;
    for (const double w : waits) {
        text += std::to_string(static_cast<long>(w)) + " ";
    }
    return text + "ms";
}

// No driver, and every port of the range drops connection attempts, as on a
// real machine where SteamVR is closed: the window answers the user's messages
// all the while, and shows the driver as not loaded.
TEST_F(WindowSections, NoDriverBehindWindowsPortsLeavesTheWindowAnswering) {
    DroppingPortsProgram ports(27015, 27025, temp_.path() / L"dropping-ports.txt");
    ASSERT_TRUE(ports.ready()) << ports.output();
    TessunProcess tessun(temp_.path(), {});
    window_ = tessun.waitUntilStarted();
    ASSERT_NE(window_, nullptr);
    ASSERT_TRUE(
        waitForView(showing("Driver: Not loaded"), "the driver not loaded", "20-windows-ports-no-driver"));

    const std::vector<double> waits = probe::answerWaits(window_, 40, 50ms, 5s);
    EXPECT_GE(answeredWithinHalfASecond(waits), 36) << listed(waits);
    EXPECT_TRUE(lookFor(showing("Driver: Not loaded"), "20-windows-ports-no-driver", 10s));
    EXPECT_TRUE(tessun.process().running());
}

// The driver on the fourth port, behind three that drop connection attempts:
// it is found and shown as loaded within a few seconds, and the window
// answers meanwhile.
TEST_F(WindowSections, TheDriverBehindWindowsPortsIsFoundWhileTheWindowAnswers) {
    DroppingPortsProgram ports(27015, 27017, temp_.path() / L"dropping-ports.txt");
    ASSERT_TRUE(ports.ready()) << ports.output();
    SimDriverProcess driver(temp_.path(), {}, 27018);
    ASSERT_TRUE(driver.ready());
    TessunProcess tessun(temp_.path(), {});
    window_ = tessun.waitUntilStarted();
    ASSERT_NE(window_, nullptr);

    const std::vector<double> waits = probe::answerWaits(window_, 40, 50ms, 5s);
    EXPECT_GE(answeredWithinHalfASecond(waits), 36) << listed(waits);
    const auto loaded = lookFor(showing("Driver: Loaded"), "21-windows-ports-driver-found", 10s);
    ASSERT_TRUE(loaded) << "not shown as loaded within a few seconds";
    EXPECT_TRUE(loaded->shows("Headset Microphone")) << "the driver's device list: " << loaded->text();
    EXPECT_FALSE(driver.requests("GET", "/state").empty());
}

// A driver that answers its state and level reads slowly, yet within their
// timeouts, as a driver in a busy SteamVR may: the reads are made on the
// program's reading thread, so the window answers the user's messages at
// once while they are under way, and the driver's values still come. A window
// that waited for each read (one every 200 ms, answered after 180 ms) would
// miss 100 ms for most messages.
TEST_F(WindowSections, ADriverAnsweringSlowlyWithinItsTimeoutsLeavesTheWindowAnswering) {
    SimDriverProcess driver(temp_.path(),
                            {L"--delay", L"/telemetry/level", L"180", L"--delay", L"/state", L"180"});
    ASSERT_TRUE(driver.ready());
    httplib::Client control("127.0.0.1", 27015);
    ASSERT_TRUE(control.Post("/sim/health", R"({"last_error":"Headset unplugged"})", "application/json"));
    TessunProcess tessun(temp_.path(), {});
    window_ = tessun.waitUntilStarted();
    ASSERT_NE(window_, nullptr);
    ASSERT_TRUE(waitForView(
        [](const ScreenText& screen) { return screen.shows("Driver: Loaded") && screen.shows("unplugged"); },
        "the driver's state", "22-slow-answers"));

    const std::size_t levelReads = driver.requests("GET", "/telemetry/level").size();
    const std::vector<double> waits = probe::answerWaits(window_, 40, 50ms, 5s);
    const auto prompt = std::count_if(waits.begin(), waits.end(), [](double w) { return w <= 100.0; });
    EXPECT_GE(prompt, 30) << listed(waits);
    // Over those 2 s the level kept its period (one read under way at a time).
    EXPECT_GE(driver.requests("GET", "/telemetry/level").size() - levelReads, 5u);
    EXPECT_TRUE(lookFor(showing("unplugged"), "22-slow-answers", 10s));
}

// A click whose press and release reach the window together, as a touchpad
// tap, a remote-desktop client or `xdotool click` sends them, counts, once.
TEST_F(WindowSections, TapsCountOnceEach) {
    SimDriverProcess driver(temp_.path(),
                            {L"--collect-ms", L"1500", L"--compute-ms", L"500", L"--training-file",
                             quoted(folder_.path() / L"training_data.bin")});
    ASSERT_TRUE(driver.ready());
    TessunProcess tessun(temp_.path(), {});
    window_ = tessun.waitUntilStarted();
    ASSERT_NE(window_, nullptr);
    const auto start = waitForView(showing("Driver: Loaded"), "the driver loaded", "tap-1-start");
    ASSERT_TRUE(start);

    const auto training = tapFor(
        *start, "Train Pattern",
        [](const ScreenText& shown) {
            return shown.shows("Cover mic now") || shown.shows("Computing thresholds") ||
                   shown.shows("Preview ready");
        },
        "tap-2-training");
    EXPECT_EQ(driver.requests("POST", "/training/start").size(), 1u);
    ASSERT_TRUE(training);

    const auto ready = waitForView(showing("Preview ready"), "the preview", "tap-3-ready");
    ASSERT_TRUE(ready);
    // The toast "Profile saved" lasts 3 s, which a screenshot read on a busy
    // machine can miss; the status line stays.
    const auto saved = tapFor(*ready, "Confirm & Save", showing("Profile trained and ready"), "tap-4-saved");
    EXPECT_EQ(driver.requests("POST", "/training/finalize").size(), 1u);
    ASSERT_TRUE(saved);
    EXPECT_EQ(driver.requests("POST", "/training/start").size(), 1u);
}

// SteamVR installed as on a user's PC but not running: the window says
// SteamVR is not connected; once SteamVR runs, the program connects and the
// window says so.
TEST_F(WindowSections, SteamVRThatStartsLaterShowsAsConnected) {
    StandInSettings notRunning;
    notRunning.initError = 121;
    SteamVRStandIn steamvr(notRunning, {usersLocalAppData(), defaultSteamVRFolder()});
    TessunProcess tessun(temp_.path(), {});
    window_ = tessun.waitUntilStarted();
    ASSERT_NE(window_, nullptr);
    ASSERT_TRUE(
        waitForView(showing("SteamVR: Not Connected"), "SteamVR not connected", "30-steamvr-not-running"));

    steamvr.adjust([](StandInSettings& s) { s.initError = 0; });
    EXPECT_TRUE(waitForView(showing("SteamVR: Connected"), "SteamVR connected", "31-steamvr-connected"));
}

} // namespace
} // namespace tessun::test
