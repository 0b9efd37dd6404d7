// "Audio Device" and "Settings": the driver's device list with the device
// switch, the detection-time slider, and the message of a refused change.
// A change is offered to the driver first and adopted only when it accepts.
#include <mutex>
#include <string>
#include <vector>

#include "apps/ui/Sections.h"
#include "common/Log.h"
#include "common/TextEncoding.h"

namespace tessun::apps::ui {

using steamvr::RequestStatus;

namespace {

void showValidation(TessunApp& app, const std::optional<std::string>& field, const char* defaultField,
                    const std::optional<std::string>& reason) {
    app.validationField = field ? *field : std::string(defaultField);
    app.validationReason = reason ? *reason : std::string("validation rejected");
    app.validationExpiry = app.steadyNow() + std::chrono::seconds(3);
}

// Applies an accepted device to the local capture: the capture switches to it
// with a detector for its rate, and keeps it (a device not ready yet is opened
// once it is).
void useAcceptedDevice(TessunApp& app, const std::wstring& deviceId) {
    if (!app.chooseCaptureDevice(deviceId)) {
        // The capture keeps its previous endpoint; so does the detector.
        common::logWarn("Device switch (driver list): the local capture does not know device ",
                        common::wideToUtf8(deviceId),
                        " yet; keeping the previous device until it is available");
    }
}

void switchDevice(TessunApp& app, const steamvr::DeviceEntry& entry) {
    core::AppConfig next = app.configManager->config();
    std::wstring deviceId;
    common::utf8ToWide(entry.id, deviceId);
    next.audio.deviceId = deviceId;
    const steamvr::PutSettingsResult answer = app.driverClient->putSettings(next);
    switch (answer.status) {
    case RequestStatus::Ok:
        app.configManager->config() = next;
        if (app.audioCapture) {
            useAcceptedDevice(app, next.audio.deviceId);
        }
        break;
    case RequestStatus::ValidationRejected:
        showValidation(app, answer.field, "audio.deviceId", answer.reason);
        break;
    default:
        common::logWarn("Device PUT /settings non-Ok: status=", static_cast<int>(answer.status));
        break;
    }
}

void setDetectionTime(TessunApp& app) {
    core::AppConfig next = app.configManager->config();
    const std::int32_t previous = next.detection.minDurationMs;
    next.detection.minDurationMs = app.detectionTimeMs;
    const steamvr::PutSettingsResult answer = app.driverClient->putSettings(next);
    switch (answer.status) {
    case RequestStatus::Ok:
        app.configManager->config() = next;
        if (app.detector) {
            std::lock_guard<std::mutex> lock(app.audioMutex);
            app.detector->setMinDetectionDuration(app.detectionTimeMs);
        }
        break;
    case RequestStatus::ValidationRejected:
        app.detectionTimeMs = previous;
        showValidation(app, answer.field, "detection.minDurationMs", answer.reason);
        break;
    default:
        app.detectionTimeMs = previous;
        common::logWarn("Detection time PUT /settings non-Ok: status=", static_cast<int>(answer.status));
        break;
    }
}

void tooltipWhenDisabledHovered() {
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
        ImGui::SetTooltip("%s", kDriverNotLoadedTooltip);
    }
}

} // namespace

void drawAudioDevice(TessunApp& app) {
    const bool loaded = app.driverLoaded;
    app.fetchDriverDevices(); // "Loading devices..." until the list has come

    if (!loaded) {
        ImGui::BeginDisabled();
    }
    // Held through a device switch; audioMutex is only ever taken inside it.
    std::lock_guard<std::mutex> lock(app.driverDevicesMutex);
    if (app.driverDevices.empty()) {
        ImGui::TextDisabled("Loading devices...");
    } else {
        const std::string configuredId = app.configManager
                                             ? common::wideToUtf8(app.configManager->config().audio.deviceId)
                                             : std::string();
        int driverSel = deviceIndex(app.driverDevices, configuredId);
        const int previous = driverSel;
        std::vector<const char*> names;
        names.reserve(app.driverDevices.size());
        for (const steamvr::DeviceEntry& device : app.driverDevices) {
            names.push_back(device.name.c_str());
        }
        ImGui::SetNextItemWidth(-1.0f);
        if (ImGui::Combo("##Dev", &driverSel, names.data(), static_cast<int>(names.size())) &&
            driverSel != previous && app.configManager && app.driverClient) {
            switchDevice(app, app.driverDevices[static_cast<std::size_t>(driverSel)]);
        }
    }
    if (!loaded) {
        ImGui::EndDisabled();
        tooltipWhenDisabledHovered();
    }
}

void drawSettings(TessunApp& app) {
    const bool loaded = app.driverLoaded;
    if (!loaded) {
        ImGui::BeginDisabled();
    }
    ImGui::Text("Detection Time: %d ms", app.detectionTimeMs.load());
    ImGui::SetNextItemWidth(-1.0f);
    int detectionTime = app.detectionTimeMs;
    if (ImGui::SliderInt("##Time", &detectionTime, 100, 1000, "", 0)) {
        app.detectionTimeMs = detectionTime;
        if (app.configManager && app.driverClient) {
            setDetectionTime(app);
        }
    }
    if (!loaded) {
        ImGui::EndDisabled();
        tooltipWhenDisabledHovered();
    }

    // The message of a change refused by either section.
    if (app.steadyNow() < app.validationExpiry) {
        ImGui::TextColored(kOrange, "Invalid %s: %s", app.validationField.c_str(),
                           app.validationReason.c_str());
    }
}

} // namespace tessun::apps::ui
