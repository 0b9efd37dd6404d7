// "Audio Levels": input level (the driver's while it is loaded, else the local
// capture's), the local detector's confidence, flatness and energy, and the
// detection indicator. Reads only.
#include "apps/ui/Sections.h"

namespace tessun::apps::ui {

namespace {

ImVec4 indicatorColour(IndicatorState state) {
    switch (state) {
    case IndicatorState::Triggered:
        return ImVec4(0.0f, 0.78f, 0.0f, 1.0f);
    case IndicatorState::Detecting:
        return ImVec4(1.0f, 0.78f, 0.0f, 1.0f);
    case IndicatorState::NotDetected:
    default:
        return ImVec4(0.24f, 0.24f, 0.24f, 1.0f);
    }
}

} // namespace

void drawAudioLevels(TessunApp& app) {
    const bool driverLoaded = app.driverLoaded;
    const float levelDb = driverLoaded ? app.driverLevelDb.load() : app.inputLevelDb.load();
    const float level = driverLoaded ? app.driverLevel.load() : app.inputLevel.load();
    const bool stale = levelIsStale(driverLoaded, app.steadyNow(), app.lastLevelPoll);
    ImGui::Text("Input Level: %.1f dB%s", levelDb, stale ? " (stale)" : "");
    ImGui::ProgressBar(level, ImVec2(-1.0f, 18.0f));

    ImGui::Text("Confidence: %.0f%%", app.confidence.load() * 100.0f);
    // One reading decides both the push and the pop.
    const bool detecting = app.detecting;
    if (detecting) {
        ImGui::PushStyleColor(ImGuiCol_PlotHistogram, ImVec4(1.0f, 0.55f, 0.0f, 1.0f));
    }
    ImGui::ProgressBar(app.confidence.load(), ImVec2(-1.0f, 18.0f));
    if (detecting) {
        ImGui::PopStyleColor();
    }

    ImGui::Text("Spectral Flatness: %.3f", app.flatness.load());
    ImGui::Text("Energy: %.1f dB", app.energyDb.load());
    ImGui::Spacing();

    const Indicator shown = indicator(app.triggered, app.detecting, app.detectElapsedMs, app.detectionTimeMs);
    const ImVec4 colour = indicatorColour(shown.state);
    ImGui::PushStyleColor(ImGuiCol_Button, colour);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, colour);
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, colour);
    button(shown.label.c_str(), ImVec2(-1.0f, 50.0f));
    ImGui::PopStyleColor(3);
}

} // namespace tessun::apps::ui
