// The application object: owns every service, the state the threads share
// and the threads it starts.
#pragma once

#include <windows.h>

#include <shellapi.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apps/DriverReads.h"
#include "apps/FirstLaunch.h"
#include "apps/ReadBackoff.h"
#include "audio/AudioCapture.h"
#include "core/ConfigManager.h"
#include "core/StateMachine.h"
#include "detection/NoiseDetector.h"
#include "steamvr/DriverTypes.h"
#include "steamvr/IDriverApi.h"
#include "steamvr/ManifestRegistrar.h"
#include "steamvr/VRInput.h"

namespace tessun::apps {

// The window's record of the driver training that it follows. Main thread only.
struct TrainingUiState {
    bool trainingActive = false;
    // The driver accepted "Confirm & Save" for the followed training, so its
    // profile is on disk: it is loaded when the following ends, however it ends,
    // unless the driver reports the training cancelled.
    bool finalizeAccepted = false;
    steamvr::TrainingProgress progress;
    std::string toastText;
    std::chrono::steady_clock::time_point toastExpiry{};
    float recomputeSensitivity = 0.5f;
    bool discardRequested = false;
};

// Pacing of the manifest watcher: how often and how long it looks for the VR
// input, and how long it pauses between registration attempts.
struct ManifestWatcherTimings {
    std::chrono::milliseconds checkInterval{100};
    int checks = 30;
    std::chrono::milliseconds pauseStep{1000};
    int pauseSteps = 30;
};

// How the application object makes its services. The defaults are the
// production factories and the driver's loopback port range; tests replace
// what they cannot drive for real.
struct ServiceFactories {
    std::function<std::unique_ptr<core::IConfigManager>()> configManager = core::createConfigManager;
    std::function<std::unique_ptr<audio::IAudioCapture>()> audioCapture = audio::createAudioCapture;
    std::function<std::unique_ptr<detection::INoiseDetector>(std::uint32_t sampleRate, std::size_t fftSize)>
        noiseDetector = detection::createNoiseDetector;
    std::function<std::unique_ptr<steamvr::IDriverApi>(const std::string& host, int portMin, int portMax)>
        driverApi = steamvr::createDriverApi;
    std::function<std::unique_ptr<steamvr::IVRInput>()> vrInput = steamvr::createOpenVRInput;
    std::function<std::unique_ptr<steamvr::IManifestRegistrar>()> manifestRegistrar = [] {
        return steamvr::createManifestRegistrar();
    };
    std::function<std::unique_ptr<core::IStateMachine>(const core::StateMachineConfig&)> stateMachine =
        core::createStateMachine;
    std::string driverHost = "127.0.0.1";
    int driverPortMin = 27015;
    int driverPortMax = 27025;
    // The steady clock of the sample path's timers and the driver poll's
    // periods; empty means std::chrono::steady_clock::now.
    std::function<std::chrono::steady_clock::time_point()> steadyClock;
    ManifestWatcherTimings manifestWatcherTimings;
};

// Exactly one instance runs the program (gApp, in the executable's entry);
// tests make their own. Not copyable, not movable. Members are destroyed in
// reverse declaration order, after shutdown has stopped every thread.
class TessunApp {
public:
    TessunApp() = default;
    ~TessunApp() = default;
    TessunApp(const TessunApp&) = delete;
    TessunApp& operator=(const TessunApp&) = delete;
    TessunApp(TessunApp&&) = delete;
    TessunApp& operator=(TessunApp&&) = delete;

    // Creates and wires the services (main thread, once); false only when the
    // audio-capture factory yields no object.
    bool initialize(ServiceFactories serviceFactories = {});
    // Stops threads and services; only the first call acts.
    void shutdown();

    // Sample path (capture thread).
    void onAudioSamples(const float* samples, std::size_t count);
    void onStateMachineTrigger();
    void onTrigger();

