/*
 * Simulates the VR runtime in-process: the runtime entry points (isRuntimeInstalled, isHmdPresent,
 * init, shutdown, applications) and the ISystem and IApplications calls are answered by one
 * never-destroyed object, and most of them are recorded as text. Its behaviour comes from
 * RuntimeSettings, parsed from the JSON file named by the selection variable or set directly
 * through sim::select, adjust and selectNone. The first entry point reads the environment if
 * nothing was selected yet. init connects and schedules the configured events for pollNextEvent,
 * and applications() hands out the same object only while connected. Manifests add keys that
 * become installed after a set number of isApplicationInstalled checks. Every selection clears the
 * connection, events, manifests, installs and recorded calls.
 */
#include "sim/vrruntime/SimulatedRuntime.h"

#include "common/Log.h"

#include <nlohmann/json.hpp>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <utility>

namespace tessun::vrruntime {
namespace {

using Clock = std::chrono::steady_clock;

// An event waiting for delivery; pollNextEvent may hand it out once the steady clock reaches
// `due`.
struct PendingEvent {
    std::uint32_t type = 0;
    Clock::time_point due;
};

// u8path reads the bytes as UTF-8, so non-ASCII paths from JSON or callers convert correctly
// instead of going through the narrow code page.
std::filesystem::path pathFromUtf8(const std::string& utf8) {
    return std::filesystem::u8path(utf8);
}

// Returns false when the file cannot be opened, leaving `content` untouched, or when the stream
// reports a hard read error.
bool readFile(const std::filesystem::path& path, std::string& content) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    content = buffer.str();
    return !in.bad();
}

// Application keys declared by the manifest at `utf8Path`.
ApplicationError readManifestKeys(const std::string& utf8Path, std::vector<std::string>& keys) {
    std::string content;
    if (utf8Path.empty() || !readFile(pathFromUtf8(utf8Path), content)) {
        return app_error::NoManifest;
    }
    // Exceptions are off, so malformed JSON yields a discarded value; it is not an object and ends
    // up as InvalidManifest.
    const nlohmann::json manifest = nlohmann::json::parse(content, nullptr, false);
    if (!manifest.is_object() || !manifest.contains("applications") || !manifest["applications"].is_array()) {
        return app_error::InvalidManifest;
    }
    // One bad entry rejects the whole manifest. `keys` is only appended to, so callers pass an
    // empty vector.
    for (const auto& application : manifest["applications"]) {
        if (!application.is_object() || !application.contains("app_key") ||
            !application["app_key"].is_string() || application["app_key"].get<std::string>().empty()) {
            return app_error::InvalidManifest;
        }
        keys.push_back(application["app_key"].get<std::string>());
    }
    // A manifest whose "applications" array is empty also counts as invalid.
    return keys.empty() ? app_error::InvalidManifest : app_error::None;
}

std::string boolText(bool value) {
    return value ? "true" : "false";
}

std::string textOrNull(const char* text) {
    return text ? std::string(text) : std::string("(null)");
}

// Serves as both ISystem and IApplications, so init and applications() both return `this`. Every
// public member locks `mutex_`, and the *Locked helpers expect that lock to be held already.
class SimulatedRuntime final : public ISystem, public IApplications {
public:
    // Never destroyed, like a runtime library that stays loaded: objects with
    // static storage (the application object) may still shut their
    // connection down during static destruction.
    static SimulatedRuntime& instance() {
        static SimulatedRuntime* runtime = new SimulatedRuntime;
        return *runtime;
    }

    // Replaces the settings and resets all runtime state, as selectLocked does.
    void select(std::optional<sim::RuntimeSettings> settings) {
        std::lock_guard<std::mutex> lock(mutex_);
        selectLocked(std::move(settings));
    }

    // Unlike select, this keeps the connection, events and installs, so a change such as addError
    // affects the next call. With no runtime selected, `change` is not run.
    void adjust(const std::function<void(sim::RuntimeSettings&)>& change) {
        std::lock_guard<std::mutex> lock(mutex_);
        ensureSelectedLocked();
        if (settings_) {
            change(*settings_);
        }
    }

    // Returns true whenever no message was produced, which includes an unset variable (no runtime
    // installed).
    bool selectFromEnvironment(std::string* error) {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::string message = selectFromEnvironmentLocked();
        if (error) {
            *error = message;
        }
        return message.empty();
    }

    // Returns a copy taken under the lock, so callers may read it while calls continue.
    std::vector<sim::RecordedCall> recordedCalls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

