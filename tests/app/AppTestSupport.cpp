/*
 * Builds the test support behind AppHarness: repeatable test sound, a trained noise profile
 * written to disk, a capture wrapper that rewrites only the endpoint listing, and the harness that
 * wires a TessunApp to a temporary configuration folder, a simulated driver and an optional manual
 * clock. The constructor prepares the folder, the SteamVR state and the driver. factories() then
 * hands the application closures that hold copies of the settings they need, plus a shared record
 * of the detectors they made, and initialize() passes those closures to app.initialize. The step
 * helpers (finishProbe, poll, feed) drive the application's work from the test thread, and the
 * destructor shuts the application down before it stops the driver.
 */
#include "tests/app/AppTestSupport.h"

#include <chrono>
#include <cmath>
#include <future>
#include <mutex>
#include <utility>

#include <gtest/gtest.h>

#include "audio/AudioCapture.h"
#include "core/ConfigManager.h"
#include "detection/FFTNoiseDetector.h"
#include "steamvr/IDriverApi.h"
#include "steamvr/ManifestRegistrar.h"
#include "steamvr/VRInput.h"
#include "tests/support/TempDir.h"

namespace tessun::apptest {

// ---------------------------------------------------------------- sound

std::vector<float> NoiseSource::block(std::size_t count, float rms) {
    // A uniform distribution on [-a, a] has an rms of a / sqrt(3).
    const float amplitude = rms * std::sqrt(3.0f);
    // For rms 0.5 the amplitude is 0.5 * 1.732 ≈ 0.866, so the samples are drawn from [-0.866,
    // 0.866].
    std::uniform_real_distribution<float> uniform(-amplitude, amplitude);
    std::vector<float> samples(count);
    for (float& sample : samples) {
        // The shared engine_ moves on with each draw, so successive blocks from one source differ,
        // while two sources with the same seed give the same sequence.
        sample = uniform(engine_);
    }
    return samples;
}

std::vector<float> squareBlock(std::size_t count, float value) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Even indices get +value and odd ones get -value, so count 4 with value 0.2 gives {0.2,
        // -0.2, 0.2, -0.2}.
        samples[i] = (i % 2 == 0) ? value : -value;
    }
    return samples;
}

bool writeNoiseProfile(const std::filesystem::path& path, std::uint32_t rate, std::size_t fftSize) {
    detection::FFTNoiseDetector trainer(rate, fftSize);
    // The fixed seed makes the written profile the same on every run.
    NoiseSource noise(1234);
    trainer.startTraining();
    // One hundredth of the rate, which is 480 frames at 48000 Hz; the 100 blocks below make one
    // second of noise.
    const std::size_t frames = rate / 100;
    for (int i = 0; i < 100; ++i) {
        const std::vector<float> block = noise.block(frames, 0.5f);
        trainer.addTrainingSample(block.data(), block.size());
    }
    // Short-circuit: nothing is saved when finishTraining fails, and either failure returns false.
    return trainer.finishTraining() && trainer.saveTrainingData(path);
}

// ---------------------------------------------------------------- capture

ListingCapture::ListingCapture(std::unique_ptr<audio::IAudioCapture> inner, Listing listing)
    : inner_(std::move(inner)), listing_(std::move(listing)) {}