    // Start-up and reconnect tasks, manifest watcher, VR events.
    // Packages connectTask and vrInitTask, keeps their futures in
    // connectFuture and vrInitFuture and runs both on startupThread.
    void startStartupTasks();
    // The main loop's reconnect check, once per pass: every 40th pass (100th
    // while hidden) starts a reconnect of a service that is down, unless an
    // attempt is still running.
    void reconnectCheck();
    void connectTask();
    void vrInitTask();
    // Probes the driver's port range (IDriverApi::connect) and keeps the
    // result for the health step. The start-up thread, the reconnect tasks and
    // the health step's own attempts probe through it, never the main thread.
    steamvr::ConnectResult probeDriver();
    void reconnectDriver();
    void reconnectVRInput();
    void manifestWatcherLoop();
    void onVREvent(const steamvr::VREvent& event);

    // Driver polling (main thread, every pass of the main loop). It never
    // waits for the driver: while the client is not connected, the health
    // step starts a probe on a thread of its own and takes its status from
    // the last probe that finished; the health, state, level and progress
    // reads are made on the reading thread, and their answers are taken by
    // the first pass after they came.
    void pollDriverHealth();
    // Waits until the reads handed to the reading thread have been made; the
    // next pollDriverHealth takes their answers.
    void waitForDriverReads();
    // The Audio Device section's list (main thread, each frame the section
    // draws): while none has been fetched and the driver is loaded, it is
    // fetched on the reading thread (a failed fetch waits its back-off), and
    // the first call after the answer came takes it.
    void fetchDriverDevices();
    // The window changed what the state shows (it cleared the driver's
    // error): the answer of a state read under way, asked for before, is not
    // taken.
    void forgetStateRead();
    // The health step, with the driver found connected: a first-launch flag
    // that the driver has not kept yet is written to it (firstLaunchWrite),
    // and the settings taken from the driver then apply to the detector, the
    // trigger and the capture's watch.
    void completeFirstLaunch();

    // How the following of a training ended.
    enum class TrainingEnd { Finalized, Cancelled, Other };
    // Stops following the training (main thread). A training that the driver
    // reports finalized, or that ends otherwise than cancelled after an
    // accepted finalize, is completed: its saved profile is loaded into the
    // detector and "Profile saved" shows.
    void stopFollowingTraining(TrainingEnd end);

    // A new detector for `sampleRate` at the configured FFT size and the
    // current detection time, given the stored profile when `withStoredProfile`.
    std::unique_ptr<detection::INoiseDetector> makeDetector(std::uint32_t sampleRate,
                                                            bool withStoredProfile) const;
    // Loads the stored profile into `target`; a missing or bad file leaves it
    // as it was (the detector logs why).
    void loadStoredProfile(detection::INoiseDetector& target) const;

    // The window's user interface (main thread, every shown frame).
    void renderUI();

    // Services.
    std::unique_ptr<audio::IAudioCapture> audioCapture;
    std::unique_ptr<detection::INoiseDetector> detector;
    std::unique_ptr<steamvr::IVRInput> vrInput;
    std::unique_ptr<core::IStateMachine> stateMachine;
    std::unique_ptr<core::IConfigManager> configManager;
    std::unique_ptr<steamvr::IDriverApi> driverClient;
    std::vector<audio::AudioDeviceInfo> audioDevices;

    std::atomic<bool> running{true};

    // Results of the sample path for the window.
    std::atomic<float> inputLevel{0.0f};
    std::atomic<float> inputLevelDb{-60.0f};
    std::atomic<float> confidence{0.0f};
    std::atomic<float> flatness{0.0f};
    std::atomic<float> energy{0.0f};
    std::atomic<float> energyDb{-60.0f};
    std::atomic<bool> detecting{false};
    std::atomic<bool> profileTrained{false};

