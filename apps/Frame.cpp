#include "apps/MainLoop.h"

#include <cstdint>
#include <ios>

#include <imgui.h>
#include <imgui_impl_dx11.h>
#include <imgui_impl_win32.h>

#include "apps/TessunApp.h"
#include "common/Log.h"

namespace tessun::apps {

void beginUserInterfaceFrame() {
    ImGui_ImplDX11_NewFrame();
    ImGui_ImplWin32_NewFrame();
    gMouseButtons.handOver(ImGui::GetIO());
    ImGui::NewFrame();
}

FrameRenderer::FrameRenderer(TessunApp& app, GraphicsCalls calls) : app_(app), calls_(calls) {}

void FrameRenderer::render(const float clearColor[4]) {
    if (!readyToDraw()) {
        return;
    }
    beginUserInterfaceFrame();
    app_.renderUI();
    ImGui::Render();
    ID3D11RenderTargetView* views[] = {gRenderTargetView.get()};
    gD3DContext->OMSetRenderTargets(1, views, nullptr);
    gD3DContext->ClearRenderTargetView(gRenderTargetView.get(), clearColor);
    ImGui_ImplDX11_RenderDrawData(ImGui::GetDrawData());
    const HRESULT hr = calls_.present(*gSwapChain.get(), 1, 0);
    if (isDeviceLost(hr)) {
        releaseLostDevice("Present", hr);
    }
}

bool FrameRenderer::readyToDraw() {
    if (gD3DDevice && gRenderTargetView) {
        return true;
    }
    const auto now = app_.steadyNow();
    if (now < nextAttempt_) {
        return false;
    }
    if (gD3DDevice) {
        // The view could not be made (logged where that failed, at start-up or
        // on a size change): once more, quietly.
        createRenderTarget(false);
        const HRESULT removed = gRenderTargetView ? S_OK : gD3DDevice->GetDeviceRemovedReason();
        if (FAILED(removed)) {
            releaseLostDevice("CreateRenderTargetView", removed);
        }
    }
    if (!gD3DDevice) {
        recreateDevice();
    }
    if (gD3DDevice && gRenderTargetView) {
        return true;
    }
    nextAttempt_ = now + kDeviceRetryPeriod;
    return false;
}

void FrameRenderer::releaseLostDevice(const char* call, HRESULT hr) {
    const HRESULT reason = gD3DDevice->GetDeviceRemovedReason();
    common::logWarn("Direct3D device lost: ", call, " hr=0x", std::hex, static_cast<std::uint32_t>(hr),
                    ", reason hr=0x", static_cast<std::uint32_t>(reason), "; recreating the device");
    // The renderer of the user interface keeps its objects of the old device
    // until a new one is there.
    destroyD3DDevice();
    nextAttempt_ = {};
}

bool FrameRenderer::recreateDevice() {
    if (!createD3DDevice(app_.hwnd, calls_.createDeviceAndSwapChain)) {
        destroyD3DDevice();
        if (!recreateFailureLogged_) {
            common::logError("Recreating the Direct3D device failed; trying again every second");
            recreateFailureLogged_ = true;
        }
        return false;
    }
    ImGui_ImplDX11_Shutdown();
    ImGui_ImplDX11_Init(gD3DDevice.get(), gD3DContext.get());
    common::logInfo("Direct3D device recreated");
    recreateFailureLogged_ = false;
    return true;
}

} // namespace tessun::apps
