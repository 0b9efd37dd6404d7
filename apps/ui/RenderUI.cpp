// The window's user interface: one panel that fills the client area, with its
// six sections in order.
#include "apps/TessunApp.h"

#include <imgui.h>

#include "apps/ui/Sections.h"

namespace tessun::apps {

void TessunApp::renderUI() {
    ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f), ImGuiCond_Always, ImVec2(0.0f, 0.0f));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize, ImGuiCond_Always);
    ImGui::Begin("Tessun", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoCollapse);

    ImGui::Text("Status");
    ImGui::Separator();
    ui::drawStatus(*this);

    ImGui::Spacing();
    ImGui::Text("Driver Health");
    ImGui::Separator();
    ui::drawDriverHealth(*this);

    ImGui::Spacing();
    ImGui::Text("Audio Device");
    ImGui::Separator();
    ui::drawAudioDevice(*this);

    ImGui::Spacing();
    ImGui::Text("Settings");
    ImGui::Separator();
    ui::drawSettings(*this);

    ImGui::Spacing();
    ImGui::Separator();
    ImGui::Text("Training");
    ui::drawTraining(*this);

    ImGui::Spacing();
    ImGui::Text("Audio Levels");
    ImGui::Separator();
    ui::drawAudioLevels(*this);

    ImGui::End();
}

} // namespace tessun::apps