    void clearRecordedCalls() {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.clear();
    }

    // Selecting first matters because a later lazy selection would clear `events_` and lose this
    // event. The event is due immediately, so the next poll while connected delivers it.
    void queueEvent(std::uint32_t type) {
        std::lock_guard<std::mutex> lock(mutex_);
        ensureSelectedLocked();
        events_.push_back(PendingEvent{type, Clock::now()});
    }

    bool isConnected() {
        std::lock_guard<std::mutex> lock(mutex_);
        return connected_;
    }

    bool isApplicationListed(const std::string& key) {
        std::lock_guard<std::mutex> lock(mutex_);
        return installed_.count(key) != 0;
    }

    bool isAutoLaunchEnabled(const std::string& key) {
        std::lock_guard<std::mutex> lock(mutex_);
        return autoLaunch_.count(key) != 0;
    }

    // --- runtime entry points ---

    bool runtimeInstalled() {
        std::lock_guard<std::mutex> lock(mutex_);
        ensureSelectedLocked();
        // The call is recorded before any check, so calls that fail also appear in the record.
        record("isRuntimeInstalled", {});
        return installedRuntimeLocked();
    }

    bool hmdPresent() {
        std::lock_guard<std::mutex> lock(mutex_);
        ensureSelectedLocked();
        record("isHmdPresent", {});
        // installedRuntimeLocked is true only when settings are present, so `settings_` is
        // dereferenced only in that case.
        return installedRuntimeLocked() && settings_->hmdPresent;
    }

    ISystem* init(ApplicationType type, InitError& error) {
        std::lock_guard<std::mutex> lock(mutex_);
        ensureSelectedLocked();
        // The two named types are recorded by name; any other value is recorded as its number.
        record("init", {type == ApplicationType::Background ? "Background"
                        : type == ApplicationType::Utility  ? "Utility"
                                                            : std::to_string(static_cast<int>(type))});
        if (!installedRuntimeLocked()) {
            error = InitError::RuntimeNotInstalled;
            return nullptr;
        }
        if (settings_->initError != InitError::None) {
            error = settings_->initError;
            return nullptr;
        }
        connected_ = true;
        // Configured events are scheduled once per selection, with delays counted from the first
        // successful init. A later init after shutdown does not schedule them again.
        if (!eventsScheduled_) {
            eventsScheduled_ = true;
            const auto now = Clock::now();
            for (const auto& scheduled : settings_->events) {
                events_.push_back(
                    PendingEvent{scheduled.type, now + std::chrono::milliseconds(scheduled.delayMs)});
            }
        }
        error = InitError::None;
        return this;
    }

    void shutdown() {
        std::lock_guard<std::mutex> lock(mutex_);
        ensureSelectedLocked();
        record("shutdown", {});
        // Only the connection drops; pending events, manifests and installs remain and are seen
        // again after the next init.
        connected_ = false;
    }

    IApplications* applications() {
        std::lock_guard<std::mutex> lock(mutex_);
        ensureSelectedLocked();
        // Null while disconnected, so callers cannot reach manifest calls without a successful
        // init.
        return connected_ ? this : nullptr;
    }

    // --- ISystem ---

    // Only delivered events are recorded: the main loop polls on every pass.
    bool pollNextEvent(EventRecord* out, std::uint32_t recordSize) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // A record smaller than EventRecord is refused, as is any poll while disconnected.
        if (!connected_ || out == nullptr || recordSize < sizeof(EventRecord)) {
            return false;
        }
        const auto now = Clock::now();
        // Delivers the first due event in queue order, not the earliest due one. For example, with
        // A due at +500 ms queued before B due at 0, a poll at +100 ms returns B and keeps A.
        for (auto it = events_.begin(); it != events_.end(); ++it) {
            if (it->due <= now) {
                *out = EventRecord{};
                out->type = it->type;
                record("pollNextEvent", {std::to_string(it->type)});
                // Returning right after the erase means the invalidated iterator is never used
                // again.
                events_.erase(it);
                return true;
            }
        }
        return false;
    }

    // Only recorded: no connection check and no lazy selection.
    void acknowledgeQuitExiting() override {
        std::lock_guard<std::mutex> lock(mutex_);
        record("acknowledgeQuitExiting", {});
    }

    // --- IApplications ---

