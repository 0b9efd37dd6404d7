/*
 * Runs an audio capture on a worker thread that owns it and shares its state with other threads
 * through one mutex and condition variable. start launches the worker and waits until it reports
 * whether the first device selection and start worked. After that the worker wakes every 500 ms,
 * or sooner when switchTo or the destructor signals, applies any pending switch, and copies the
 * device list, current device and capturing state into the caches that devices, current and
 * capturing read. The destructor requests a stop and joins, and the worker stops the capture
 * before its thread ends.
 */
#include "sim/driver/MicrophoneInput.h"

#include <sstream>
#include <utility>

#include "common/Log.h"
#include "common/TextEncoding.h"

namespace tessun::sim {

namespace {

// How often the worker lists the endpoints again and looks at the capture.
constexpr std::chrono::milliseconds kRefreshPeriod{500};

} // namespace

MicrophoneInput::MicrophoneInput(std::wstring selector, MicrophoneBlockHandler handler)
    : selector_(std::move(selector)), handler_(std::move(handler)) {}

// The flag is set under the mutex before notifying, so the worker's wait predicate cannot miss it;
// the join then waits for capture->stop. A worker that already returned after a failed start joins
// at once.
MicrophoneInput::~MicrophoneInput() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopRequested_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable()) {
        worker_.join();
    }
}

// A second call starts no new thread and waits for, or returns, the same result. On a timeout with
// nothing reported it returns false, while the worker goes on and may still start later.
bool MicrophoneInput::start(std::chrono::milliseconds timeout) {
    if (!worker_.joinable()) {
        worker_ = std::thread([this] { run(); });
    }
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, timeout, [this] { return started_.has_value(); });
    return started_.value_or(false);
}

std::vector<audio::AudioDeviceInfo> MicrophoneInput::devices() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return devices_;
}

audio::AudioDeviceInfo MicrophoneInput::current() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return current_;
}

// An atomic read, so no mutex is taken.
bool MicrophoneInput::capturing() const {
    return capturing_.load();
}

void MicrophoneInput::switchTo(const std::wstring& deviceId) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only the latest request is kept; one not yet taken by the worker is overwritten.
        pendingSwitch_ = deviceId;
    }
    changed_.notify_all();
}

bool MicrophoneInput::selectInitial(audio::IAudioCapture& capture) {
    // "default" must match exactly, case included; the first endpoint flagged as default is taken,
    // and any other selector goes to name matching.
    if (selector_ == L"default") {
        for (const audio::AudioDeviceInfo& device : capture.enumerateDevices()) {
            if (device.isDefault) {
                return capture.selectDevice(device.id);
            }
        }
        common::logError("Microphone: the system has no default capture device");
        return false;
    }
    return capture.selectDeviceByPattern(selector_);
}

void MicrophoneInput::refresh(audio::IAudioCapture& capture) {
    // The device queries run outside the lock, so slow calls do not block devices and current;
    // only the swap of the caches is locked.
    std::vector<audio::AudioDeviceInfo> listed = capture.enumerateDevices();
    const audio::AudioDeviceInfo selected = capture.currentDevice();
    capturing_ = capture.isCapturing();
    std::lock_guard<std::mutex> lock(mutex_);
    devices_ = std::move(listed);
    current_ = selected;
}

void MicrophoneInput::run() {
    // Made, used and destroyed on this thread.
    const std::unique_ptr<audio::IAudioCapture> capture = audio::createAudioCapture();
    capture->setSampleCallback(handler_);
    // Short-circuit: start is not tried when no endpoint could be selected.
    const bool ok = selectInitial(*capture) && capture->start();
    // Done even on failure so the cached list is filled for the caller.
    refresh(*capture);
    if (ok) {
        common::logInfo("Microphone: capturing from ", common::wideToUtf8(capture->currentDevice().name),
                        " at ", capture->sampleRate(), " Hz");
    } else {
        common::logError("Microphone: no capture from \"", common::wideToUtf8(selector_), "\"");
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        started_ = ok;
    }
    changed_.notify_all();
    // After a failed start the worker ends, and later switch requests are never taken.
    if (!ok) {
        return;
    }

    // Starts true because the first start succeeded, so the loss warning fires once per change
    // from capturing to not capturing.
    bool wasCapturing = true;
    for (;;) {
        std::optional<std::wstring> target;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait_for(lock, kRefreshPeriod, [this] { return stopRequested_ || pendingSwitch_; });
            if (stopRequested_) {
                break;
            }
            // Taken and cleared under the lock, so a request made while this switch runs waits for
            // the next round instead of being lost.
            target = std::exchange(pendingSwitch_, std::nullopt);
        }
        if (target) {
            // selectDevice stops the running stream first.
            const bool switched = capture->selectDevice(*target) && capture->start();
            if (switched) {
                common::logInfo("Microphone: switched to ",
                                common::wideToUtf8(capture->currentDevice().name));
            } else {
                common::logWarn("Microphone: could not capture from ", common::wideToUtf8(*target));
            }
        }
        refresh(*capture);
        if (wasCapturing && !capturing_) {
            common::logWarn("Microphone: the capture device is gone");
        }
        wasCapturing = capturing_;
    }
    capture->stop();
}

// Uses a capture instance of its own on the calling thread, apart from any MicrophoneInput.
std::string describeCaptureDevices() {
    const std::unique_ptr<audio::IAudioCapture> capture = audio::createAudioCapture();
    std::ostringstream text;
    for (const audio::AudioDeviceInfo& device : capture->enumerateDevices()) {
        text << common::wideToUtf8(device.id) << '\t' << common::wideToUtf8(device.name)
             << (device.isDefault ? " (default)" : "") << '\n';
    }
    return text.str();
}

} // namespace tessun::sim
