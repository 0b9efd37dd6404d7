// "Status" and "Driver Health": connection lines, the driver's state, last
// trigger, last error and audio-device warnings.
#include <mutex>
#include <optional>
#include <string>

#include "apps/ui/Sections.h"

namespace tessun::apps::ui {

void drawStatus(TessunApp& app) {
    const bool vrConnected = app.vrInput && app.vrInput->isInitialized();
    ImGui::TextColored(vrConnected ? kGreen : kOrange, "SteamVR: %s",
                       vrConnected ? "Connected" : "Not Connected");
    const bool driverConnected = app.driverClient && app.driverClient->isConnected();
    ImGui::TextColored(driverConnected ? kGreen : kOrange, "Driver: %s",
                       driverConnected ? "Connected" : "Not Connected");
}

namespace {

void drawLastError(TessunApp& app, const std::optional<std::string>& lastError) {
    if (!lastError || lastError->empty()) {
        return;
    }
    ImGui::Spacing();
    ImGui::Text("Last error");
    ImGui::TextColored(kRed, "%s", lastError->c_str());
    ImGui::SameLine();
    if (button("Clear", ImVec2(80.0f, 24.0f))) {
        if (app.driverClient && app.driverClient->clearError()) {
            app.forgetStateRead(); // it would bring the error back
            std::lock_guard<std::mutex> lock(app.statusMutex);
            app.lastError.reset();
        }
    }
}

void drawDeviceWarning(TessunApp& app, const std::string& audioDeviceState) {
    const char* warning = audioDeviceWarning(audioDeviceState);
    if (!warning) {
        return;
    }
    ImGui::TextColored(kOrange, "%s", warning);
    ImGui::SameLine();
    if (button("Re-pick device", ImVec2(120.0f, 24.0f))) {
        // The Audio Device section starts fetching the list again later in
        // this frame; the new one shows once it has come.
        std::lock_guard<std::mutex> lock(app.driverDevicesMutex);
        app.driverDevicesLoaded = false;
    }
}

} // namespace

void drawDriverHealth(TessunApp& app) {
    if (app.driverLoaded) {
        ImGui::TextColored(kGreen, "Driver: Loaded");
    } else {
        ImGui::TextColored(kOrange, "Driver: Not loaded - install or enable in SteamVR");
    }
    if (app.steamvrRunning) {
        ImGui::TextColored(kGreen, "SteamVR: Running");
    } else {
        ImGui::TextColored(kOrange, "SteamVR: Not running");
    }

    std::string detectionState;
    std::optional<std::chrono::system_clock::time_point> lastTriggerAt;
    std::optional<std::string> lastError;
    std::string audioDeviceState;
    {
        std::lock_guard<std::mutex> lock(app.statusMutex);
        detectionState = app.detectionState;
        lastTriggerAt = app.lastTriggerAt;
        lastError = app.lastError;
        audioDeviceState = app.audioDeviceState;
    }

    const StateLine state = stateLine(detectionState);
    ImGui::TextColored(colourOf(state.tone), "State: %s", state.text.c_str());

    if (lastTriggerAt) {
        const std::string text =
            lastTriggerText(ageInSeconds(std::chrono::system_clock::now(), *lastTriggerAt));
        ImGui::Text("%s", text.c_str());
    } else {
        ImGui::Text("Last trigger: -");
    }

    drawLastError(app, lastError);
    drawDeviceWarning(app, audioDeviceState);
}

} // namespace tessun::apps::ui
