// The whole program as its user meets it: the real Tessun.exe under Wine,
// the simulated driver trained from the same virtual microphone, sounds
// played into that microphone, the window driven by real clicks.
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/TextEncoding.h"
#include "tests/e2e/E2eSupport.h"
#include "tests/e2e/Scenario.h"
#include "tests/support/SteamVRStandIn.h"
#include "tests/process/WindowProbe.h"
#include "tests/support/TempDir.h"

namespace tessun::e2e {
namespace {

using json = nlohmann::json;
namespace probe = test::probe;

// Covered-microphone sounds and everyday sounds that must not tap.
const char* const kCovers[] = {"cover_short", "cover_medium"};
const char* const kEveryday[] = {"speech",    "typing", "clicks", "claps",  "knock",
                                 "breathing", "fan",    "tone",   "silence"};

class WholeProgram : public ::testing::Test {
protected:
    void SetUp() override {
        mic = Microphone::fromEnvironment();
        if (!mic) {
            GTEST_SKIP() << "no virtual microphone (run through scripts/test.sh)";
        }
        ASSERT_TRUE(std::filesystem::exists(programFolder() / L"Tessun.exe"));
        session = std::make_unique<ProgramSession>(temp.path());
        ASSERT_TRUE(session->useMicrophone(mic->micName()));
        std::filesystem::create_directories(shot("x").parent_path());
    }

    void startDriver(const std::wstring& extra = L"") {
        ASSERT_TRUE(session->startDriver(mic->micName(), extra));
    }

    void startProgram(const std::map<std::wstring, std::wstring>& environment = {}) {
        ASSERT_TRUE(session->startProgram(L"", environment));
        window = ProgramWindow::find(milliseconds(60000));
        ASSERT_TRUE(window) << session->program()->output();
    }

    // A profile where the program and the driver look for it, the driver
    // (with `driverArguments`), and the program, once it has found the driver.
    void startTrained(const std::wstring& driverArguments = L"") {
        ASSERT_TRUE(session->installProfile());
        startDriver(driverArguments);
        startProgram();
        ASSERT_TRUE(session->programFindsDriver(milliseconds(20000)));
    }

    // Plays `sound` and expects the taps that the detector alone gives for it.
    void expectItsTaps(const std::string& sound) {
        const std::size_t expected = expectedTaps(sound);
        const std::size_t logged = logLines(session->log()).size();
        const SoundOutcome outcome = playAndCountTaps(*mic, session->driver(), sound, expected);
        EXPECT_EQ(outcome.taps, expected) << sound << "\n" << describe(outcome, logged);
    }

    // The taps' latencies and what the program logged meanwhile (from line
    // `logged` of its log on), for a count that differs.
    std::string describe(const SoundOutcome& outcome, std::size_t logged) const {
        std::string text = "tap latencies (ms):";
        for (const double latency : outcome.tapLatenciesMs) {
            text += " " + std::to_string(static_cast<int>(latency));
        }
        text += "\nthe program's log meanwhile:\n";
        const std::vector<std::string> lines = logLines(session->log());
        for (std::size_t i = logged; i < lines.size(); ++i) {
            text += lines[i] + "\n";
        }
        return text;
    }

    std::size_t expectedTaps(const std::string& sound) {
        const auto taps = offlineTaps(sound, session->profile());
        EXPECT_TRUE(taps) << sound;
        return taps.value_or(0);
    }

    std::filesystem::path shot(const std::string& name) {
        return programFolder() / L"e2e-screenshots" / std::filesystem::u8path(name + ".png");
    }

