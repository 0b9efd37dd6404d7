// The user's road through the whole program, shared by the end-to-end tests,
// the demo and the benchmarks: find the window, press its buttons where a user
// sees them, train a profile while a covered-microphone sound plays, and play
// sounds while counting the taps that reach the driver.
#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/E2eSupport.h"

namespace tessun::e2e {

// A button as the screen shows it, in client coordinates.
struct ButtonRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    int centerX() const { return x + width / 2; }
    int centerY() const { return y + height / 2; }
};

// The program's main window, looked at through screenshots and driven by
// real mouse clicks.
class ProgramWindow {
public:
    // Waits up to `limit` for the window; empty when it does not appear.
    static std::optional<ProgramWindow> find(milliseconds limit);

    HWND handle() const { return window_; }
    bool screenshot(const std::filesystem::path& png, std::string* error = nullptr) const;
    // The enabled buttons on screen now, top to bottom, left to right.
    std::vector<ButtonRect> buttons(const std::filesystem::path& scratchPng) const;
    // Waits until an enabled button of this size shows, and clicks its middle.
    // `index` picks among several of the same size (in reading order).
    bool clickButton(int width, int height, const std::filesystem::path& scratchPng, milliseconds limit,
                     std::size_t index = 0) const;
    // Clicks that button until `happened` holds (checked for up to 3 s after
    // each click), at most `attempts` times; the clicks it took, or 0.
    template <typename Happened>
    int clickButtonUntil(int width, int height, std::size_t index, const std::filesystem::path& scratchPng,
                         Happened happened, int attempts = 3) const {
        for (int attempt = 1; attempt <= attempts; ++attempt) {
            if (!clickButton(width, height, scratchPng, milliseconds(15000), index)) {
                return 0;
            }
            if (waitUntil(happened, milliseconds(3000))) {
                return attempt;
            }
        }
        return 0;
    }

    // Opens the "Audio Device" list and picks its entry `index` (in the
    // driver's order), as a user does with two clicks.
    bool chooseDevice(std::size_t index, const std::filesystem::path& scratchPng) const;

private:
    explicit ProgramWindow(HWND window) : window_(window) {}
    HWND window_;
};

// Sizes of the window's buttons, as a user sees them.
struct Buttons {
    static constexpr int kTrainWidth = 120, kTrainHeight = 30; // "Train Pattern"
    // "Confirm & Save"; "Recompute Thresholds" beside it is as high and wider, to hold its label.
    static constexpr int kConfirmWidth = 140, kConfirmHeight = 30;
};

// Lines of a log file (read whole each time).
std::vector<std::string> logLines(const std::filesystem::path& file);
std::size_t countLines(const std::filesystem::path& file, const std::string& fragment);

// Trains a profile through the window: "Train Pattern", the training cover
// played into the microphone, "Confirm & Save", and waits until the program
// has reloaded the profile (its log says so). False with `failure` set.
// The clicks each button took: a user clicks again when nothing happened.
struct TrainingClicks {
    int train = 0;
    int confirm = 0;
};
bool trainThroughWindow(const ProgramWindow& window, const DriverControl& driver, Microphone& mic,
                        const std::filesystem::path& programLog, const std::filesystem::path& scratchPng,
                        std::string* failure, TrainingClicks* clicks = nullptr);

// What one sound played into the microphone gave at the driver.
struct SoundOutcome {
    std::string name;
    std::size_t expectedTaps = 0;
    std::size_t taps = 0;
    std::vector<double> tapLatenciesMs; // from the sound's onset at the microphone
    bool played = false;
    bool onsetHeard = false; // the driver noticed the sound's onset at the microphone
    bool good() const { return played && taps == expectedTaps; }
};

// Plays a fixture and collects the taps that arrive while it plays and up to
// `settle` after it. The onset is the driver's own record of sound starting at
// the microphone, when it has one for this sound.
SoundOutcome playAndCountTaps(Microphone& mic, const DriverControl& driver, const std::string& name,
                              std::size_t expectedTaps, milliseconds settle = milliseconds(1200));

// The driver and the program as processes, for a user whose settings name
// the virtual microphone: the settings, profile and log live in the per-user
// configuration folder of the prefix, which starts empty.
class ProgramSession {
public:
    explicit ProgramSession(std::filesystem::path workDir);
    ~ProgramSession();
    ProgramSession(const ProgramSession&) = delete;
    ProgramSession& operator=(const ProgramSession&) = delete;

    const std::filesystem::path& configDir() const { return configDir_; }
    std::filesystem::path profile() const { return configDir_ / L"training_data.bin"; }
    std::filesystem::path log() const { return configDir_ / L"tessun.log"; }

    // Removes the settings, profile and log of earlier runs.
    void clear();
    // Names the capture device in the settings; false when no endpoint has that name.
    bool useMicrophone(const std::wstring& name);
    // A profile trained offline from the training cover, where the program
    // and the driver look for it.
    bool installProfile();

    // The simulated driver on the product's ports, capturing `microphone`.
    bool startDriver(const std::wstring& microphone, const std::wstring& extra = L"");
    void stopDriver();
    bool driverRunning() const { return driver_ && driver_->running(); }
    const DriverControl& driver() const { return control_; }

    // Tessun.exe with `arguments`; `environment` as in ChildProcess::Options.
    bool startProgram(const std::wstring& arguments = L"",
                      const std::map<std::wstring, std::wstring>& environment = {});
    // "Exit" from the tray menu, then waits for the process to end.
    void stopProgram();
    ChildProcess* program() const { return program_.get(); }
    // The window, once the program has made it (it stays hidden under --minimized).
    HWND windowHandle(milliseconds limit) const;
    // Waits until the program has asked the driver for its health.
    bool programFindsDriver(milliseconds limit) const;

private:
    std::filesystem::path work_;
    std::filesystem::path configDir_;
    DriverControl control_{27015};
    std::unique_ptr<test::SimDriverProgram> driver_;
    std::unique_ptr<ChildProcess> program_;
};

// The taps the detector alone gives for a fixture with this profile (offline,
// in the sound's own time).
std::optional<std::size_t> offlineTaps(const std::string& name, const std::filesystem::path& profile,
                                       int minDurationMs = 300, int cooldownMs = 300);

} // namespace tessun::e2e
