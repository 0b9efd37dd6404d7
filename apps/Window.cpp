#include "apps/Window.h"

#include <windowsx.h>

#include <algorithm>
#include <cstdint>
#include <ios>
#include <iterator>
#include <sstream>

#include "apps/AppMessages.h"
#include "apps/TessunApp.h"
#include "apps/Tray.h"
#include "common/Log.h"

#include <imgui.h>

extern IMGUI_IMPL_API LRESULT ImGui_ImplWin32_WndProcHandler(HWND window, UINT message, WPARAM wParam,
                                                             LPARAM lParam);

namespace tessun::apps {

common::ComRef<ID3D11Device> gD3DDevice;
common::ComRef<ID3D11DeviceContext> gD3DContext;
common::ComRef<IDXGISwapChain> gSwapChain;
common::ComRef<ID3D11RenderTargetView> gRenderTargetView;
MouseButtonQueue gMouseButtons;

namespace {

TessunApp* appOf(HWND window) {
    return reinterpret_cast<TessunApp*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

std::uint32_t hexCode(HRESULT hr) {
    return static_cast<std::uint32_t>(hr);
}

// The mouse-button messages: the button (in Dear ImGui's numbering; the
// extra buttons 3 and 4 are told apart by wParam) and whether it went down.
struct ButtonMessage {
    UINT message;
    int button;
    bool down;
};
constexpr ButtonMessage kButtonMessages[] = {
    {WM_LBUTTONDOWN, 0, true}, {WM_LBUTTONDBLCLK, 0, true}, {WM_LBUTTONUP, 0, false},
    {WM_RBUTTONDOWN, 1, true}, {WM_RBUTTONDBLCLK, 1, true}, {WM_RBUTTONUP, 1, false},
    {WM_MBUTTONDOWN, 2, true}, {WM_MBUTTONDBLCLK, 2, true}, {WM_MBUTTONUP, 2, false},
    {WM_XBUTTONDOWN, 3, true}, {WM_XBUTTONDBLCLK, 3, true}, {WM_XBUTTONUP, 3, false},
};

// A mouse-button message goes to the input queue instead of the user-interface
// library, which would lose a press and a release that arrive between two
// frames. The window holds the pointer while a button is down, so that the
// release comes here even when it happens outside. False for other messages.
bool queueMouseButton(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    const auto* entry = std::find_if(std::begin(kButtonMessages), std::end(kButtonMessages),
                                     [message](const ButtonMessage& m) { return m.message == message; });
    if (entry == std::end(kButtonMessages)) {
        return false;
    }
    const int button = entry->button == 3 && GET_XBUTTON_WPARAM(wParam) != XBUTTON1 ? 4 : entry->button;
    const bool heldBefore = gMouseButtons.anyDown();
    gMouseButtons.push(button, entry->down, static_cast<float>(GET_X_LPARAM(lParam)),
                       static_cast<float>(GET_Y_LPARAM(lParam)));
    if (!heldBefore && gMouseButtons.anyDown() && GetCapture() == nullptr) {
        SetCapture(window);
    } else if (!gMouseButtons.anyDown() && GetCapture() == window) {
        ReleaseCapture();
    }
    return true;
}

} // namespace

bool registerMainWindowClass(HINSTANCE instance) {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.style = CS_CLASSDC;
    windowClass.lpfnWndProc = windowProc;
    windowClass.hInstance = instance;
    windowClass.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    windowClass.lpszClassName = kMainWindowClass;
    return RegisterClassExW(&windowClass) != 0;
}

void unregisterMainWindowClass(HINSTANCE instance) {
    UnregisterClassW(kMainWindowClass, instance);
}

HWND createMainWindow(HINSTANCE instance, TessunApp* app, const MessageFilterFn& allowMessage) {
    HWND window = CreateWindowExW(0, kMainWindowClass, kMainWindowTitle, WS_OVERLAPPEDWINDOW, 100, 100,
                                  kMainWindowWidth, kMainWindowHeight, nullptr, nullptr, instance, app);
    // Started elevated, the program would otherwise never get the shell's
    // broadcast: Windows drops registered messages from lower-integrity senders.
    const UINT taskbarCreated = taskbarCreatedMessage();
    if (window != nullptr && taskbarCreated != 0 &&
        !allowMessage(window, taskbarCreated, MSGFLT_ALLOW, nullptr)) {
        common::logWarn("ChangeWindowMessageFilterEx(TaskbarCreated) failed; the tray icon may not come back "
                        "after Explorer restarts (GetLastError=",
                        GetLastError(), ")");
    }
    return window;
}

DeviceCreation createD3DDevice(HWND window, const GraphicsCalls& calls) {
    DXGI_SWAP_CHAIN_DESC desc{};
    desc.BufferCount = 2;
    desc.BufferDesc.Width = 0;
    desc.BufferDesc.Height = 0;
    desc.BufferDesc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    desc.BufferDesc.RefreshRate.Numerator = 60;
    desc.BufferDesc.RefreshRate.Denominator = 1;
    desc.Flags = DXGI_SWAP_CHAIN_FLAG_ALLOW_MODE_SWITCH;
    desc.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
    desc.OutputWindow = window;
    desc.SampleDesc.Count = 1;
    desc.SampleDesc.Quality = 0;
    desc.Windowed = TRUE;
    desc.SwapEffect = DXGI_SWAP_EFFECT_DISCARD;

    const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_0};
    D3D_FEATURE_LEVEL chosen{};
    auto attempt = [&](D3D_DRIVER_TYPE driverType) {
        // Whatever a failed attempt left is released the way every swap chain is.
        destroyD3DDevice(calls);
        return calls.createDeviceAndSwapChain(nullptr, driverType, nullptr, 0, levels, 2, D3D11_SDK_VERSION,
                                              &desc, gSwapChain.put(), gD3DDevice.put(), &chosen,
                                              gD3DContext.put());
    };
    DeviceCreation creation;
    creation.hardware = attempt(D3D_DRIVER_TYPE_HARDWARE);
    creation.created = creation.hardware == S_OK;
    if (!creation.created) {
        // Not only a machine without a hardware driver: a driver being updated
        // or reset, a removed adapter or a lack of video memory fail here too,
        // and the software rasteriser still draws the window.
        creation.software = attempt(D3D_DRIVER_TYPE_WARP);
        creation.created = *creation.software == S_OK;
    }
    if (!creation.created || !gSwapChain) {
        creation.created = false;
        return creation;
    }
    // The association belongs to the factory that made the swap chain.
    common::ComRef<IDXGIFactory> factory;
    HRESULT associated = gSwapChain->GetParent(__uuidof(IDXGIFactory), factory.putVoid());
    if (SUCCEEDED(associated) && factory) {
        associated = calls.associateWindow(*factory.get(), window, kWindowAssociationFlags);
    }
    if (FAILED(associated)) {
        common::logWarn("MakeWindowAssociation failed: hr=0x", std::hex, hexCode(associated));
    }
    createRenderTarget();
    return creation;
}

std::string describeAttempts(const DeviceCreation& creation) {
    std::ostringstream text;
    text << "hardware hr=0x" << std::hex << hexCode(creation.hardware);
    if (creation.software) {
        text << ", software rasteriser hr=0x" << hexCode(*creation.software);
    }
    return text.str();
}

bool createStartupDevice(HWND window, const GraphicsCalls& calls) {
    const DeviceCreation creation = createD3DDevice(window, calls);
    if (!creation.created) {
        destroyD3DDevice(calls);
        common::logError("Creating the Direct3D device failed (", describeAttempts(creation), "); exiting");
        return false;
    }
    if (creation.software) {
        common::logInfo("Drawing with the software rasteriser: the hardware Direct3D device failed (hr=0x",
                        std::hex, hexCode(creation.hardware), ")");
    }
    return true;
}

void destroyD3DDevice(const GraphicsCalls& calls) {
    gRenderTargetView.reset();
    if (gSwapChain) {
        calls.setFullscreenState(*gSwapChain.get(), FALSE, nullptr);
    }
    gSwapChain.reset();
    gD3DContext.reset();
    gD3DDevice.reset();
}

void createRenderTarget(bool logFailure) {
    gRenderTargetView.reset();
    if (!gSwapChain || !gD3DDevice) {
        return;
    }
    common::ComRef<ID3D11Texture2D> backBuffer;
    const HRESULT hr = gSwapChain->GetBuffer(0, __uuidof(ID3D11Texture2D), backBuffer.putVoid());
    if (FAILED(hr) || !backBuffer) {
        if (logFailure) {
            common::logError("GetBuffer failed: hr=0x", std::hex, hexCode(hr));
        }
        return;
    }
    const HRESULT viewHr =
        gD3DDevice->CreateRenderTargetView(backBuffer.get(), nullptr, gRenderTargetView.put());
    if (FAILED(viewHr)) {
        gRenderTargetView.reset();
        if (logFailure) {
            common::logError("CreateRenderTargetView failed: hr=0x", std::hex, hexCode(viewHr));
        }
    }
}

void destroyRenderTarget() {
    gRenderTargetView.reset();
}

HRESULT presentSwapChain(IDXGISwapChain& swapChain, UINT syncInterval, UINT flags) {
    return swapChain.Present(syncInterval, flags);
}

HRESULT makeWindowAssociation(IDXGIFactory& factory, HWND window, UINT flags) {
    return factory.MakeWindowAssociation(window, flags);
}

HRESULT setSwapChainFullscreenState(IDXGISwapChain& swapChain, BOOL fullscreen, IDXGIOutput* target) {
    return swapChain.SetFullscreenState(fullscreen, target);
}

bool isDeviceLost(HRESULT hr) {
    return hr == DXGI_ERROR_DEVICE_REMOVED || hr == DXGI_ERROR_DEVICE_RESET;
}

void showMainWindow(TessunApp& app, HWND window) {
    // Minimised first and hidden then ("minimise all", say): shown restored.
    ShowWindow(window, IsIconic(window) ? SW_RESTORE : SW_SHOW);
    SetForegroundWindow(window);
    app.hidden = false;
}

void hideMainWindow(TessunApp& app, HWND window) {
    ShowWindow(window, SW_HIDE);
    app.hidden = true;
}

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    if (!queueMouseButton(window, message, wParam, lParam) &&
        ImGui_ImplWin32_WndProcHandler(window, message, wParam, lParam)) {
        return 1;
    }
    TessunApp* app = appOf(window);
    if (app == nullptr) {
        return DefWindowProcW(window, message, wParam, lParam);
    }
    if (message == taskbarCreatedMessage() && message != 0) {
        // The shell (re)started and has forgotten every notification icon.
        readdTrayIcon(app->trayIcon);
        return 0;
    }
    switch (message) {
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case ID_TRAY_SHOW:
            showMainWindow(*app, window);
            break;
        case ID_TRAY_EXIT:
            app->running = false;
            break;
        default:
            break;
        }
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    case WM_SIZE:
        if (wParam == SIZE_MINIMIZED) {
            hideMainWindow(*app, window);
        } else if (gD3DDevice && gSwapChain) {
            destroyRenderTarget();
            gSwapChain->ResizeBuffers(0, LOWORD(lParam), HIWORD(lParam), DXGI_FORMAT_UNKNOWN, 0);
            createRenderTarget();
        }
        return 0;
    case WM_CLOSE:
        hideMainWindow(*app, window);
        return 0;
    case WM_SYSCOMMAND:
        if ((wParam & 0xFFF0) == SC_MINIMIZE) {
            hideMainWindow(*app, window);
            return 0;
        }
        return DefWindowProcW(window, message, wParam, lParam);
    case WM_TRAY_CALLBACK:
        if (lParam == WM_LBUTTONDBLCLK) {
            showMainWindow(*app, window);
        } else if (lParam == WM_RBUTTONUP) {
            showTrayMenu(window);
        }
        return 0;
    case WM_STOP_REQUEST:
        app->running = false;
        return 0;
    case WM_QUERYENDSESSION:
        // Log-off, shut-down, or an installer through the Restart Manager:
        // the program may always be closed.
        return TRUE;
    case WM_ENDSESSION:
        if (wParam != FALSE) {
            // The process may be ended as soon as this returns, so the orderly
            // shutdown of "Exit" runs here, to its end; the main loop then stops.
            common::logInfo("Windows asked the program to close; shutting down");
            app->shutdown();
        }
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

} // namespace tessun::apps
