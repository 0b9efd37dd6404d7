// Microphone capture: the capture interface, the endpoint record and the
// sample callback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tessun::audio {

// One capture endpoint. A sampleRate of 0 means that there is no usable
// device (no selection, or a mix format that could not be read).
struct AudioDeviceInfo {
    std::wstring id;   // identifier as the endpoint reports it; what selectDevice takes
    std::wstring name; // friendly name
    std::uint32_t sampleRate = 0;
    std::uint16_t channels = 0;
    std::uint16_t bitsPerSample = 0;
    bool isDefault = false; // default capture endpoint for the console role
};

// Called once per captured packet on the capture thread, with the packet's
// mono block (one sample per frame, at least one). The pointer is valid only
// during the call. The capture holds its callback mutex while the callback runs.
using SampleCallback = std::function<void(const float* samples, std::size_t count)>;

class IAudioCapture {
public:
    virtual ~IAudioCapture() = default;

    // The active capture endpoints in the system's order; empty on failure.
    virtual std::vector<AudioDeviceInfo> enumerateDevices() = 0;
    // Selects the first listed endpoint whose name contains `pattern`.
    virtual bool selectDeviceByPattern(const std::wstring& pattern) = 0;
    // Stops a running stream, then selects the endpoint with this identifier.
    virtual bool selectDevice(const std::wstring& deviceId) = 0;

    // Opens the stream on the selected endpoint and starts the capture thread.
    // An endpoint whose stream cannot be opened now (not connected, in use by
    // another program, blocked by the system's privacy settings...) is kept:
    // start logs why and reports false, and the capture thread opens it once it
    // can, as it reopens a lost endpoint. While the capture runs it opens
    // nothing and only reports whether samples flow (true while capturing,
    // false while its endpoint is lost or not open yet). A stopped capture
    // whose endpoint was lost refuses until a selection succeeds (resume waits
    // for the endpoint instead).
    virtual bool start() = 0;
    // As start, except that a lost endpoint is not refused: the capture then
    // waits for it to return and reopens it, as after a loss during capture.
    // Brings a capture stopped while it waited for its endpoint back to that
    // wait. True when samples flow.
    virtual bool resume() = 0;
    // Ends the capture thread and the stream; nothing when not running.
    virtual void stop() = 0;
    // Running and the endpoint not lost.
    virtual bool isCapturing() const = 0;
    // Started and not stopped since: capturing, or waiting for its lost
    // endpoint to return.
    virtual bool isRunning() const = 0;
    // Moves the most recent second of mono samples (oldest first) into
    // `samples`; false, with `samples` untouched, when none are buffered.
    virtual bool takeBufferedSamples(std::vector<float>& samples) = 0;

    virtual AudioDeviceInfo currentDevice() const = 0;
    virtual void setSampleCallback(SampleCallback callback) = 0;
    // Sample rate of the last stream's mix format (0 before the first start).
    virtual std::uint32_t sampleRate() const = 0;
    // Channels delivered to the callback: 0 before the first start, then 1.
    virtual std::uint16_t channelCount() const = 0;

    // The rate of the stream this selection opened, at which the callback's
    // blocks come; 0 until one has opened. A stream that could not be opened
    // at start opens later on the capture thread, so the owner learns its
    // rate here. Cheap: safe to read on every pass of a loop.
    virtual std::uint32_t streamRate() const = 0;
    // How many times the system has reported an endpoint added or become
    // active (any endpoint). The owner looks for a device it waits for when
    // this changes. Cheap.
    virtual std::uint64_t endpointArrivals() const = 0;
};

// Never returns null: a capture whose COM set-up failed lists no endpoints
// and refuses every selection.
std::unique_ptr<IAudioCapture> createAudioCapture();

} // namespace tessun::audio
