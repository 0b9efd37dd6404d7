#pragma once

// The simulated driver's own microphone: a capture of one of the machine's
// capture endpoints through the project's capture library, as the real driver
// captures the headset microphone. The capture lives on a worker thread of its
// own (the capture is used on the thread that made it); the rest of the driver
// reads a cached endpoint list and asks for device switches.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/AudioCapture.h"

namespace tessun::sim {

// Called on the capture thread with each captured packet (mono floats).
using MicrophoneBlockHandler = std::function<void(const float* samples, std::size_t count)>;

class MicrophoneInput {
public:
    // `selector`: "default" for the system's default capture endpoint, else a
    // fragment of the endpoint's name (the first endpoint whose name contains it).
    MicrophoneInput(std::wstring selector, MicrophoneBlockHandler handler);
    ~MicrophoneInput();

    MicrophoneInput(const MicrophoneInput&) = delete;
    MicrophoneInput& operator=(const MicrophoneInput&) = delete;

    // Starts the worker and waits until it has selected an endpoint and
    // started capturing. False, with a log line, when no endpoint matches or
    // the capture cannot start.
    bool start(std::chrono::milliseconds timeout);

    // The capture endpoints as last listed (refreshed about every 500 ms).
    std::vector<audio::AudioDeviceInfo> devices() const;
    audio::AudioDeviceInfo current() const;
    // Capturing, and the endpoint not lost.
    bool capturing() const;
    // Asks the worker to capture from the endpoint with this identifier.
    void switchTo(const std::wstring& deviceId);

private:
    void run();
    bool selectInitial(audio::IAudioCapture& capture);
    void refresh(audio::IAudioCapture& capture);

    const std::wstring selector_;
    MicrophoneBlockHandler handler_;
    std::thread worker_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stopRequested_ = false;
    std::optional<bool> started_; // set by the worker once the first start is settled
    std::optional<std::wstring> pendingSwitch_;
    std::vector<audio::AudioDeviceInfo> devices_;
    audio::AudioDeviceInfo current_;
    std::atomic<bool> capturing_{false};
};

// The whole endpoint list as text, one endpoint a line: identifier, a tab,
// the name, and " (default)" for the default endpoint.
std::string describeCaptureDevices();

} // namespace tessun::sim