std::vector<audio::AudioDeviceInfo> ListingCapture::enumerateDevices() {
    // The inner capture's real listing passes through listing_, which must hold a callable;
    // factories() always supplies one.
    return listing_(inner_->enumerateDevices());
}
bool ListingCapture::selectDeviceByPattern(const std::wstring& pattern) {
    return inner_->selectDeviceByPattern(pattern);
}
bool ListingCapture::selectDevice(const std::wstring& deviceId) {
    return inner_->selectDevice(deviceId);
}
bool ListingCapture::start() {
    return inner_->start();
}
bool ListingCapture::resume() {
    return inner_->resume();
}
void ListingCapture::stop() {
    inner_->stop();
}
bool ListingCapture::isCapturing() const {
    return inner_->isCapturing();
}
bool ListingCapture::isRunning() const {
    return inner_->isRunning();
}
bool ListingCapture::takeBufferedSamples(std::vector<float>& samples) {
    return inner_->takeBufferedSamples(samples);
}
audio::AudioDeviceInfo ListingCapture::currentDevice() const {
    return inner_->currentDevice();
}
void ListingCapture::setSampleCallback(audio::SampleCallback callback) {
    inner_->setSampleCallback(std::move(callback));
}
std::uint32_t ListingCapture::sampleRate() const {
    return inner_->sampleRate();
}
std::uint16_t ListingCapture::channelCount() const {
    return inner_->channelCount();
}
std::uint32_t ListingCapture::streamRate() const {
    return inner_->streamRate();
}
std::uint64_t ListingCapture::endpointArrivals() const {
    return inner_->endpointArrivals();
}

// ---------------------------------------------------------------- harness

struct AppHarness::Shared {
    // Mutable so that the const detectorsMade() can lock it.
    mutable std::mutex mutex;
    // Filled by the noiseDetector factory on whatever thread the application makes detectors, so
    // every access holds the mutex.
    std::vector<std::pair<std::uint32_t, std::size_t>> detectorsMade;
};

AppHarness::AppHarness(AppHarnessOptions harnessOptions)
    : options(std::move(harnessOptions)), shared_(std::make_shared<Shared>()) {
    // The file is written before initialize(), so the configuration manager finds it on its first
    // read.
    if (!options.configJson.empty()) {
        test::writeBytes(configDir / "config.json", options.configJson);
    }
    if (options.steamvr) {
        // Exactly one of steamvr and noSteamVR is engaged for the harness's lifetime.
        steamvr.emplace(*options.steamvr);
    } else {
        noSteamVR.emplace();
    }
    if (options.driver) {
        sim::SimDriverOptions driverOptions = *options.driver;
        // The port is pinned to the start of the test range whatever the options say, and the
        // range matches what factories() gives the application.
        driverOptions.port = kFirstPort;
        driverOptions.portMin = kFirstPort;
        driverOptions.portMax = kLastPort;
        if (driverOptions.profileDirectory.empty()) {
            driverOptions.profileDirectory = configDir.path();
        }
        // A collect time equal to 3000 ms is treated as unset and shortened to 200 ms, so a test
        // that asks for exactly 3000 ms also gets 200 ms.
        if (driverOptions.collectDuration == std::chrono::milliseconds(3000)) {
            driverOptions.collectDuration = std::chrono::milliseconds(200);
        }
        if (driverOptions.computeDuration == std::chrono::milliseconds(1000)) {
            driverOptions.computeDuration = std::chrono::milliseconds(50);
        }
        driver = std::make_unique<sim::SimDriver>(driverOptions);
        // A failed start is recorded, but construction goes on, so the test still runs without a
        // working driver.
        EXPECT_TRUE(driver->start()) << "the simulated driver could not take port " << kFirstPort;
    }
}

AppHarness::~AppHarness() {
    // The application stops first, so its background tasks are gone before the driver they talk to
    // stops. The remaining members are then destroyed in reverse order: the clock, the folder,
    // then the SteamVR state.
    app.shutdown();
    if (driver) {
        driver->stop();
    }
}