    ApplicationError addApplicationManifest(const char* utf8Path, bool temporary) override {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::string path = textOrNull(utf8Path);
        record("addApplicationManifest", {path, boolText(temporary)});
        // connected_ becomes true only in init after settings were found, and every selection
        // resets it, so `settings_` is present past this check.
        if (!connected_) {
            return app_error::IPCFailed;
        }
        if (settings_->addError != app_error::None) {
            return settings_->addError;
        }
        std::vector<std::string> keys;
        const ApplicationError error = readManifestKeys(utf8Path ? path : std::string(), keys);
        if (error != app_error::None) {
            return error;
        }
        for (const auto& key : keys) {
            // Keys already installed or already pending keep their state; new keys start pending
            // with zero checks.
            if (installed_.count(key) == 0 && checks_.count(key) == 0) {
                checks_[key] = 0;
            }
        }
        // Adding the same path again replaces its key list. Keys dropped from the new list stay
        // installed or pending.
        manifests_[path] = std::move(keys);
        return app_error::None;
    }

    // Added keys become installed through repeated checks. With installAfterChecks 3, the first
    // two calls return false and the third returns true and moves the key into `installed_`. With
    // 0, checks never install. Keys neither added nor listed in installedApps always return false.
    bool isApplicationInstalled(const char* appKey) override {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::string key = textOrNull(appKey);
        record("isApplicationInstalled", {key});
        if (!connected_ || appKey == nullptr) {
            return false;
        }
        if (installed_.count(key) != 0) {
            return true;
        }
        auto pending = checks_.find(key);
        if (pending == checks_.end()) {
            return false;
        }
        ++pending->second;
        const int needed = settings_->installAfterChecks;
        if (needed > 0 && pending->second >= needed) {
            checks_.erase(pending);
            installed_.insert(key);
            return true;
        }
        return false;
    }

    ApplicationError setApplicationAutoLaunch(const char* appKey, bool autoLaunch) override {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::string key = textOrNull(appKey);
        record("setApplicationAutoLaunch", {key, boolText(autoLaunch)});
        if (!connected_) {
            return app_error::IPCFailed;
        }
        if (settings_->autoLaunchError != app_error::None) {
            return settings_->autoLaunchError;
        }
        // Only installed keys qualify; keys still pending their checks get UnknownApplication.
        if (appKey == nullptr || installed_.count(key) == 0) {
            return app_error::UnknownApplication;
        }
        if (autoLaunch) {
            autoLaunch_.insert(key);
        } else {
            autoLaunch_.erase(key);
        }
        return app_error::None;
    }

    ApplicationError removeApplicationManifest(const char* utf8Path) override {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::string path = textOrNull(utf8Path);
        record("removeApplicationManifest", {path});
        if (!connected_) {
            return app_error::IPCFailed;
        }
        if (settings_->removeError != app_error::None) {
            return settings_->removeError;
        }
        // The manifest is known by the path it was added under, or by its content
        // for applications that were installed before this process ran.
        std::vector<std::string> keys;
        auto known = manifests_.find(path);
        if (known != manifests_.end()) {
            keys = known->second;
            manifests_.erase(known);
        } else if (readManifestKeys(utf8Path ? path : std::string(), keys) != app_error::None) {
            return app_error::NoManifest;
        }
        // Removal also drops pending checks and auto-launch for each key, so a later add starts
        // counting from zero.
        for (const auto& key : keys) {
            installed_.erase(key);
            checks_.erase(key);
            autoLaunch_.erase(key);
        }
        return app_error::None;
    }

    // Needs no lock or connection; it only maps the code to its name.
    const char* getApplicationsErrorNameFromEnum(ApplicationError error) override {
        return vrApplicationErrorName(error);
    }

private:
    SimulatedRuntime() = default;

    bool installedRuntimeLocked() const { return settings_.has_value() && settings_->installed; }

    // Lazy selection: the first entry point or test hook to run reads the environment once, unless
    // a selection was already made.
    void ensureSelectedLocked() {
        if (!decided_) {
            selectFromEnvironmentLocked();
        }
    }

    // Selects what TESSUN_VR_RUNTIME describes; returns the reason when the
    // variable names an unusable file (then no runtime is installed).
    std::string selectFromEnvironmentLocked() {
        std::string message;
        auto settings = settingsFromEnvironment(message);
        if (!message.empty()) {
            common::logWarn("VR runtime simulator: ", message, "; no runtime installed");
        }
        selectLocked(std::move(settings));
        return message;
    }

