#include "apps/MainLoop.h"

#include <algorithm>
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
    } else if (SUCCEEDED(hr)) {
        frameDrawn();
    }
}

bool FrameRenderer::readyToDraw() {
    if (gD3DDevice && gRenderTargetView) {
        return true;
    }
    const auto now = app_.steadyNow();
    if (gD3DDevice) {
        if (now < nextViewAttempt_) {
            return false;
        }
        // The view could not be made (logged where that failed, at start-up or
        // on a size change): once more, quietly.
        createRenderTarget(false);
        if (gRenderTargetView) {
            return true;
        }
        const HRESULT removed = gD3DDevice->GetDeviceRemovedReason();
        if (SUCCEEDED(removed)) {
            nextViewAttempt_ = now + kDeviceRetryPeriod;
            return false;
        }
        releaseLostDevice("CreateRenderTargetView", removed);
    }
    if (now < nextAttempt_) {
        return false;
    }
    return recreateDevice(now);
}

void FrameRenderer::releaseLostDevice(const char* call, HRESULT hr) {
    if (!lossReported_) {
        const HRESULT reason = gD3DDevice->GetDeviceRemovedReason();
        common::logWarn("Direct3D device lost: ", call, " hr=0x", std::hex, static_cast<std::uint32_t>(hr),
                        ", reason hr=0x", static_cast<std::uint32_t>(reason), "; recreating the device");
        lossReported_ = true;
    }
    // The renderer of the user interface keeps its objects of the old device
    // until a new one is there.
    destroyD3DDevice(calls_);
}

bool FrameRenderer::recreateDevice(TimePoint now) {
    // Whatever comes of it, the next attempt waits; longer each time while the
    // loss keeps coming back.
    nextAttempt_ = now + retryPause_;
    retryPause_ = std::min(retryPause_ * 2, std::chrono::seconds(kDeviceRetryLongest));
    const DeviceCreation creation = createD3DDevice(app_.hwnd, calls_);
    if (!creation.created) {
        destroyD3DDevice(calls_);
        if (!recreateFailureLogged_) {
            common::logError("Recreating the Direct3D device failed (", describeAttempts(creation),
                             "); trying again after pauses growing from ", kDeviceRetryPeriod.count(),
                             " s to ", kDeviceRetryLongest.count(), " s");
            recreateFailureLogged_ = true;
        }
        return false;
    }
    ImGui_ImplDX11_Shutdown();
    ImGui_ImplDX11_Init(gD3DDevice.get(), gD3DContext.get());
    deviceMadeAt_ = now;
    if (!gRenderTargetView) {
        nextViewAttempt_ = now + kDeviceRetryPeriod;
        return false;
    }
    return true;
}

void FrameRenderer::frameDrawn() {
    if (lossReported_) {
        common::logInfo("Direct3D device recreated");
        lossReported_ = false;
        recreateFailureLogged_ = false;
    }
    if (retryPause_ > kDeviceRetryPeriod && app_.steadyNow() - deviceMadeAt_ >= kDeviceRetryLongest) {
        retryPause_ = kDeviceRetryPeriod;
    }
}

} // namespace tessun::apps
