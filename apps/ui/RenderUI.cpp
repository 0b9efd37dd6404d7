// The window's user interface: one panel that fills the client area.
#include "apps/TessunApp.h"

#include <imgui.h>

namespace tessun::apps {

void TessunApp::renderUI() {
    ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f), ImGuiCond_Always, ImVec2(0.0f, 0.0f));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize, ImGuiCond_Always);
    ImGui::Begin("Tessun", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoCollapse);

    ImGui::Text("Status");
    ImGui::Separator();

    ImGui::Spacing();
    ImGui::Text("Driver Health");
    ImGui::Separator();

    ImGui::Spacing();
    ImGui::Text("Audio Device");
    ImGui::Separator();

    ImGui::Spacing();
    ImGui::Text("Settings");
    ImGui::Separator();

    ImGui::Spacing();
    ImGui::Separator();
    ImGui::Text("Training");

    ImGui::Spacing();
    ImGui::Text("Audio Levels");
    ImGui::Separator();

    ImGui::End();
}

} // namespace tessun::apps