    // Also clears the recorded calls, so each selection starts a fresh record.
    void selectLocked(std::optional<sim::RuntimeSettings> settings) {
        decided_ = true;
        settings_ = std::move(settings);
        connected_ = false;
        eventsScheduled_ = false;
        events_.clear();
        manifests_.clear();
        checks_.clear();
        installed_.clear();
        autoLaunch_.clear();
        calls_.clear();
        if (settings_) {
            // Apps listed in the settings count as installed at once, without manifest or checks.
            installed_.insert(settings_->installedApps.begin(), settings_->installedApps.end());
        }
    }

    static std::optional<sim::RuntimeSettings> settingsFromEnvironment(std::string& error) {
        std::wstring name(sim::kSelectionVariable,
                          sim::kSelectionVariable + std::char_traits<char>::length(sim::kSelectionVariable));
        // With a null buffer the returned size includes the terminating null; 0 means the variable
        // is unset.
        const DWORD size = GetEnvironmentVariableW(name.c_str(), nullptr, 0);
        if (size == 0) {
            return std::nullopt; // not set: no runtime installed
        }
        std::wstring value(size, L'\0');
        const DWORD written = GetEnvironmentVariableW(name.c_str(), value.data(), size);
        // On success `written` excludes the terminator and is less than `size`. A larger value
        // means the buffer was too small for the value.
        if (written >= size) {
            error = "cannot read the environment variable " + std::string(sim::kSelectionVariable);
            return std::nullopt;
        }
        value.resize(written);
        if (value.empty()) {
            return std::nullopt; // set but empty: same as unset
        }
        // Built from the wide value, so the file name keeps any non-ASCII characters.
        const std::filesystem::path path(value);
        std::string content;
        if (!readFile(path, content)) {
            error = "cannot read " + path.u8string();
            return std::nullopt;
        }
        std::string parseError;
        auto settings = sim::parseSettings(content, parseError);
        if (!settings) {
            // `settings` is empty here, so the empty optional is returned along with the message.
            error = path.u8string() + ": " + parseError;
        }
        return settings;
    }

    // When callLog is set, each call is also appended to that file, which is opened and closed on
    // every call so the log stays complete if the process ends early.
    void record(std::string function, std::vector<std::string> args) {
        calls_.push_back(sim::RecordedCall{std::move(function), std::move(args)});
        if (settings_ && !settings_->callLogPath.empty()) {
            std::ofstream log(pathFromUtf8(settings_->callLogPath), std::ios::app | std::ios::binary);
            log << calls_.back().text() << '\n';
        }
    }

    std::mutex mutex_;
    // Set by every selection; until then ensureSelectedLocked reads the environment.
    bool decided_ = false;
    std::optional<sim::RuntimeSettings> settings_; // empty: no runtime installed
    bool connected_ = false;
    bool eventsScheduled_ = false;
    std::vector<PendingEvent> events_;
    // Lets removeApplicationManifest find keys by path without reading the file again.
    std::map<std::string, std::vector<std::string>> manifests_; // added path -> its keys
    std::map<std::string, int> checks_;                         // added, not yet listed key -> checks so far
    std::set<std::string> installed_;
    std::set<std::string> autoLaunch_;
    std::vector<sim::RecordedCall> calls_;
};

} // namespace

bool isRuntimeInstalled() {
    return SimulatedRuntime::instance().runtimeInstalled();
}

bool isHmdPresent() {
    return SimulatedRuntime::instance().hmdPresent();
}

ISystem* init(ApplicationType type, InitError& error) {
    return SimulatedRuntime::instance().init(type, error);
}

void shutdown() {
    SimulatedRuntime::instance().shutdown();
}

IApplications* applications() {
    return SimulatedRuntime::instance().applications();
}

namespace sim {

// Arguments are joined without quotes; for example, ("addApplicationManifest", {"a.json",
// "false"}) gives addApplicationManifest(a.json, false).
std::string RecordedCall::text() const {
    std::string out = function + "(";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i != 0) {
            out += ", ";
        }
        out += args[i];
    }
    return out + ")";
}

void select(const RuntimeSettings& settings) {
    SimulatedRuntime::instance().select(settings);
}

void adjust(const std::function<void(RuntimeSettings&)>& change) {
    SimulatedRuntime::instance().adjust(change);
}

void selectNone() {
    SimulatedRuntime::instance().select(std::nullopt);
}

bool selectFromEnvironment(std::string* error) {
    return SimulatedRuntime::instance().selectFromEnvironment(error);
}

