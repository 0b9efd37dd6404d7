// Shared pieces of the window tests: a configuration store kept in a
// temporary folder, a fixture with an application object, the headless
// interface and (when asked) the simulated driver in this process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "apps/TessunApp.h"
#include "audio/AudioCapture.h"
#include "core/ConfigManager.h"
#include "tests/support/LogCapture.h"
#include "sim/driver/SimDriver.h"
#include "tests/support/TempDir.h"
#include "tests/ui/UiHarness.h"

namespace tessun::test {

// A capture for the cases a real endpoint cannot be made to show (a device
// without a sample rate): selection behaves like the real capture (an unknown
// id keeps the previous endpoint), and every call is recorded together with
// whether another thread found the application's audio lock taken meanwhile.
class ScriptedCapture : public audio::IAudioCapture {
public:
    ScriptedCapture(std::vector<audio::AudioDeviceInfo> devices, std::mutex& audioMutex);

    std::vector<audio::AudioDeviceInfo> enumerateDevices() override { return devices_; }
    bool selectDeviceByPattern(const std::wstring& pattern) override;
    bool selectDevice(const std::wstring& deviceId) override;
    bool start() override { return run("start"); }
    bool resume() override { return run("resume"); }
    void stop() override;
    bool isCapturing() const override { return running_; }
    bool isRunning() const override { return running_; }
    bool takeBufferedSamples(std::vector<float>&) override { return false; }
    audio::AudioDeviceInfo currentDevice() const override { return current_; }
    void setSampleCallback(audio::SampleCallback) override { calls_.push_back("setSampleCallback"); }
    std::uint32_t sampleRate() const override { return current_.sampleRate; }
    std::uint16_t channelCount() const override { return running_ ? 1 : 0; }
    std::uint32_t streamRate() const override { return running_ ? current_.sampleRate : 0; }
    std::uint64_t endpointArrivals() const override { return 0; }

    // "stop (unlocked)", "select <id> (unlocked)", "start (locked)", "resume (locked)", ...
    const std::vector<std::string>& calls() const { return calls_; }

private:
    std::string lockState() const;
    // Records the call; runs while the selected device has a sample rate.
    bool run(const char* call);

    std::vector<audio::AudioDeviceInfo> devices_;
    std::mutex& audioMutex_;
    audio::AudioDeviceInfo current_;
    bool running_ = false;
    std::vector<std::string> calls_;
};

// Writes a training-data file trained at `fftSize` from broadband noise.
void writeProfile(const std::filesystem::path& path, std::uint32_t sampleRate, std::size_t fftSize);

// The colour as the frame's vertices carry it.
ImU32 packed(const ImVec4& colour);
inline const ImVec4 kGreen{0.0f, 1.0f, 0.0f, 1.0f};
inline const ImVec4 kOrange{1.0f, 0.5f, 0.0f, 1.0f};
inline const ImVec4 kRed{0.86f, 0.2f, 0.2f, 1.0f};
inline const ImVec4 kWhite{1.0f, 1.0f, 1.0f, 1.0f};

// An application object with a configuration store in a temporary folder,
// drawn by a headless interface. The driver is started on request.
class WindowTest : public ::testing::Test {
protected:
    WindowTest();
    ~WindowTest() override;

    // WARN lines logged since the test began.
    std::vector<std::string> warnings() const;
    std::size_t requestCount(const std::string& method, const std::string& path) const;

    // Starts the simulated driver in this process (profile written into the
    // temporary folder), connects the application's client to it and marks
    // the driver as loaded, as the poll does once it answers.
    void startDriver(sim::SimDriverOptions options = {});

    // Every detector the application makes goes through its factory; these
    // are the sample rates and FFT sizes it was asked for.
    std::vector<std::pair<std::uint32_t, std::size_t>> detectorsMade;

    // Each frame is followed by the driver reads it handed over (the device
    // list), which the next frame takes, as a real window's next frame comes
    // after them.
    Frame frame() { return afterItsReads(ui.frame(draw)); }
    Frame click(const std::string& label) { return afterItsReads(ui.click(draw, label)); }
    Frame hover(const std::string& label) { return afterItsReads(ui.hover(draw, label)); }
    // The frame that hands the device list's fetch over, then the one that
    // shows the list: a window's first two frames with the driver loaded.
    Frame frameWithDeviceList() {
        frame();
        return frame();
    }
    Frame afterItsReads(Frame shown) {
        app.waitForDriverReads();
        return shown;
    }

    LogCapture log;
    TempDir folder{"tessun-ui"};
    std::unique_ptr<sim::SimDriver> driver;
    apps::TessunApp app;
    UiHarness ui;
    UiHarness::Draw draw;
};

} // namespace tessun::test
