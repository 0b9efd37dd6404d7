// A harness for tests of the application object: a TessunApp made with the
// real services, pointed at a temporary configuration folder, a simulated
// driver in this process on the tests' own port range, SteamVR installed with
// the stand-in for its client library (or no SteamVR), optionally the real capture on the test rig's virtual
// microphone, and a steady clock that moves only when the test says so.
//
// Tests that use the harness take the driver ports (RESOURCE_LOCK
// driver_ports); those that capture or play sound also take audio_rig.
#pragma once

#include <winsock2.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "apps/TessunApp.h"
#include "audio/AudioCapture.h"
#include "sim/driver/SimDriver.h"
#include "tests/support/ManualClock.h"
#include "tests/support/SteamVRStandIn.h"
#include "tests/support/TempDir.h"

namespace tessun::apptest {

// The tests' driver port range: eleven ports like the product's, apart from
// them. The harness's simulated driver listens on the first.
constexpr int kFirstPort = 28415;
constexpr int kLastPort = 28425;

// Sample rate of the test rig's endpoints and of the simulated driver's profiles.
constexpr std::uint32_t kRate = 48000;
// Frames in one 10 ms capture packet at kRate.
constexpr std::size_t kPacketFrames = 480;

using test::ManualClock;

// Deterministic white noise: blocks whose samples are uniform in [-a, a],
// with a chosen to give the requested rms.
class NoiseSource {
public:
    explicit NoiseSource(std::uint32_t seed = 7) : engine_(seed) {}
    std::vector<float> block(std::size_t count, float rms);

private:
    std::mt19937 engine_;
};

// A block of `count` samples alternating +value and -value: its rms is `value`.
std::vector<float> squareBlock(std::size_t count, float value);

// Trains a detector on the harness's noise (rms 0.3, 10 ms packets at `rate`)
// and writes its profile to `path`, as a finished training does.
bool writeNoiseProfile(const std::filesystem::path& path, std::uint32_t rate = kRate,
                       std::size_t fftSize = 2048);

// The real capture with its endpoint listing passed through `listing`
// (everything else goes straight to the real capture). Lets a test show the
// application a machine whose listing differs from the rig's.
class ListingCapture final : public audio::IAudioCapture {
public:
    using Listing = std::function<std::vector<audio::AudioDeviceInfo>(std::vector<audio::AudioDeviceInfo>)>;
    ListingCapture(std::unique_ptr<audio::IAudioCapture> inner, Listing listing);

    std::vector<audio::AudioDeviceInfo> enumerateDevices() override;
    bool selectDeviceByPattern(const std::wstring& pattern) override;
    bool selectDevice(const std::wstring& deviceId) override;
    bool start() override;
    bool resume() override;
    void stop() override;
    bool isCapturing() const override;
    bool isRunning() const override;
    bool takeBufferedSamples(std::vector<float>& samples) override;
    audio::AudioDeviceInfo currentDevice() const override;
    void setSampleCallback(audio::SampleCallback callback) override;
    std::uint32_t sampleRate() const override;
    std::uint16_t channelCount() const override;
    std::uint32_t streamRate() const override;
    std::uint64_t endpointArrivals() const override;

private:
    std::unique_ptr<audio::IAudioCapture> inner_;
    Listing listing_;
};

struct AppHarnessOptions {
    // Text of config.json in the configuration folder; empty: no file.
    std::string configJson;
    // The simulated driver started on kFirstPort (with fast training timings
    // unless set otherwise, and its profiles written to the configuration
    // folder); empty: no driver runs.
    std::optional<sim::SimDriverOptions> driver = sim::SimDriverOptions{};
    // The capture lists the machine's real endpoints (the rig's); otherwise it
    // lists none, so that nothing is captured unless a test selects a device.
    bool realDevices = false;
    // Changes the listing of real endpoints (realDevices only).
    ListingCapture::Listing listing;
    // Makes the capture instead of the above (a capture on scripted endpoints).
    std::function<std::unique_ptr<audio::IAudioCapture>()> capture;
    // SteamVR installed with the stand-in for its client library, in a folder
    // of the harness's own; empty: no SteamVR installed.
    std::optional<test::StandInSettings> steamvr;
    // Sample path and polling run on the harness's ManualClock; otherwise on
    // the system's steady clock.
    bool manualClock = true;
    // The manifest watcher's pacing; the default keeps shutdown quick.
    apps::ManifestWatcherTimings watcherTimings{std::chrono::milliseconds(10), 30,
                                                std::chrono::milliseconds(10), 30};
};

class AppHarness {
public:
    explicit AppHarness(AppHarnessOptions options = {});
    // Shuts the application down, then stops the driver and removes SteamVR.
    ~AppHarness();
    AppHarness(const AppHarness&) = delete;
    AppHarness& operator=(const AppHarness&) = delete;

    // The factories of the real services, pointed at this harness.
    apps::ServiceFactories factories();
    // app.initialize with factories().
    bool initialize();

    // Gives the application a detector as the window's device switch does:
    // under audioMutex, one that the application makes at `rate` with the
    // profile file of the configuration folder when there is one.
    void installDetector(std::uint32_t rate = kRate);
    // The path of the training-data file named by the default configuration.
    std::filesystem::path profilePath() const { return configDir.path() / "training_data.bin"; }

    // Waits until the driver's connect attempt in app.connectFuture (a probe
    // that the health step or a reconnect check started) has finished, so
    // that the next health step takes its result.
    void finishProbe();

    // One pass of the driver poll whose reads have been answered: the pass,
    // then passes at the same moment that take the answers of the reads
    // handed over (and of those that the answers start), each after those
    // reads have been made.
    void poll();

    // Hands one block to the sample handler as the capture thread would, after
    // moving the clock by `step`.
    void feed(const std::vector<float>& block, std::chrono::nanoseconds step = std::chrono::milliseconds(10));

    // Identifier of the real endpoint with this friendly name; empty when none.
    static std::wstring deviceIdByName(const std::wstring& name);

    // (sample rate, FFT size) of every detector the factory made, in order.
    std::vector<std::pair<std::uint32_t, std::size_t>> detectorsMade() const;

    const AppHarnessOptions options;
    // SteamVR as the options say; LOCALAPPDATA of this process points at it.
    std::optional<test::SteamVRStandIn> steamvr;
    std::optional<test::NoSteamVR> noSteamVR;
    test::TempDir configDir{"tessun-app"};
    ManualClock clock;
    std::unique_ptr<sim::SimDriver> driver;
    apps::TessunApp app;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

} // namespace tessun::apptest
