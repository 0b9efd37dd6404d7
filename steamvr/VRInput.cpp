#include "steamvr/OpenVRInput.h"

#include "common/Log.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace tessun::steamvr {

namespace {

// `message`, followed by what was found in parentheses when there is anything.
std::string withDetail(std::string message, const std::string& detail) {
    if (!detail.empty()) {
        message += " (" + detail + ")";
    }
    return message;
}

} // namespace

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
    if (initialized_.load()) {
        return true;
    }
    // The lines of this attempt are written once its outcome is known: while
    // SteamVR stays away the application retries every few seconds, and a
    // failure that repeats the previous attempt's goes to DEBUG only, so that
    // the log does not grow with every retry.
    std::vector<std::pair<common::LogLevel, std::string>> lines;
    lines.emplace_back(common::LogLevel::Info, "Initializing OpenVR input");
    const auto fail = [this, &lines](common::LogLevel level, std::string text) {
        lastError_ = text;
        lines.emplace_back(level, std::move(text));
        std::string outcome;
        for (const auto& line : lines) {
            outcome += line.second;
            outcome += '\n';
        }
        const bool repeated = lastFailure_ == outcome;
        for (const auto& line : lines) {
            common::logMessage(repeated ? common::LogLevel::Debug : line.first, line.second);
        }
        lastFailure_ = std::move(outcome);
        return false;
    };

    std::string notInstalled;
    if (!vrruntime::isRuntimeInstalled(&notInstalled)) {
        return fail(common::LogLevel::Error, withDetail("OpenVR runtime is not installed", notInstalled));
    }
    if (!vrruntime::isHmdPresent()) {
        lastError_ = "No HMD detected";
        lines.emplace_back(common::LogLevel::Warn, lastError_);
    }

    vrruntime::InitError initError = vrruntime::InitError::None;
    std::string detail;
    vrruntime::ISystem* connected =
        vrruntime::init(vrruntime::ApplicationType::Background, initError, &detail);
    if (initError != vrruntime::InitError::None || connected == nullptr) {
        system_.store(nullptr);
        return fail(
            common::LogLevel::Error,
            withDetail("Failed to initialize OpenVR: " + vrruntime::initErrorDescription(initError), detail));
    }

    for (const auto& line : lines) {
        common::logMessage(line.first, line.second);
    }
    lastFailure_.reset();
    system_.store(connected);
    initialized_.store(true);
    common::logInfo("OpenVR initialized successfully");
    emitEvent(VREventKind::Initialized);
    return true;
}

void OpenVRInput::shutdown() {
    if (!initialized_.load()) {
        return;
    }
    common::logInfo("Shutting down OpenVR input");
    system_.store(nullptr);
    vrruntime::shutdown();
    initialized_.store(false);
    emitEvent(VREventKind::Shutdown);
}

bool OpenVRInput::isInitialized() {
    return initialized_.load();
}

bool OpenVRInput::isAvailable() {
    return vrruntime::isRuntimeInstalled() && vrruntime::isHmdPresent();
}

void OpenVRInput::pollEvents() {
    vrruntime::ISystem* current = system_.load();
    if (!initialized_.load() || current == nullptr) {
        return;
    }
    vrruntime::EventRecord record;
    while (current->pollNextEvent(&record, sizeof(record))) {
        processEvent(record);
        record = vrruntime::EventRecord{};
    }
}

void OpenVRInput::processEvent(const vrruntime::EventRecord& record) {
    VRSystemAdapter systemAdapter(system_.load());
    EventSinkAdapter sinkAdapter(*this);
    dispatchVREvent(systemAdapter, sinkAdapter, record.eventType);
}

void OpenVRInput::emitEvent(VREventKind kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (callback_) {
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        callback_(VREvent{kind, std::chrono::duration_cast<std::chrono::milliseconds>(now).count()});
    }
}

void OpenVRInput::setEventCallback(VREventCallback newCallback) {
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = std::move(newCallback);
}

std::string OpenVRInput::getRuntimeName() {
    return "OpenVR (SteamVR)";
}

std::string OpenVRInput::getLastError() {
    return lastError_;
}

// ---------------------------------------------------------------------------
// StubVRInput

bool StubVRInput::initialize() {
    common::logInfo("Initializing VR input (stub implementation)");
    initialized_.store(true);
    return true;
}

void StubVRInput::shutdown() {
    common::logInfo("Shutting down VR input (stub)");
    initialized_.store(false);
}

bool StubVRInput::isInitialized() {
    return initialized_.load();
}

bool StubVRInput::isAvailable() {
    return false;
}

void StubVRInput::pollEvents() {}

void StubVRInput::setEventCallback(VREventCallback newCallback) {
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = std::move(newCallback);
}

std::string StubVRInput::getRuntimeName() {
    return "Stub VR Runtime";
}

std::string StubVRInput::getLastError() {
    return lastError_;
}

// ---------------------------------------------------------------------------

std::unique_ptr<IVRInput> createOpenVRInput() {
    return std::make_unique<OpenVRInput>();
}

std::unique_ptr<IVRInput> createStubVRInput() {
    return std::make_unique<StubVRInput>();
}

} // namespace tessun::steamvr
