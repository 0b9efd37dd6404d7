// The whole program as its user meets it: the real Tessun.exe under Wine,
// the simulated driver trained from the same virtual microphone, sounds
// played into that microphone, the window driven by real clicks.
#include <winsock2.h>
#include <windows.h>
#include <shlobj.h>

#include <fstream>

#include <gtest/gtest.h>

#include "audio/AudioCapture.h"
#include "bench/OfflineDetection.h"
#include "common/TextEncoding.h"
#include "tests/e2e/E2eSupport.h"
#include "tests/e2e/Scenario.h"
#include "tests/process/WindowProbe.h"
#include "tests/support/TempDir.h"

namespace tessun::e2e {
namespace {

using json = nlohmann::json;
namespace probe = test::probe;

constexpr UINT kTrayExit = 203; // the tray menu's "Exit"
// Covered-microphone sounds and everyday sounds that must not tap.
const char* const kCovers[] = {"cover_short", "cover_medium", "cover_long"};
const char* const kEveryday[] = {"speech", "typing", "clicks", "claps",   "knock",
                                 "breathing", "fan",  "tone",   "silence"};

std::filesystem::path configDir() {
    wchar_t appdata[MAX_PATH] = {};
    SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, 0, appdata);
    return std::filesystem::path(appdata) / L"Tessun";
}

// The Windows identifier of a capture endpoint, by its name.
std::string endpointId(const std::wstring& name) {
    const auto capture = audio::createAudioCapture();
    for (const audio::AudioDeviceInfo& device : capture->enumerateDevices()) {
        if (device.name == name) {
            return common::wideToUtf8(device.id);
        }
    }
    return {};
}

class WholeProgram : public ::testing::Test {
protected:
    void SetUp() override {
        mic = Microphone::fromEnvironment();
        if (!mic) {
            GTEST_SKIP() << "no virtual microphone (run through scripts/test.sh)";
        }
        ASSERT_TRUE(std::filesystem::exists(buildDir() / L"Tessun.exe"));
        // A fresh user: no settings, no profile, no log.
        dir = configDir();
        std::error_code ignored;
        for (const wchar_t* name : {L"config.json", L"training_data.bin", L"tessun.log"}) {
            std::filesystem::remove(dir / name, ignored);
        }
        std::filesystem::create_directories(dir, ignored);
        useMicrophone(L"Tessun Test Mic");
    }

    void TearDown() override {
        stopProgram();
        stopDriver();
    }

    // Names the capture device in the user's settings.
    void useMicrophone(const std::wstring& name) {
        const std::string id = endpointId(name);
        ASSERT_FALSE(id.empty()) << "no capture endpoint " << common::wideToUtf8(name);
        std::ofstream(dir / L"config.json") << json{{"audio", {{"deviceId", id}}}}.dump(4);
    }

    // A profile trained offline from the training cover, where the program
    // and the driver look for it.
    void installProfile() {
        const auto sound = bench::readWav(fixture("cover_train"));
        ASSERT_TRUE(sound);
        ASSERT_TRUE(bench::trainProfile(*sound, 100, bench::OfflineOptions{}, dir / L"training_data.bin"));
    }

    void startDriver(const std::wstring& extra = L"") {
        driver = std::make_unique<Process>(buildDir() / L"tessun_sim_driver.exe",
                                           L"--microphone " + quoted(mic->micName()) + L" " + extra,
                                           temp / "driver.txt");
        ASSERT_TRUE(driver->started());
        ASSERT_TRUE(control.waitUntilUp(milliseconds(30000))) << driver->output();
    }

    void stopDriver() {
        if (driver && driver->running()) {
            control.post("/sim/shutdown", json::object());
            driver->waitForExit(milliseconds(10000));
        }
        driver.reset();
    }

    void startProgram(const std::vector<std::wstring>& environment = {}) {
        program = std::make_unique<Process>(buildDir() / L"Tessun.exe", L"", temp / "tessun.txt", environment);
        ASSERT_TRUE(program->started());
        window = ProgramWindow::find(milliseconds(60000));
        ASSERT_TRUE(window) << program->output();
    }

    void stopProgram() {
        if (program && program->running() && window) {
            probe::post(window->handle(), WM_COMMAND, kTrayExit, 0);
            program->waitForExit(milliseconds(15000));
        }
        program.reset();
    }

    // Waits until the program asks the driver for its health: it has found it.
    bool programFindsDriver(milliseconds limit) {
        return waitFor(
            [&] {
                for (const json& request : control.requests()) {
                    if (request.value("path", "") == "/health") {
                        return true;
                    }
                }
                return false;
            },
            limit);
    }

    std::size_t expectedTaps(const std::string& sound) {
        const auto taps = offlineTaps(sound, dir / L"training_data.bin");
        EXPECT_TRUE(taps) << sound;
        return taps.value_or(0);
    }

    std::filesystem::path shot(const std::string& name) { return buildDir() / L"e2e-screenshots" / (name + ".png"); }

