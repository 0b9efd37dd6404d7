// The application object: making and wiring the services, and stopping them.
#include "apps/TessunApp.h"

#include <utility>

#include "common/Log.h"

namespace tessun::apps {

namespace {

// The trigger state machine fires on the second consecutive detected block:
// the detector already holds each detection for its minimum duration.
core::StateMachineConfig stateMachineConfig(const core::AppConfig& config) {
    core::StateMachineConfig smConfig;
    smConfig.minDuration = std::chrono::milliseconds(0);
    smConfig.cooldown = std::chrono::milliseconds(config.detection.cooldownMs);
    smConfig.threshold = 0.5f;
    return smConfig;
}

} // namespace

std::chrono::steady_clock::time_point TessunApp::steadyNow() const {
    return factories.steadyClock ? factories.steadyClock() : std::chrono::steady_clock::now();
}

std::unique_ptr<detection::INoiseDetector> TessunApp::makeDetector(std::uint32_t sampleRate,
                                                                   bool withStoredProfile) const {
    // The profile is compared bin by bin with the analysed spectra, so the
    // detector uses the FFT size the profile was trained at: the configured one.
    const std::int32_t configured =
        configManager ? configManager->config().detection.fftSize : core::DetectionConfig{}.fftSize;
    const auto fftSize = static_cast<std::size_t>(configured);
    std::unique_ptr<detection::INoiseDetector> made =
        factories.noiseDetector ? factories.noiseDetector(sampleRate, fftSize)
                                : detection::createNoiseDetector(sampleRate, fftSize);
    made->setMinDetectionDuration(detectionTimeMs);
    if (withStoredProfile) {
        loadStoredProfile(*made);
    }
    return made;
}

void TessunApp::loadStoredProfile(detection::INoiseDetector& target) const {
    if (configManager) {
        target.loadTrainingData(configManager->trainingDataPath());
    }
}

bool TessunApp::initialize(ServiceFactories serviceFactories) {
    factories = std::move(serviceFactories);

    configManager = factories.configManager();
    configManager->load();
    const core::AppConfig& cfg = configManager->config();
    detectionTimeMs = cfg.detection.minDurationMs;

    audioCapture = factories.audioCapture();
    if (!audioCapture) {
        return false;
    }
    audioDevices = audioCapture->enumerateDevices();

    // The first device of the start-up order that the capture knows; one that
    // is not active yet is kept, and opened once it is.
    for (const WantedDevice& wanted : wantedDevices(audioDevices, false)) {
        if (audioCapture->selectDevice(wanted.id)) {
            break;
        }
    }

    const audio::AudioDeviceInfo device = audioCapture->currentDevice();
    if (device.sampleRate != 0) {
        detector = makeDetector(device.sampleRate, true);
        detectorRate_ = device.sampleRate;
    }
    // The watch looks again after its first back-off, or at the system's notice.
    seenArrivals_ = audioCapture->endpointArrivals();
    restartDeviceLooks();

    driverClient =
        factories.driverApi(factories.driverHost, factories.driverPortMin, factories.driverPortMax);

    vrInput = factories.vrInput();
    vrInput->setEventCallback([this](const steamvr::VREvent& event) { onVREvent(event); });

    registrar = factories.manifestRegistrar();
    manifestWatcher = std::thread([this] { manifestWatcherLoop(); });

    stateMachine = factories.stateMachine(stateMachineConfig(cfg));
    stateMachine->setOnTrigger([this] { onStateMachineTrigger(); });

    profileTrained = detector && detector->isTrained();
    lastUpdate = steadyNow();

    // The handler goes in whenever there is a capture, so that a stream that
    // opens later (a device not ready now, or another one) reaches it even
    // when no detector could be made now.
    audioCapture->setSampleCallback(
        [this](const float* samples, std::size_t count) { onAudioSamples(samples, count); });
    if (!device.id.empty()) {
        // A device that cannot be opened now is kept and opened once it can.
        audioCapture->start();
    }
    return true;
}

void TessunApp::shutdown() {
    if (shutdownDone_.exchange(true)) {
        return;
    }
    running = false;

    manifestWatcherStop = true;
    if (manifestWatcher.joinable()) {
        manifestWatcher.join();
    }
    startupStop = true;
    if (startupThread.joinable()) {
        startupThread.join();
    }
    // Unfinished reconnect attempts are waited for, not abandoned.
    if (connectFuture.valid()) {
        connectFuture.wait();
    }
    if (vrInitFuture.valid()) {
        vrInitFuture.wait();
    }
    // The read under way finishes; those not begun are dropped.
    driverReads_.stop();

    if (audioCapture) {
        audioCapture->stop();
    }
    detector.reset();
    if (driverClient) {
        driverClient->disconnect();
    }
    if (vrInput) {
        vrInput->shutdown();
    }

    if (trayIcon.cbSize != 0) {
        if (!Shell_NotifyIconW(NIM_DELETE, &trayIcon)) {
            const DWORD error = GetLastError();
            common::logWarn(
                "Shell_NotifyIconW(NIM_DELETE) failed; tray icon may persist until explorer restart "
                "(GetLastError=",
                error, ")");
        }
        trayIcon.cbSize = 0;
    }
}

} // namespace tessun::apps
