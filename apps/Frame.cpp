#include "apps/MainLoop.h"

#include <imgui.h>
#include <imgui_impl_dx11.h>
#include <imgui_impl_win32.h>

#include "apps/TessunApp.h"
#include "apps/Window.h"

namespace tessun::apps {

void renderFrame(TessunApp& app, const float clearColor[4]) {
    ImGui_ImplDX11_NewFrame();
    ImGui_ImplWin32_NewFrame();
    ImGui::NewFrame();
    app.renderUI();
    ImGui::Render();
    if (!gRenderTargetView) {
        // The view could not be made (logged where it failed); the next size
        // change makes it again.
        return;
    }
    ID3D11RenderTargetView* views[] = {gRenderTargetView.get()};
    gD3DContext->OMSetRenderTargets(1, views, nullptr);
    gD3DContext->ClearRenderTargetView(gRenderTargetView.get(), clearColor);
    ImGui_ImplDX11_RenderDrawData(ImGui::GetDrawData());
    gSwapChain->Present(1, 0);
}

} // namespace tessun::apps
