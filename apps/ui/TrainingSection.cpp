// "Training": starts a training in the driver, follows its progress, shows
// the proposed thresholds with recompute, save and discard, and lets the user
// discard the profile that the local detector uses.
#include <mutex>
#include <string>

#include "apps/ui/Sections.h"

namespace tessun::apps::ui {

using steamvr::RequestStatus;

namespace {

constexpr const char* kDiscardPopup = "Discard trained profile?";
constexpr const char* kAudioDisabledText = "Driver audio is disabled - enable in driver settings to train";

void showToast(TessunApp& app, const char* text) {
    app.training.toastText = text;
    app.training.toastExpiry = app.steadyNow() + std::chrono::seconds(3);
}

void startTraining(TessunApp& app) {
    if (!app.driverClient) {
        return;
    }
    const steamvr::TrainingResult result = app.driverClient->startTraining();
    TrainingUiState& training = app.training;
    if (result.status == RequestStatus::Ok) {
        training.trainingActive = true;
        training.progress = steamvr::TrainingProgress{};
        training.progress.state = "collecting";
        // The poll's next call reads the progress at once.
        app.lastProgressPoll = app.steadyNow() - std::chrono::milliseconds(200);
        app.progressBackoff.reset();
    } else if (result.status == RequestStatus::Conflict) {
        training.trainingActive = true;
        showToast(app, "Training already in progress");
    } else if (result.status == RequestStatus::Failed &&
               result.error.value_or(std::string()) == "audio_disabled") {
        showToast(app, kAudioDisabledText);
    }
}

// A fresh detector without a profile for the current device; the file on disk
// stays as it is.
void discardProfile(TessunApp& app) {
    if (app.detector && app.audioCapture) {
        const audio::AudioDeviceInfo device = app.audioCapture->currentDevice();
        if (device.sampleRate > 0) {
            std::lock_guard<std::mutex> lock(app.audioMutex);
            app.detector = app.makeDetector(device.sampleRate, false);
        }
    }
    app.profileTrained = false;
}

void drawDiscardPopup(TessunApp& app) {
    if (app.training.discardRequested) {
        ImGui::OpenPopup(kDiscardPopup);
        app.training.discardRequested = false;
    }
    if (!ImGui::BeginPopupModal(kDiscardPopup, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
        return;
    }
    ImGui::TextWrapped(
        "Your client-side detection will stop using this profile until you train again or restart "
        "the driver. The on-disk profile (used by the driver) is unaffected.");
    ImGui::Spacing();
    ImGui::PushStyleColor(ImGuiCol_Button, kRed);
    if (button("Discard", ImVec2(120.0f, 30.0f))) {
        discardProfile(app);
        ImGui::CloseCurrentPopup();
    }
    ImGui::PopStyleColor();
    ImGui::SameLine();
    if (button("Keep", ImVec2(120.0f, 30.0f))) {
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

void drawStartView(TessunApp& app, bool driverLoaded, bool driverAudioEnabled) {
    ImGui::BeginDisabled(!(driverLoaded && driverAudioEnabled));
    if (button("Train Pattern", ImVec2(120.0f, 30.0f))) {
        startTraining(app);
    }
    ImGui::EndDisabled();
    if (!driverLoaded) {
        if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
            ImGui::SetTooltip("%s", kDriverNotLoadedTooltip);
        }
    } else if (!driverAudioEnabled) {
        ImGui::TextColored(kOrange, "%s", kAudioDisabledText);
    }

    const bool profileTrained = app.profileTrained;
    if (profileTrained) {
        ImGui::SameLine();
        if (button("Discard Profile", ImVec2(120.0f, 24.0f))) {
            app.training.discardRequested = true;
        }
    }
    if (profileTrained) {
        ImGui::TextColored(kGreen, "Status: Profile trained and ready");
    } else {
        ImGui::TextColored(kOrange, "Status: No profile loaded");
    }
    drawDiscardPopup(app);
}

void cancelTraining(TessunApp& app) {
    if (app.driverClient) {
        app.driverClient->cancelTraining();
    }
    app.stopFollowingTraining(TessunApp::TrainingEnd::Other);
}

void drawCollecting(TessunApp& app) {
    const steamvr::TrainingProgress& progress = app.training.progress;
    ImGui::TextColored(kOrange, "Cover mic now!");
    const std::string overlay = collectedOverlay(progress.samplesCollected, progress.target);
    ImGui::ProgressBar(collectedFraction(progress.samplesCollected, progress.target), ImVec2(-1.0f, 18.0f),
                       overlay.c_str());
    if (button("Cancel Training", ImVec2(120.0f, 30.0f))) {
        cancelTraining(app);
    }
}

void drawReady(TessunApp& app) {
    TrainingUiState& training = app.training;
    ImGui::TextWrapped("Preview ready - confirm to save, or recompute with a different sensitivity");
    ImGui::Spacing();
    ImGui::Text("Preview thresholds");
    if (training.progress.thresholdsPreview) {
        const steamvr::ThresholdsPreview& preview = *training.progress.thresholdsPreview;
        ImGui::Text("Sensitivity: %.2f", preview.sensitivity);
        ImGui::Text("Energy threshold: %.4f", preview.energyThreshold);
        ImGui::Text("Spectral profile: mean %.3f, stddev %.3f, %zu bins", preview.spectralProfileSummary.mean,
                    preview.spectralProfileSummary.stddev, preview.spectralProfileSummary.size);
    }
    ImGui::Spacing();
    ImGui::Text("Recompute sensitivity:");
    ImGui::SetNextItemWidth(-1.0f);
    ImGui::SliderFloat("##recompute_sensitivity", &training.recomputeSensitivity, 0.0f, 1.0f, "%.2f", 0);

    if (button("Recompute Thresholds", ImVec2(140.0f, 30.0f)) && app.driverClient) {
        const steamvr::TrainingResult result =
            app.driverClient->recomputeThresholds(training.recomputeSensitivity);
        if (result.status == RequestStatus::ValidationRejected) {
            showToast(app, "Invalid sensitivity: must be between 0.0 and 1.0");
        }
    }
    ImGui::SameLine();
    if (button("Confirm & Save", ImVec2(140.0f, 30.0f)) && app.driverClient) {
        const steamvr::TrainingResult result =
            app.driverClient->finalizeTraining(true, std::nullopt, std::nullopt);
        if (result.status == RequestStatus::Ok) {
            // The profile is on disk now; the poll loads it when the driver
            // reports the training finalized, or once following ends otherwise.
            training.finalizeAccepted = true;
        } else if (result.status == RequestStatus::ValidationRejected ||
                   result.status == RequestStatus::Conflict) {
            showToast(app, "Could not save profile - try training again");
            app.stopFollowingTraining(TessunApp::TrainingEnd::Other);
        }
    }
    ImGui::SameLine();
    if (button("Discard Preview", ImVec2(120.0f, 24.0f))) {
        cancelTraining(app);
    }
}

void drawProgressView(TessunApp& app) {
    const std::string& state = app.training.progress.state;
    if (state == "collecting") {
        drawCollecting(app);
    } else if (state == "computing") {
        ImGui::Text("Computing thresholds...");
        ImGui::ProgressBar(1.0f, ImVec2(-1.0f, 18.0f), "Computing");
    } else if (state == "ready") {
        drawReady(app);
    }
}

} // namespace

void drawTraining(TessunApp& app) {
    const bool driverLoaded = app.driverLoaded;
    const bool driverAudioEnabled = app.driverAudioEnabled;
    if (app.training.trainingActive) {
        drawProgressView(app);
    } else {
        drawStartView(app, driverLoaded, driverAudioEnabled);
    }

    const TrainingUiState& training = app.training;
    if (!training.toastText.empty() && app.steadyNow() < training.toastExpiry) {
        ImGui::TextColored(kOrange, "%s", training.toastText.c_str());
    }
    if (training.progress.lastError && *training.progress.lastError == "training_timed_out_no_samples") {
        ImGui::TextColored(kRed, "Training timed out - no samples collected in 30 s");
    }
}

} // namespace tessun::apps::ui
