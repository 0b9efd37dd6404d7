#pragma once

// The VR input implementations. Application code uses VRInput.h and the
// factories; this header exists for code that needs the concrete classes.

#include "steamvr/VRInput.h"

#include "steamvr/VRRuntime.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

namespace tessun::steamvr {

class OpenVRInput final : public IVRInput {
public:
    // Forwards the quit acknowledgement to the runtime's system interface, when
    // there is one (the pointer is not owned).
    class VRSystemAdapter final : public IVRSystemSeam {
    public:
        explicit VRSystemAdapter(vrruntime::ISystem* system) : system_(system) {}
        void acknowledgeQuitExiting() override;

    private:
        vrruntime::ISystem* system_;
    };

    // Raises the dispatched events on the owning input (not owned).
    class EventSinkAdapter final : public IEventSink {
    public:
        explicit EventSinkAdapter(OpenVRInput& owner) : owner_(owner) {}
        void emit(VREventKind kind) override;

    private:
        OpenVRInput& owner_;
    };

    OpenVRInput();
    ~OpenVRInput() override;
    OpenVRInput(const OpenVRInput&) = delete;
    OpenVRInput& operator=(const OpenVRInput&) = delete;

    bool initialize() override;
    void shutdown() override;
    bool isInitialized() override;
    bool isAvailable() override;
    void pollEvents() override;
    void setEventCallback(VREventCallback callback) override;
    std::string getRuntimeName() override;
    std::string getLastError() override;

private:
    void processEvent(const vrruntime::EventRecord& record);
    void emitEvent(VREventKind kind);

    std::atomic<bool> initialized_{false};
    // Stored before `initialized_` becomes true, so a reader that sees the flag
    // also sees the interface.
    std::atomic<vrruntime::ISystem*> system_{nullptr};
    std::string lastError_;
    // The lines of the last failed initialise, or empty after a success: a
    // failure that repeats them is logged at DEBUG only.
    std::optional<std::string> lastFailure_;
    VREventCallback callback_;
    std::mutex mutex_; // guards `callback_`; held while it runs
};

class StubVRInput final : public IVRInput {
public:
    bool initialize() override;
    void shutdown() override;
    bool isInitialized() override;
    bool isAvailable() override;
    void pollEvents() override;
    void setEventCallback(VREventCallback callback) override;
    std::string getRuntimeName() override;
    std::string getLastError() override;

private:
    std::atomic<bool> initialized_{false};
    std::string lastError_;
    VREventCallback callback_;
    std::mutex mutex_;
};

} // namespace tessun::steamvr
