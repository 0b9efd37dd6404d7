// The main window's procedure and its Direct3D 11 device, in this process.
#include <windows.h>

#include <d3d11.h>

#include <imgui.h>
#include <imgui_impl_dx11.h>
#include <imgui_impl_win32.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/AppMessages.h"
#include "apps/MainLoop.h"
#include "apps/TessunApp.h"
#include "apps/Window.h"
#include "tests/support/LogCapture.h"

namespace tessun::test {
namespace {

using namespace tessun::apps;

// The program's window with its device, owned by this test's thread.
class MainWindow : public ::testing::Test {
protected:
    void SetUp() override {
        instance_ = GetModuleHandleW(nullptr);
        ASSERT_TRUE(registerMainWindowClass(instance_));
        app_.hwnd = createMainWindow(instance_, &app_);
        ASSERT_NE(app_.hwnd, nullptr);
        ASSERT_TRUE(createD3DDevice(app_.hwnd));
        ASSERT_TRUE(gRenderTargetView);
    }
    void TearDown() override {
        destroyD3DDevice();
        if (app_.hwnd != nullptr) {
            DestroyWindow(app_.hwnd);
        }
        unregisterMainWindowClass(instance_);
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        }
    }

    bool visible() const { return IsWindowVisible(app_.hwnd) != FALSE; }

