/*
 * Implements the window-test helpers. ScriptedCapture records each capture call together with
 * whether the application's audio mutex was held at that moment. writeProfile trains and saves a
 * detector from seeded noise. WindowTest wires an application to a temporary configuration folder,
 * a counting detector factory and, on request, an in-process simulated driver. Its destructor
 * tears these down in the order capture, driver reads, client, driver.
 */
#include "tests/ui/UiTestSupport.h"

#include <algorithm>
#include <random>
#include <thread>

#include "common/TextEncoding.h"
#include "detection/NoiseDetector.h"
#include "steamvr/IDriverApi.h"
#include "tests/driver/DriverTestSupport.h"

namespace tessun::test {

ImU32 packed(const ImVec4& colour) {
    return ImGui::ColorConvertFloat4ToU32(colour);
}

ScriptedCapture::ScriptedCapture(std::vector<audio::AudioDeviceInfo> devices, std::mutex& audioMutex)
    : devices_(std::move(devices)), audioMutex_(audioMutex) {}

std::string ScriptedCapture::lockState() const {
    bool taken = false;
    // Probed from another thread, because try_lock on a std::mutex the caller already owns is
    // undefined; a failed try_lock means some thread, possibly the caller, holds it.
    std::thread probe([this, &taken] {
        taken = !audioMutex_.try_lock();
        // A lock the probe took is released at once.
        if (!taken) {
            audioMutex_.unlock();
        }
    });
    probe.join();
    return taken ? " (locked)" : " (unlocked)";
}

bool ScriptedCapture::selectDeviceByPattern(const std::wstring& pattern) {
    for (const audio::AudioDeviceInfo& device : devices_) {
        if (device.name.find(pattern) != std::wstring::npos) {
            return selectDevice(device.id);
        }
    }
    return false;
}

bool ScriptedCapture::selectDevice(const std::wstring& deviceId) {
    calls_.push_back("select " + common::wideToUtf8(deviceId) + lockState());
    // Running stops before the search, so an unknown ID leaves the capture stopped on the previous
    // device.
    running_ = false;
    const auto found =
        std::find_if(devices_.begin(), devices_.end(),
                     [&deviceId](const audio::AudioDeviceInfo& d) { return d.id == deviceId; });
    if (found == devices_.end()) {
        return false;
    }
    current_ = *found;
    return true;
}

bool ScriptedCapture::run(const char* call) {
    calls_.push_back(call + lockState());
    // A device with sample rate 0 never runs, so start and resume then return false.
    running_ = current_.sampleRate > 0;
    return running_;
}

void ScriptedCapture::stop() {
    calls_.push_back("stop" + lockState());
    running_ = false;
}

void writeProfile(const std::filesystem::path& path, std::uint32_t sampleRate, std::size_t fftSize) {
    auto trainer = detection::createNoiseDetector(sampleRate, fftSize);
    trainer->startTraining();
    // A fixed seed and 20 blocks of normal noise with standard deviation 0.2 give the same profile
    // on every run.
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 0.2f);
    std::vector<float> block(fftSize);
    for (int i = 0; i < 20; ++i) {
        std::generate(block.begin(), block.end(), [&] { return noise(random); });
        trainer->addTrainingSample(block.data(), block.size());
    }
    // Returns early on failure, so nothing is saved from failed training.
    ASSERT_TRUE(trainer->finishTraining());
    ASSERT_TRUE(trainer->saveTrainingData(path));
}

WindowTest::WindowTest() {
    app.configManager = std::make_unique<core::ConfigManagerImpl>(folder.path());
    // Records every request, then makes a real detector.
    app.factories.noiseDetector = [this](std::uint32_t sampleRate, std::size_t fftSize) {
        detectorsMade.emplace_back(sampleRate, fftSize);
        return detection::createNoiseDetector(sampleRate, fftSize);
    };
    draw = [this] { app.renderUI(); };
}

std::vector<std::string> WindowTest::warnings() const {
    return log.messages(common::LogLevel::Warn);
}

std::size_t WindowTest::requestCount(const std::string& method, const std::string& path) const {
    const auto requests = driver->receivedRequests();
    return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [&](const auto& request) {
        return request.method == method && request.path == path;
    }));
}

WindowTest::~WindowTest() {
    if (app.audioCapture) {
        // The capture stops first.
        app.audioCapture->stop();
    }
    app.waitForDriverReads(); // none may be left to use the client
    // The client is released before the driver it talks to stops.
    app.driverClient.reset();
    if (driver) {
        driver->stop();
    }
}

void WindowTest::startDriver(sim::SimDriverOptions options) {
    // The temporary folder is used only when neither a profile folder nor a training file was
    // given.
    if (options.profileDirectory.empty() && options.trainingFile.empty()) {
        options.profileDirectory = folder.path();
    }
    driver = std::make_unique<sim::SimDriver>(options);
    ASSERT_TRUE(driver->start());
    app.driverClient = steamvr::createDriverApi("127.0.0.1", driver->port(), driver->port());
    // The driver may still be starting, so the client connects with retries.
    ASSERT_TRUE(connectWithRetry(*app.driverClient));
    // These flags are set directly, as the poll would once the driver answers.
    app.driverLoaded = true;
    app.steamvrRunning = true;
    app.driverAudioEnabled = options.audioEnabled;
}

} // namespace tessun::test
