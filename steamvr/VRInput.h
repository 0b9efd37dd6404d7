#pragma once

// VR input: connects to the SteamVR runtime as a background application, pumps
// its events and reports the ones the application cares about through one
// callback.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tessun::steamvr {

enum class VREventKind : std::int32_t {
    Initialized = 5,   // initialize() connected to the runtime
    Shutdown = 6,      // shutdown() disconnected an initialised input
    QuitRequested = 7, // the runtime asked its applications to quit
};

struct VREvent {
    VREventKind kind = static_cast<VREventKind>(0);
    std::int64_t timestampMs = 0; // steady clock since its epoch, when raised
};

using VREventCallback = std::function<void(const VREvent&)>;

class IVRInput {
public:
    virtual ~IVRInput() = default;
    // Connects to the runtime; true when connected (at once when already).
    virtual bool initialize() = 0;
    virtual void shutdown() = 0;
    virtual bool isInitialized() = 0;
    // A runtime is installed and a headset present.
    virtual bool isAvailable() = 0;
    // Pumps pending runtime events; call on the main thread while initialised.
    virtual void pollEvents() = 0;
    // The callback runs with the input's mutex held: it must not call back
    // into this input.
    virtual void setEventCallback(VREventCallback callback) = 0;
    virtual std::string getRuntimeName() = 0;
    // Last failure or warning of initialize(); call only while no initialize() runs.
    virtual std::string getLastError() = 0;
};

// What dispatchVREvent needs from the runtime's system interface.
class IVRSystemSeam {
public:
    virtual ~IVRSystemSeam() = default;
    virtual void acknowledgeQuitExiting() = 0;
};

// Where dispatchVREvent reports the events that matter.
class IEventSink {
public:
    virtual ~IEventSink() = default;
    virtual void emit(VREventKind kind) = 0;
};

// Acts on one runtime event of type `eventType`: a quit request (700) is
// acknowledged to the runtime and then reported as QuitRequested; every other
// type is ignored.
void dispatchVREvent(IVRSystemSeam& system, IEventSink& sink, std::uint32_t eventType);

std::unique_ptr<IVRInput> createOpenVRInput();
std::unique_ptr<IVRInput> createStubVRInput();

} // namespace tessun::steamvr