    // Display timers of the sample path (under audioMutex where not atomic).
    std::chrono::steady_clock::time_point detectStart{};
    std::atomic<bool> detectActive{false};
    std::atomic<bool> triggered{false};
    std::atomic<int> detectElapsedMs{0};
    std::chrono::steady_clock::time_point lastTriggerTime{};
    std::atomic<bool> triggerLatched{false};
    std::chrono::steady_clock::time_point lastUpdate{};
    std::atomic<int> detectionTimeMs{300};

    // Window and tray (main thread only).
    HWND hwnd = nullptr;
    NOTIFYICONDATAW trayIcon{};
    bool hidden = false;
    // The first-launch balloon's flag on its way to the driver.
    FirstLaunchDriverWrite firstLaunchWrite;

    std::mutex audioMutex;

    std::unique_ptr<steamvr::IManifestRegistrar> registrar;
    std::thread manifestWatcher;
    std::atomic<bool> manifestWatcherStop{false};
    std::thread startupThread;
    std::atomic<bool> startupStop{false};
    std::future<void> connectFuture;
    std::future<void> vrInitFuture;

    // The driver as the poll sees it.
    std::atomic<bool> driverLoaded{false};
    std::atomic<bool> steamvrRunning{false};
    std::string detectionState = "idle";
    std::optional<std::chrono::system_clock::time_point> lastTriggerAt;
    std::optional<std::string> lastError;
    std::string audioDeviceState = "ok";
    std::mutex statusMutex;
    std::atomic<float> driverLevelDb{-60.0f};
    std::atomic<float> driverLevel{0.0f};
    std::vector<steamvr::DeviceEntry> driverDevices;
    std::mutex driverDevicesMutex;
    bool driverDevicesLoaded = false;
    // The last fetch of the device list, and how long a failed one waits
    // before the next (main thread only; see fetchDriverDevices).
    std::chrono::steady_clock::time_point lastDevicesFetch{};
    ReadBackoff devicesBackoff = kDeviceListBackoff;

    // Polling clocks (main thread only).
    std::chrono::steady_clock::time_point lastStatePoll{};
    std::chrono::steady_clock::time_point lastLevelPoll{};
    std::chrono::steady_clock::time_point lastHealthCheck{};
    std::chrono::steady_clock::time_point lastProgressPoll{};
    // How long a failed state, level or training progress read waits before
    // the next (main thread only).
    ReadBackoff stateBackoff = kLiveReadBackoff;
    ReadBackoff levelBackoff = kLiveReadBackoff;
    ReadBackoff progressBackoff = kLiveReadBackoff;

    // Validation message of a refused settings change.
    std::string validationField;
    std::string validationReason;
    std::chrono::steady_clock::time_point validationExpiry{};

    std::atomic<bool> driverAudioEnabled{false};
    std::atomic<bool> driverTrainingActive{false};

    TrainingUiState training;

    // The factories given to initialize; the window rebuilds detectors with them.
    ServiceFactories factories;