    std::optional<Microphone> mic;
    test::TempDir temp{"tessun-e2e"};
    std::filesystem::path dir;
    DriverControl control{27015};
    std::unique_ptr<Process> driver;
    std::unique_ptr<Process> program;
    std::optional<ProgramWindow> window;
};

TEST_F(WholeProgram, TrainedThroughTheWindowCoversTapAndEverydaySoundsDoNot) {
    startDriver();
    startProgram();
    ASSERT_TRUE(programFindsDriver(milliseconds(20000)));
    std::filesystem::create_directories(shot("x").parent_path());
    std::string failure;
    ASSERT_TRUE(trainThroughWindow(*window, control, *mic, dir / L"tessun.log", temp / "scratch.png", &failure))
        << failure;

    for (const char* cover : kCovers) {
        const std::size_t expected = expectedTaps(cover);
        EXPECT_GE(expected, 2u) << cover << " is longer than the detection time and one cooldown";
        const SoundOutcome outcome = playAndCountTaps(*mic, control, cover, expected);
        EXPECT_TRUE(outcome.played) << cover;
        EXPECT_EQ(outcome.taps, expected) << cover;
    }
    for (const char* sound : kEveryday) {
        const SoundOutcome outcome = playAndCountTaps(*mic, control, sound, 0);
        EXPECT_TRUE(outcome.played) << sound;
        EXPECT_EQ(outcome.taps, 0u) << sound;
    }
    window->screenshot(shot("trained-window"));
    EXPECT_TRUE(program->running());
}

TEST_F(WholeProgram, DriverDetectionActiveSuppressesTaps) {
    installProfile();
    startDriver(L"--detection-active");
    startProgram();
    ASSERT_TRUE(programFindsDriver(milliseconds(20000)));
    EXPECT_EQ(playAndCountTaps(*mic, control, "cover_medium", 0).taps, 0u);

    ASSERT_TRUE(control.post("/sim/health", json{{"driver_detection_active", false}}));
    Sleep(1100); // the program asks about the driver's detection at most once a second
    const std::size_t expected = expectedTaps("cover_medium");
    EXPECT_EQ(playAndCountTaps(*mic, control, "cover_medium", expected).taps, expected);
}

TEST_F(WholeProgram, DriverThatStopsAndComesBackIsFoundAgain) {
    installProfile();
    startDriver();
    startProgram();
    ASSERT_TRUE(programFindsDriver(milliseconds(20000)));
    const std::size_t expected = expectedTaps("cover_short");
    EXPECT_EQ(playAndCountTaps(*mic, control, "cover_short", expected).taps, expected);

    stopDriver();
    // A cover while the driver is away: nobody to tap, and nothing breaks.
    ASSERT_TRUE(mic->play("cover_short"));
    EXPECT_TRUE(program->running());

    startDriver();
    ASSERT_TRUE(programFindsDriver(milliseconds(20000)));
    EXPECT_EQ(playAndCountTaps(*mic, control, "cover_short", expected).taps, expected);
}

TEST_F(WholeProgram, SteamVRQuitEndsTheProgramWithCodeZero) {
    const auto runtime = temp / "runtime.json";
    std::ofstream(runtime) << json{{"events", json::array({{{"type", 700}, {"delayMs", 3000}}})}}.dump();
    startDriver();
    startProgram({L"TESSUN_VR_RUNTIME=" + runtime.wstring()});
    EXPECT_EQ(program->waitForExit(milliseconds(30000)), std::optional<DWORD>(0)) << program->output();
}

TEST_F(WholeProgram, GarbageSlowOrRefusedAnswersNeitherCrashNorFreezeIt) {
    installProfile();
    startDriver();
    startProgram();
    ASSERT_TRUE(programFindsDriver(milliseconds(20000)));
    const json faults[] = {
        {{"method", "GET"}, {"path", "/state"}, {"status", 200}, {"body", "{\"detection_state\": [1, 2"}},
        {{"method", "GET"}, {"path", "/telemetry/level"}, {"delay_ms", 3000}},
        {{"method", "GET"}, {"path", "/devices"}, {"status", 500}, {"body", "<html>oops</html>"}},
        {{"method", "GET"}, {"path", "/training/progress"}, {"close", true}},
        {{"method", "GET"}, {"path", "/health"}, {"status", 200}, {"body", "\xff\xfe not json"}},
    };
    for (const json& fault : faults) {
        ASSERT_TRUE(control.post("/sim/fault", fault)) << fault.dump();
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
    EXPECT_TRUE(program->running());

    ASSERT_TRUE(control.post("/sim/faults/clear", json::object()));
    const std::size_t expected = expectedTaps("cover_short");
    EXPECT_EQ(playAndCountTaps(*mic, control, "cover_short", expected).taps, expected);
}

TEST_F(WholeProgram, WithoutDriverAndSteamVRTheLogStaysBounded) {
    startProgram();
    const auto log = dir / L"tessun.log";
    Sleep(15000); // start-up is over: the first attempts have been made and logged
    const std::size_t settled = logLines(log).size();
    Sleep(45000); // a minute in all, with a retry every few seconds
    const std::size_t later = logLines(log).size();
    EXPECT_LE(later - settled, 3u) << "the log grows with every retry";
    EXPECT_LE(later, 60u);
    EXPECT_TRUE(program->running());
}

} // namespace
} // namespace tessun::e2e