    HINSTANCE instance_ = nullptr;
    TessunApp app_;
};

TEST_F(MainWindow, IsTheHiddenFiveHundredBySixHundredTwentyTessunWindow) {
    EXPECT_FALSE(visible());
    wchar_t title[32] = {};
    GetWindowTextW(app_.hwnd, title, 32);
    EXPECT_EQ(std::wstring(title), L"Tessun");
    RECT frame{};
    GetWindowRect(app_.hwnd, &frame);
    EXPECT_EQ(frame.right - frame.left, 500);
    EXPECT_EQ(frame.bottom - frame.top, 620);
    EXPECT_EQ(GetWindowLongW(app_.hwnd, GWL_STYLE) & WS_OVERLAPPEDWINDOW, WS_OVERLAPPEDWINDOW);
    wchar_t className[32] = {};
    GetClassNameW(app_.hwnd, className, 32);
    EXPECT_EQ(std::wstring(className), L"TessunMain");
}

TEST_F(MainWindow, AnswersEveryMessageOfItsTable) {
    const struct {
        const char* name;
        bool shownBefore;
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
        LRESULT result;
        bool shownAfter;
        bool running;
    } cases[] = {
        {"close box hides", true, WM_CLOSE, 0, 0, 0, false, true},
        {"minimise box hides", true, WM_SYSCOMMAND, SC_MINIMIZE, 0, 0, false, true},
        {"minimise with the low bits set", true, WM_SYSCOMMAND, SC_MINIMIZE | 0x2, 0, 0, false, true},
        {"minimised size hides", true, WM_SIZE, SIZE_MINIMIZED, 0, 0, false, true},
        {"Show", false, WM_COMMAND, ID_TRAY_SHOW, 0, 0, true, true},
        {"Show with a notification code", false, WM_COMMAND, MAKEWPARAM(ID_TRAY_SHOW, 1), 0, 0, true, true},
        {"tray double click shows", false, WM_TRAY_CALLBACK, 1, WM_LBUTTONDBLCLK, 0, true, true},
        {"other tray event", false, WM_TRAY_CALLBACK, 1, WM_MOUSEMOVE, 0, false, true},
        {"other tray click", true, WM_TRAY_CALLBACK, 1, WM_LBUTTONUP, 0, true, true},
        {"other command", true, WM_COMMAND, 202, 0, 0, true, true},
        {"Exit", true, WM_COMMAND, ID_TRAY_EXIT, 0, 0, true, false},
        {"stop request", false, WM_STOP_REQUEST, 0, 0, 0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShowWindow(app_.hwnd, c.shownBefore ? SW_SHOW : SW_HIDE);
        app_.hidden = !c.shownBefore;
        app_.running = true;

        EXPECT_EQ(SendMessageW(app_.hwnd, c.message, c.wParam, c.lParam), c.result);

        EXPECT_TRUE(IsWindow(app_.hwnd));
        EXPECT_EQ(visible(), c.shownAfter);
        EXPECT_EQ(app_.hidden, !c.shownAfter);
        EXPECT_FALSE(IsIconic(app_.hwnd));
        EXPECT_EQ(app_.running.load(), c.running);
    }
}

TEST_F(MainWindow, OtherMessagesGoToTheSystemsDefaultHandling) {
    EXPECT_EQ(SendMessageW(app_.hwnd, WM_GETTEXTLENGTH, 0, 0), 6); // "Tessun"
    ShowWindow(app_.hwnd, SW_SHOW);
    EXPECT_EQ(SendMessageW(app_.hwnd, WM_SYSCOMMAND, SC_MAXIMIZE, 0), 0);
    EXPECT_TRUE(IsZoomed(app_.hwnd));
    EXPECT_TRUE(visible());
    EXPECT_TRUE(app_.running);
}

TEST_F(MainWindow, AWindowMinimisedFromOutsideIsRestoredWhenShownAgain) {
    ShowWindow(app_.hwnd, SW_SHOW);
    ShowWindow(app_.hwnd, SW_MINIMIZE); // "minimise all", for example: no SC_MINIMIZE on the way
    EXPECT_FALSE(visible());
    EXPECT_TRUE(app_.hidden);

    SendMessageW(app_.hwnd, WM_COMMAND, ID_TRAY_SHOW, 0);
    EXPECT_TRUE(visible());
    EXPECT_FALSE(IsIconic(app_.hwnd));
    EXPECT_FALSE(app_.hidden);
}

TEST_F(MainWindow, ResizingGivesTheSwapChainTheNewClientSize) {
    ShowWindow(app_.hwnd, SW_SHOW);
    for (const SIZE size : {SIZE{700, 480}, SIZE{320, 900}, SIZE{500, 620}}) {
        SCOPED_TRACE(size.cx);
        SetWindowPos(app_.hwnd, nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER);
        RECT client{};
        GetClientRect(app_.hwnd, &client);
        DXGI_SWAP_CHAIN_DESC desc{};
        ASSERT_EQ(gSwapChain->GetDesc(&desc), S_OK);
        EXPECT_EQ(static_cast<LONG>(desc.BufferDesc.Width), client.right);
        EXPECT_EQ(static_cast<LONG>(desc.BufferDesc.Height), client.bottom);
        EXPECT_EQ(desc.BufferCount, 2u);
        EXPECT_EQ(desc.BufferDesc.Format, DXGI_FORMAT_R8G8B8A8_UNORM);
        EXPECT_TRUE(gRenderTargetView);
    }
}

// Records the driver types asked for, answers the hardware driver as configured
// and passes the rest on to the system.
std::vector<D3D_DRIVER_TYPE> gAskedDrivers;
HRESULT gHardwareAnswer = S_OK;

HRESULT WINAPI scriptedCreate(IDXGIAdapter* adapter, D3D_DRIVER_TYPE type, HMODULE software, UINT flags,
                              const D3D_FEATURE_LEVEL* levels, UINT levelCount, UINT sdk,
                              const DXGI_SWAP_CHAIN_DESC* desc, IDXGISwapChain** swapChain,
                              ID3D11Device** device, D3D_FEATURE_LEVEL* chosen,
                              ID3D11DeviceContext** context) {
    gAskedDrivers.push_back(type);
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(levelCount, 2u);
    EXPECT_EQ(levels[0], D3D_FEATURE_LEVEL_11_0);
    EXPECT_EQ(levels[1], D3D_FEATURE_LEVEL_10_0);
    if (type == D3D_DRIVER_TYPE_HARDWARE && gHardwareAnswer != S_OK) {
        return gHardwareAnswer;
    }
    return D3D11CreateDeviceAndSwapChain(adapter, type, software, flags, levels, levelCount, sdk, desc,
                                         swapChain, device, chosen, context);
}

TEST_F(MainWindow, TheSoftwareRasteriserStandsInOnlyWhenTheHardwareDriverIsUnsupported) {
    const struct {
        const char* name;
        HRESULT hardware;
        bool created;
        std::vector<D3D_DRIVER_TYPE> asked;
    } cases[] = {
        {"hardware works", S_OK, true, {D3D_DRIVER_TYPE_HARDWARE}},
        {"no hardware driver",
         DXGI_ERROR_UNSUPPORTED,
         true,
         {D3D_DRIVER_TYPE_HARDWARE, D3D_DRIVER_TYPE_WARP}},
        {"other failure", E_OUTOFMEMORY, false, {D3D_DRIVER_TYPE_HARDWARE}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        destroyD3DDevice();
        gAskedDrivers.clear();
        gHardwareAnswer = c.hardware;
        LogCapture log(common::LogLevel::Info);

        EXPECT_EQ(createD3DDevice(app_.hwnd, scriptedCreate), c.created);

        EXPECT_EQ(gAskedDrivers, c.asked);
        EXPECT_EQ(static_cast<bool>(gD3DDevice), c.created);
        EXPECT_EQ(static_cast<bool>(gRenderTargetView), c.created);
        EXPECT_TRUE(log.records().empty()) << "device creation logs nothing itself";
        destroyD3DDevice();
        EXPECT_FALSE(gD3DDevice || gD3DContext || gSwapChain || gRenderTargetView);
    }
}

TEST_F(MainWindow, AFrameWithoutRenderTargetBindsAndClearsNothing) {
    ImGui::CreateContext();
    ImGui_ImplWin32_Init(app_.hwnd);
    ImGui_ImplDX11_Init(gD3DDevice.get(), gD3DContext.get());
    const float clear[4] = {0.1f, 0.1f, 0.1f, 1.0f};

    renderFrame(app_, clear); // with a view: bound
    ID3D11RenderTargetView* bound = nullptr;
    gD3DContext->OMGetRenderTargets(1, &bound, nullptr);
    EXPECT_EQ(bound, gRenderTargetView.get());
    if (bound != nullptr) {
        bound->Release();
    }

    ID3D11RenderTargetView* none[] = {nullptr};
    gD3DContext->OMSetRenderTargets(1, none, nullptr);
    destroyRenderTarget();
    renderFrame(app_, clear);
    gD3DContext->OMGetRenderTargets(1, &bound, nullptr);
    EXPECT_EQ(bound, nullptr);
    if (bound != nullptr) {
        bound->Release();
    }

    ImGui_ImplDX11_Shutdown();
    ImGui_ImplWin32_Shutdown();
    ImGui::DestroyContext();
}

TEST(MainWindowDevice, DestroyingWhatWasNeverMadeIsSafe) {
    destroyD3DDevice();
    destroyRenderTarget();
    EXPECT_FALSE(gD3DDevice || gD3DContext || gSwapChain || gRenderTargetView);
}

} // namespace
} // namespace tessun::test