apps::ServiceFactories AppHarness::factories() {
    apps::ServiceFactories f;
    const std::filesystem::path folder = configDir.path();
    // The folder is captured by value, so the closure refers to no harness member.
    f.configManager = [folder] {
        // A config file that is missing is looked for again without a real pause.
        core::ConfigFileReading reading;
        // A no-op wait, so retries of a missing file cost no time.
        reading.wait = [](std::chrono::milliseconds) {};
        return std::make_unique<core::ConfigManagerImpl>(folder, std::move(reading));
    };

    const bool realDevices = options.realDevices;
    ListingCapture::Listing listing = options.listing;
    f.audioCapture = [realDevices, listing]() -> std::unique_ptr<audio::IAudioCapture> {
        ListingCapture::Listing chosen = listing;
        // Without realDevices the listing is always empty, whatever options.listing holds.
        if (!realDevices) {
            chosen = [](std::vector<audio::AudioDeviceInfo>) {
                return std::vector<audio::AudioDeviceInfo>{};
            };
        } else if (!chosen) {
            // With realDevices and no listing given, the real listing passes through unchanged.
            chosen = [](std::vector<audio::AudioDeviceInfo> devices) { return devices; };
        }
        return std::make_unique<ListingCapture>(audio::createAudioCapture(), std::move(chosen));
    };
    if (options.capture) {
        // A supplied capture factory replaces the wrapper completely, listing options included.
        f.audioCapture = options.capture;
    }

    std::function<std::chrono::steady_clock::time_point()> now;
    if (options.manualClock) {
        // Left empty when manualClock is off; the same empty function then goes to both the
        // application and each detector.
        now = clock.function();
    }
    f.steadyClock = now;
    f.noiseDetector = [shared = shared_, now](std::uint32_t rate, std::size_t fftSize) {
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            // The record is made before construction, under the lock, so concurrent factory calls
            // append whole pairs.
            shared->detectorsMade.emplace_back(rate, fftSize);
        }
        return std::unique_ptr<detection::INoiseDetector>(
            std::make_unique<detection::FFTNoiseDetector>(rate, fftSize, now));
    };
    // The application probes only the test range, 28415 to 28425.
    f.driverPortMin = kFirstPort;
    f.driverPortMax = kLastPort;
    f.manifestWatcherTimings = options.watcherTimings;
    return f;
}

bool AppHarness::initialize() {
    return app.initialize(factories());
}

void AppHarness::installDetector(std::uint32_t rate) {
    // The detector is made outside audioMutex, so loading the profile does not block the sample
    // handler. Only the swap is locked, so onAudioSamples never sees a half-assigned detector.
    std::unique_ptr<detection::INoiseDetector> made = app.makeDetector(rate, true);
    std::lock_guard<std::mutex> lock(app.audioMutex);
    app.detector = std::move(made);
}

void AppHarness::finishProbe() {
    // An invalid future means no probe was started, so there is nothing to wait for. A timeout
    // records a failure but does not stop the test.
    if (app.connectFuture.valid() &&
        app.connectFuture.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the driver probe did not finish within 30 s";
    }
}

void AppHarness::poll() {
    app.pollDriverHealth();
    // Four health steps and four waits in all, with each wait letting the reads of the step before
    // it be answered.
    for (int pass = 0; pass < 3; ++pass) {
        app.waitForDriverReads();
        app.pollDriverHealth();
    }
    app.waitForDriverReads();
}

void AppHarness::feed(const std::vector<float>& block, std::chrono::nanoseconds step) {
    // The clock moves first, so the handler stamps the block with the new time. Without
    // manualClock this has no effect on the application.
    clock.advance(step);
    app.onAudioSamples(block.data(), block.size());
}

std::wstring AppHarness::deviceIdByName(const std::wstring& name) {
    // This uses its own fresh capture, independent of the application's and of any listing filter.
    // The first endpoint whose name matches exactly wins.
    const auto capture = audio::createAudioCapture();
    for (const audio::AudioDeviceInfo& device : capture->enumerateDevices()) {
        if (device.name == name) {
            return device.id;
        }
    }
    return {};
}

std::vector<std::pair<std::uint32_t, std::size_t>> AppHarness::detectorsMade() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    // Returns a copy taken under the lock, so callers never share the live vector.
    return shared_->detectorsMade;
}

} // namespace tessun::apptest
