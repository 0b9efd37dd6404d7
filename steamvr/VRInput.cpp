#include "steamvr/OpenVRInput.h"

#include "common/Log.h"

#include <chrono>
#include <utility>

namespace tessun::steamvr {

void dispatchVREvent(IVRSystemSeam& system, IEventSink& sink, std::uint32_t eventType) {
    if (eventType != vrruntime::kEventQuit) {
        return;
    }
    common::logInfo("SteamVR quit event received");
    // The runtime learns that we are exiting before the application starts to.
    system.acknowledgeQuitExiting();
    sink.emit(VREventKind::QuitRequested);
}

// ---------------------------------------------------------------------------
// OpenVRInput

void OpenVRInput::VRSystemAdapter::acknowledgeQuitExiting() {
    if (system_ != nullptr) {
        system_->acknowledgeQuitExiting();
    }
}

void OpenVRInput::EventSinkAdapter::emit(VREventKind kind) {
    owner_.emitEvent(kind);
}

OpenVRInput::OpenVRInput() {
    common::logDebug("Created OpenVR input handler");
}

OpenVRInput::~OpenVRInput() {
    OpenVRInput::shutdown();
}

bool OpenVRInput::initialize() {
    if (initialized.load()) {
        return true;
    }
    common::logInfo("Initializing OpenVR input");

    if (!vrruntime::isRuntimeInstalled()) {
        lastError = "OpenVR runtime is not installed";
        common::logError(lastError);
        return false;
    }
    if (!vrruntime::isHmdPresent()) {
        lastError = "No HMD detected";
        common::logWarn(lastError);
    }

    vrruntime::InitError initError = vrruntime::InitError::None;
    vrruntime::ISystem* connected = vrruntime::init(vrruntime::ApplicationType::Background, initError);
    if (initError != vrruntime::InitError::None) {
        lastError = std::string("Failed to initialize OpenVR: ") + vrruntime::initErrorDescription(initError);
        common::logError(lastError);
        system.store(nullptr);
        return false;
    }

    system.store(connected);
    initialized.store(true);
    common::logInfo("OpenVR initialized successfully");
    emitEvent(VREventKind::Initialized);
    return true;
}

void OpenVRInput::shutdown() {
    if (!initialized.load()) {
        return;
    }
    common::logInfo("Shutting down OpenVR input");
    system.store(nullptr);
    vrruntime::shutdown();
    initialized.store(false);
    emitEvent(VREventKind::Shutdown);
}

bool OpenVRInput::isInitialized() {
    return initialized.load();
}

bool OpenVRInput::isAvailable() {
    return vrruntime::isRuntimeInstalled() && vrruntime::isHmdPresent();
}

void OpenVRInput::pollEvents() {
    vrruntime::ISystem* current = system.load();
    if (!initialized.load() || current == nullptr) {
        return;
    }
    vrruntime::EventRecord record;
    while (current->pollNextEvent(&record, sizeof(record))) {
        processEvent(record);
    }
}

void OpenVRInput::processEvent(const vrruntime::EventRecord& record) {
    VRSystemAdapter systemAdapter(system.load());
    EventSinkAdapter sinkAdapter(*this);
    dispatchVREvent(systemAdapter, sinkAdapter, record.type);
}

void OpenVRInput::emitEvent(VREventKind kind) {
    std::lock_guard<std::mutex> lock(mutex);
    if (callback) {
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        callback(VREvent{kind, std::chrono::duration_cast<std::chrono::milliseconds>(now).count()});
    }
}

void OpenVRInput::setEventCallback(VREventCallback newCallback) {
    std::lock_guard<std::mutex> lock(mutex);
    callback = std::move(newCallback);
}

std::string OpenVRInput::getRuntimeName() {
    return "OpenVR (SteamVR)";
}

std::string OpenVRInput::getLastError() {
    return lastError;
}

// ---------------------------------------------------------------------------
// StubVRInput

bool StubVRInput::initialize() {
    common::logInfo("Initializing VR input (stub implementation)");
    initialized.store(true);
    return true;
}

void StubVRInput::shutdown() {
    common::logInfo("Shutting down VR input (stub)");
    initialized.store(false);
}

bool StubVRInput::isInitialized() {
    return initialized.load();
}

bool StubVRInput::isAvailable() {
    return false;
}

void StubVRInput::pollEvents() {}

void StubVRInput::setEventCallback(VREventCallback newCallback) {
    std::lock_guard<std::mutex> lock(mutex);
    callback = std::move(newCallback);
}

std::string StubVRInput::getRuntimeName() {
    return "Stub VR Runtime";
}

std::string StubVRInput::getLastError() {
    return lastError;
}

// ---------------------------------------------------------------------------

std::unique_ptr<IVRInput> createOpenVRInput() {
    return std::make_unique<OpenVRInput>();
}

std::unique_ptr<IVRInput> createStubVRInput() {
    return std::make_unique<StubVRInput>();
}

} // namespace tessun::steamvr