    std::optional<Microphone> mic;
    test::TempDir temp{"tessun-e2e"};
    std::unique_ptr<ProgramSession> session;
    std::optional<ProgramWindow> window;
};

TEST_F(WholeProgram, TrainedThroughTheWindowCoversTapAndEverydaySoundsDoNot) {
    startDriver();
    startProgram();
    ASSERT_TRUE(session->programFindsDriver(milliseconds(20000)));
    std::string failure;
    TrainingClicks clicks;
    ASSERT_TRUE(trainThroughWindow(*window, session->driver(), *mic, session->log(), temp / "scratch.png",
                                   &failure, &clicks))
        << failure;
    std::printf("clicks taken: \"Train Pattern\" %d, \"Confirm & Save\" %d\n", clicks.train, clicks.confirm);

    for (const char* cover : kCovers) {
        const std::size_t expected = expectedTaps(cover);
        EXPECT_GE(expected, 2u) << cover << " is longer than the detection time and one cooldown";
        const std::size_t logged = logLines(session->log()).size();
        const SoundOutcome outcome = playAndCountTaps(*mic, session->driver(), cover, expected);
        EXPECT_TRUE(outcome.played) << cover;
        EXPECT_EQ(outcome.taps, expected) << cover << "\n" << describe(outcome, logged);
    }
    for (const char* sound : kEveryday) {
        const SoundOutcome outcome = playAndCountTaps(*mic, session->driver(), sound, 0);
        EXPECT_TRUE(outcome.played) << sound;
        EXPECT_EQ(outcome.taps, 0u) << sound;
    }
    window->screenshot(shot("trained-window"));
    EXPECT_TRUE(session->program()->running());
}

// The driver loses its answers to the first progress reads after "Confirm &
// Save" (it has written the profile and reports "finalized" afterwards): the
// program loads the new profile all the same, and a cover taps with it.
TEST_F(WholeProgram, AConfirmedProfileIsLoadedWhenTheFirstProgressAnswersAreLost) {
    startDriver(L"--drop-progress-after-finalize 2");
    startProgram();
    ASSERT_TRUE(session->programFindsDriver(milliseconds(20000)));
    std::string failure;
    ASSERT_TRUE(
        trainThroughWindow(*window, session->driver(), *mic, session->log(), temp / "scratch.png", &failure))
        << failure;
    std::size_t progressReads = 0;
    bool finalized = false;
    for (const json& request : session->driver().requests()) {
        finalized = finalized || request.value("path", "") == "/training/finalize";
        progressReads += finalized && request.value("path", "") == "/training/progress" ? 1 : 0;
    }
    EXPECT_GE(progressReads, 3u) << "the lost answers and the one that said \"finalized\"";
    window->screenshot(shot("trained-after-lost-answers"));

    expectItsTaps("cover_short");
    EXPECT_TRUE(session->program()->running());
}

TEST_F(WholeProgram, DriverDetectionActiveSuppressesTaps) {
    ASSERT_NO_FATAL_FAILURE(startTrained(L"--detection-active"));
    EXPECT_EQ(playAndCountTaps(*mic, session->driver(), "cover_medium", 0).taps, 0u);

    ASSERT_TRUE(session->driver().post("/sim/health", json{{"driver_detection_active", false}}));
    Sleep(1100); // the program asks about the driver's detection at most once a second
    expectItsTaps("cover_medium");
}

TEST_F(WholeProgram, DriverThatStopsAndComesBackIsFoundAgain) {
    ASSERT_NO_FATAL_FAILURE(startTrained());
    expectItsTaps("cover_short");

    session->stopDriver();
    // A cover while the driver is away: nobody to tap, and nothing breaks.
    ASSERT_TRUE(mic->play("cover_short"));
    EXPECT_TRUE(session->program()->running());

    startDriver();
    ASSERT_TRUE(session->programFindsDriver(milliseconds(20000)));
    expectItsTaps("cover_short");
}

TEST_F(WholeProgram, LostMicrophoneIsLoggedAndANewDeviceChosenInTheWindowWorks) {
    // Wine lists a process's capture devices once: the second microphone (on
    // the same virtual sink, so it hears the same sounds) is there from the start.
    const int second = mic->addMicrophone("tessun_e2e_second_mic", "Tessun Second Mic");
    ASSERT_GE(second, 0);
    struct Restore {
        Microphone& mic;
        int second;
        ~Restore() {
            mic.removeModule(second);
            mic.restoreRigMicrophone();
        }
    } restore{*mic, second};

    ASSERT_NO_FATAL_FAILURE(startTrained());
    expectItsTaps("cover_short");

    // The microphone goes away: the program says so in its log and runs on.
    const int rigMic = mic->micModuleIndex();
    ASSERT_GE(rigMic, 0);
    ASSERT_TRUE(mic->removeModule(rigMic));
    EXPECT_TRUE(waitUntil(
        [&] {
            return countLines(session->log(), "Audio device invalidated during capture") +
                       countLines(session->log(), "Audio device disconnected") >
                   0;
        },
        milliseconds(10000)));
    EXPECT_EQ(playAndCountTaps(*mic, session->driver(), "cover_short", 0).taps, 0u);
    EXPECT_TRUE(session->program()->running());

    // The user picks the other microphone in the window.
    const auto devices = session->driver().get("/devices");
    ASSERT_TRUE(devices);
    std::optional<std::size_t> index;
    for (std::size_t i = 0; i < (*devices)["devices"].size(); ++i) {
        if ((*devices)["devices"][i].value("name", "") == "Tessun Second Mic") {
            index = i;
        }
    }
    ASSERT_TRUE(index) << devices->dump();
    const std::size_t selections = countLines(session->log(), "Selected audio device: Tessun Second Mic");
    ASSERT_TRUE(window->chooseDevice(*index, temp / "scratch.png"));
    ASSERT_TRUE(waitUntil(
        [&] { return countLines(session->log(), "Selected audio device: Tessun Second Mic") > selections; },
        milliseconds(10000)));
    window->screenshot(shot("second-microphone"));
    expectItsTaps("cover_short");
    EXPECT_TRUE(session->program()->running());
}

// The headset's microphone goes away and comes back (as when SteamVR powers
// the headset off and on): the program tries it again on its back-off, hears
// it again, and a cover taps. The episode is one WARN and, once samples have
// flowed for a while, one INFO.
TEST_F(WholeProgram, AMicrophoneThatGoesAndComesBackIsHeardAgain) {
    struct Restore {
        Microphone& mic;
        ~Restore() { mic.restoreRigMicrophone(); }
    } restore{*mic};
    ASSERT_NO_FATAL_FAILURE(startTrained());
    expectItsTaps("cover_short");

    const int rigMic = mic->micModuleIndex();
    ASSERT_GE(rigMic, 0);
    ASSERT_TRUE(mic->removeModule(rigMic));
    const auto lossLines = [this] {
        return countLines(session->log(), "Audio device invalidated during capture") +
               countLines(session->log(), "Audio device disconnected");
    };
    ASSERT_TRUE(waitUntil([&] { return lossLines() > 0; }, milliseconds(10000)));
    Sleep(2000); // a few attempts fail meanwhile

    ASSERT_TRUE(mic->restoreRigMicrophone());
    const std::string resumed = "Audio device reconnected; capture resumed after 1 reopen";
    EXPECT_TRUE(waitUntil([&] { return countLines(session->log(), resumed) > 0; }, milliseconds(20000)))
        << "the microphone was not heard again";
    expectItsTaps("cover_short");
    EXPECT_EQ(lossLines(), 1u) << "one WARN for the episode";
    EXPECT_EQ(countLines(session->log(), resumed), 1u);
    EXPECT_TRUE(session->program()->running());
}

// The configured microphone is missing when the program starts (known to the
// system from before, as a headset that SteamVR has not powered yet): the
// program keeps it and says so once, instead of listening to another
// microphone or giving up; the user can still choose another one in the
// window, which then taps. (Under Wine a microphone that appears after a
// process started is never seen by that process, so its arrival is tested
// against scripted endpoints and a refused stream on the rig.)
TEST_F(WholeProgram, AConfiguredMicrophoneMissingAtStartIsWaitedForAndAnotherCanBeChosen) {
    const int absent = mic->addMicrophone("tessun_e2e_absent_mic", "Tessun Absent Mic");
    ASSERT_GE(absent, 0);
    // Listed once by a fresh process (this one listed the endpoints before the
    // microphone came), so that the system knows it from before.
    ChildProcess lister(test::SimDriverProgram::path(), {{L"--list-microphones"}, {}, {}},
                        temp / "listed.txt");
    ASSERT_EQ(lister.waitForExit(milliseconds(30000)), std::optional<DWORD>(0)) << lister.output();
    std::string absentId;
    std::istringstream listed(lister.output());
    for (std::string line; std::getline(listed, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const std::size_t tab = line.find('\t');
        if (tab != std::string::npos && line.compare(tab + 1, std::string::npos, "Tessun Absent Mic") == 0) {
            absentId = line.substr(0, tab);
        }
    }
    ASSERT_FALSE(absentId.empty()) << lister.output();
    std::ofstream(session->configDir() / L"config.json") << json{{"audio", {{"deviceId", absentId}}}}.dump(4);
    ASSERT_TRUE(mic->removeModule(absent));

    ASSERT_TRUE(session->installProfile());
    startDriver();
    startProgram();
    ASSERT_TRUE(session->programFindsDriver(milliseconds(20000)));
    const std::string waiting =
        "Audio device is not available (unplugged, disabled or not present); capture starts once it is";
    ASSERT_TRUE(waitUntil([&] { return countLines(session->log(), waiting) > 0; }, milliseconds(10000)));
    EXPECT_EQ(countLines(session->log(), "Selected audio device: Tessun Absent Mic"), 1u);
    EXPECT_EQ(countLines(session->log(), "Audio capture started"), 0u) << "no other microphone was taken";
    EXPECT_EQ(playAndCountTaps(*mic, session->driver(), "cover_short", 0).taps, 0u);
    EXPECT_EQ(countLines(session->log(), waiting), 1u) << "said once, not on every attempt";
    window->screenshot(shot("missing-microphone"));

    // The user picks the virtual microphone in the window. The list shows its
    // first entry for a configured device it does not hold; that entry, when
    // it is the microphone, is reached through another one first.
    const auto devices = session->driver().get("/devices");
    ASSERT_TRUE(devices);
    std::optional<std::size_t> index;
    for (std::size_t i = 0; i < (*devices)["devices"].size(); ++i) {
        if ((*devices)["devices"][i].value("name", "") == common::wideToUtf8(mic->micName())) {
            index = i;
        }
    }
    ASSERT_TRUE(index) << devices->dump();
    if (*index == 0) {
        ASSERT_GE((*devices)["devices"].size(), 2u);
        ASSERT_TRUE(window->chooseDevice(1, temp / "scratch.png"));
        ASSERT_TRUE(waitUntil([&] { return countLines(session->log(), "Selected audio device: ") >= 2; },
                              milliseconds(10000)));
    }
    ASSERT_TRUE(window->chooseDevice(*index, temp / "scratch.png"));
    ASSERT_TRUE(waitUntil(
        [&] {
            return countLines(session->log(),
                              "Selected audio device: " + common::wideToUtf8(mic->micName())) > 0;
        },
        milliseconds(10000)));
    window->screenshot(shot("missing-microphone-replaced"));
    expectItsTaps("cover_short");
    EXPECT_TRUE(session->program()->running());
}

TEST_F(WholeProgram, SteamVRQuitEndsTheProgramWithCodeZero) {
    test::StandInSettings settings;
    settings.events = {{700, 3000}};
    test::SteamVRStandIn steamvr(settings, {test::usersLocalAppData(), test::defaultSteamVRFolder()});
    startDriver();
    startProgram();
    EXPECT_EQ(session->program()->waitForExit(milliseconds(30000)), std::optional<DWORD>(0))
        << session->program()->output();
}

TEST_F(WholeProgram, GarbageSlowOrRefusedAnswersNeitherCrashNorFreezeIt) {
    ASSERT_NO_FATAL_FAILURE(startTrained());
    const json faults[] = {
        {{"method", "GET"}, {"path", "/state"}, {"status", 200}, {"body", "{\"detection_state\": [1, 2"}},
        {{"method", "GET"}, {"path", "/telemetry/level"}, {"delay_ms", 3000}},
        {{"method", "GET"}, {"path", "/devices"}, {"status", 500}, {"body", "<html>oops</html>"}},
        {{"method", "GET"}, {"path", "/training/progress"}, {"close", true}},
        {{"method", "GET"}, {"path", "/health"}, {"status", 200}, {"body", "<<<not json>>>"}},
    };
    for (const json& fault : faults) {
        ASSERT_TRUE(session->driver().post("/sim/fault", fault)) << fault.dump();
    }
    // For ten seconds the window keeps answering its messages and drawing.
    for (int second = 0; second < 10; ++second) {
        DWORD_PTR result = 0;
        EXPECT_NE(SendMessageTimeoutW(window->handle(), WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 5000, &result), 0)
            << "second " << second;
        Sleep(1000);
    }
    std::string error;
    ASSERT_TRUE(window->screenshot(shot("faulty-driver"), &error)) << error;
    EXPECT_TRUE(session->program()->running());

    ASSERT_TRUE(session->driver().post("/sim/faults/clear", json::object()));
    expectItsTaps("cover_short");
}

TEST_F(WholeProgram, WithoutDriverAndSteamVRTheLogStaysBounded) {
    startProgram();
    const auto log = session->log();
    Sleep(15000); // start-up is over: the first attempts have been made and logged
    const std::size_t settled = logLines(log).size();
    Sleep(45000); // a minute in all, with a retry every few seconds
    const std::vector<std::string> lines = logLines(log);
    const std::size_t later = lines.size();
    std::string added;
    for (std::size_t i = settled; i < later; ++i) {
        added += lines[i] + "\n";
    }
    EXPECT_LE(later - settled, 3u) << "the log grows with every retry:\n" << added;
    EXPECT_LE(later, 60u);
    EXPECT_TRUE(session->program()->running());
}

} // namespace
} // namespace tessun::e2e