    // The steady clock the application runs on (factories.steadyClock, or the
    // system's steady clock).
    std::chrono::steady_clock::time_point steadyNow() const;

private:
    // Shutdown acts once per object.
    std::atomic<bool> shutdownDone_{false};
    // Main-loop passes since the last reconnect check (main thread only).
    int reconnectCounter_ = 0;
    // Starts `attempt` in connectFuture on a thread of its own, unless the
    // driver's previous connect attempt still runs (main thread only): one
    // connect attempt at a time, the start-up thread's first one included.
    void startDriverAttempt(std::function<void()> attempt);
    // The result of the driver probe that finished last, until the health
    // step takes the client's own connected state instead (written by the
    // probing threads, read on the main thread; the mutex is a leaf).
    std::optional<steamvr::ConnectResult> lastProbeResult_;
    std::mutex probeResultMutex_;
    // The connection and health step of pollDriverHealth, once a second.
    void checkDriverHealth(std::chrono::steady_clock::time_point now);
    // Connected while the client is connected; otherwise the result of the
    // last probe that finished, empty when none has finished since the
    // connection was lost (or since the start).
    std::optional<steamvr::ConnectResult> connectStatus();
    // Start of the current run of Timeout connect results without a Connected
    // between them (main thread only).
    std::optional<std::chrono::steady_clock::time_point> timeoutSince_;
    // The previous health step found the driver connected (main thread only):
    // a Connected after one that was not is a new connection.
    bool connectedAtHealthCheck_ = false;
    // Start of the current run of failed progress reads of a followed
    // training, made with no pause between them (main thread only).
    std::optional<std::chrono::steady_clock::time_point> progressFailingSince_;
    // The poll's reads under way on the reading thread, and whether the
    // progress read is the followed training's (otherwise it looks for a
    // training started elsewhere). Main thread only.
    DriverReadThread driverReads_;
    PendingRead<steamvr::HealthStatus> healthRead_;
    PendingRead<steamvr::DriverState> stateRead_;
    PendingRead<steamvr::TelemetryLevel> levelRead_;
    PendingRead<steamvr::TrainingProgress> progressRead_;
    PendingRead<std::vector<steamvr::DeviceEntry>> devicesRead_;
    bool progressReadFollows_ = false;
    // Takes the answers of the reads that have finished since the last pass.
    void takeDriverAnswers(std::chrono::steady_clock::time_point now, bool slow);
    void takeProgressAnswer(std::chrono::steady_clock::time_point now, bool slow);

    // ---------------------------------------------------------------- capture device
    // The capture's device: the start-up pick, a switch (the window's or the
    // watch's), and the watch that follows what the system reports. Main
    // thread only.
public:
    // Switches the capture to the endpoint `deviceId` and gives it a detector
    // for the endpoint's rate. Never with audioMutex held (the capture's stop
    // joins its thread, which takes that lock). A device that cannot be opened
    // now is kept: the capture opens it when it can, and watchCapture then
    // makes its detector. False when the capture does not know the device; the
    // previous one then goes on as before.
    bool switchCaptureDevice(const std::wstring& deviceId);
    // The user chose this device in the window (the driver accepted it): the
    // capture switches to it and keeps it, and no longer moves to the device
    // the start-up order prefers. A device the capture does not know yet is
    // taken once it becomes available.
    bool chooseCaptureDevice(const std::wstring& deviceId);
    // Once per pass of the main loop, cheap: a detector for the rate of a
    // stream that opened since the device was chosen, and a move to the device
    // that the start-up order (or the user's choice) wants once it is active.
    // The endpoints are listed only after the system reported one available,
    // or on a back-off of 1 s doubling to 30 s.
    void watchCapture();

private:
    // The devices wanted, best first, with their rank (lower is better).
    struct WantedDevice {
        std::wstring id;
        int rank = 0;
    };
    std::vector<WantedDevice> wantedDevices(const std::vector<audio::AudioDeviceInfo>& listed,
                                            bool listedOnly) const;
    // The rank of the device the capture has selected.
    int currentDeviceRank() const;
    // The watch's next look after the back-off's first wait.
    void restartDeviceLooks();

    // The rate the detector was made for with the selected device; 0 while
    // none was (the previous device's detector may still be in place).
    std::uint32_t detectorRate_ = 0;
    // The device the user chose in the window, once they did.
    std::optional<std::wstring> chosenDevice_;
    // The watch's look at the endpoints: the arrivals it has seen, when it
    // last looked and how long it waits before the next look.
    std::uint64_t seenArrivals_ = 0;
    std::chrono::steady_clock::time_point lastDeviceLook_{};
    ReadBackoff deviceLookBackoff_{std::chrono::seconds(1), std::chrono::seconds(30)};
};

// Body of startupThread: connectTask, then vrInitTask.
void runStartupTasks(std::packaged_task<void()> connectTask, std::packaged_task<void()> vrInitTask);

} // namespace tessun::apps