// Unknown members fail; members that are absent keep the RuntimeSettings defaults. Parsing stops
// at the first error, and `error` is written only on failure.
std::optional<RuntimeSettings> parseSettings(const std::string& text, std::string& error) {
    using nlohmann::json;
    const json document = json::parse(text, nullptr, false);
    if (document.is_discarded()) {
        error = "not valid JSON";
        return std::nullopt;
    }
    if (!document.is_object()) {
        error = "the document is not a JSON object";
        return std::nullopt;
    }
    RuntimeSettings settings;
    // Returns nullopt, so `return wrongType(...)` both sets the message and ends the parse.
    auto wrongType = [&error](const std::string& key, const char* expected) {
        error = "\"" + key + "\" must be " + expected;
        return std::nullopt;
    };
    for (const auto& [key, value] : document.items()) {
        if (key == "installed" || key == "hmdPresent") {
            if (!value.is_boolean()) {
                return wrongType(key, "true or false");
            }
            (key == "installed" ? settings.installed : settings.hmdPresent) = value.get<bool>();
        } else if (key == "initError" || key == "addError" || key == "autoLaunchError" ||
                   key == "removeError") {
            if (!value.is_number_integer()) {
                return wrongType(key, "an integer");
            }
            const auto number = value.get<std::int64_t>();
            // Codes outside the 32-bit range are refused before narrowing; values inside it are
            // stored without checking that they name a known code.
            if (number < INT32_MIN || number > INT32_MAX) {
                return wrongType(key, "a 32-bit integer");
            }
            const auto code = static_cast<std::int32_t>(number);
            if (key == "initError") {
                settings.initError = static_cast<InitError>(code);
            } else if (key == "addError") {
                settings.addError = code;
            } else if (key == "autoLaunchError") {
                settings.autoLaunchError = code;
            } else {
                settings.removeError = code;
            }
        } else if (key == "installAfterChecks") {
            // Accepted range is 0 to 1000000; 0 means added keys never become installed through
            // checks.
            if (!value.is_number_integer() || value.get<std::int64_t>() < 0 ||
                value.get<std::int64_t>() > 1000000) {
                return wrongType(key, "an integer from 0 to 1000000");
            }
            settings.installAfterChecks = value.get<int>();
        } else if (key == "installedApps") {
            if (!value.is_array()) {
                return wrongType(key, "an array of application keys");
            }
            for (const auto& app : value) {
                if (!app.is_string()) {
                    return wrongType(key, "an array of application keys");
                }
                settings.installedApps.push_back(app.get<std::string>());
            }
        } else if (key == "events") {
            if (!value.is_array()) {
                return wrongType(key, "an array of {\"type\", \"delayMs\"} objects");
            }
            for (const auto& event : value) {
                // type must be an unsigned integer that fits 32 bits. delayMs is optional, but
                // when present it must be unsigned and at most 86400000 ms.
                if (!event.is_object() || !event.contains("type") || !event["type"].is_number_unsigned() ||
                    event["type"].get<std::uint64_t>() > UINT32_MAX ||
                    (event.contains("delayMs") && (!event["delayMs"].is_number_unsigned() ||
                                                   event["delayMs"].get<std::uint64_t>() > 86400000))) {
                    return wrongType(key, "an array of {\"type\", \"delayMs\"} objects");
                }
                settings.events.push_back(ScheduledEvent{event["type"].get<std::uint32_t>(),
                                                         event.value("delayMs", std::int64_t{0})});
            }
        } else if (key == "callLog") {
            if (!value.is_string()) {
                return wrongType(key, "a file path");
            }
            // Stored as given; record later opens it as a UTF-8 path.
            settings.callLogPath = value.get<std::string>();
        } else {
            error = "unknown member \"" + key + "\"";
            return std::nullopt;
        }
    }
    return settings;
}

// Returns a snapshot of the calls recorded since the last selection or clear.
std::vector<RecordedCall> recordedCalls() {
    return SimulatedRuntime::instance().recordedCalls();
}

void clearRecordedCalls() {
    SimulatedRuntime::instance().clearRecordedCalls();
}

// Queued immediately even while disconnected; it is delivered once connected.
void queueEvent(std::uint32_t type) {
    SimulatedRuntime::instance().queueEvent(type);
}

bool isConnected() {
    return SimulatedRuntime::instance().isConnected();
}

// Reports keys installed so far, not keys still pending their checks.
bool isApplicationListed(const std::string& appKey) {
    return SimulatedRuntime::instance().isApplicationListed(appKey);
}

bool isAutoLaunchEnabled(const std::string& appKey) {
    return SimulatedRuntime::instance().isAutoLaunchEnabled(appKey);
}

} // namespace sim
} // namespace tessun::vrruntime
