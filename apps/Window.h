// The main window, its Direct3D 11 device and its window procedure.
#pragma once

#include <windows.h>

#include <d3d11.h>
#include <dxgi.h>

#include <functional>
#include <optional>
#include <string>

#include "apps/MouseButtonQueue.h"
#include "common/win/ComRef.h"

namespace tessun::apps {

class TessunApp;

// The window class that a second start looks for.
inline constexpr const wchar_t* kMainWindowClass = L"TessunMain";
inline constexpr const wchar_t* kMainWindowTitle = L"Tessun";
inline constexpr int kMainWindowWidth = 500;
inline constexpr int kMainWindowHeight = 620;

// The device objects of the main window (main thread only; empty when absent).
extern common::ComRef<ID3D11Device> gD3DDevice;
extern common::ComRef<ID3D11DeviceContext> gD3DContext;
extern common::ComRef<IDXGISwapChain> gSwapChain;
extern common::ComRef<ID3D11RenderTargetView> gRenderTargetView;

// Registers the "TessunMain" class with windowProc; false when the system refuses.
bool registerMainWindowClass(HINSTANCE instance);
void unregisterMainWindowClass(HINSTANCE instance);

// Lets a message through the window's filter of messages from processes of a
// lower integrity level (replaceable, so that a test can see it).
using MessageFilterFn = std::function<BOOL(HWND, UINT, DWORD, PCHANGEFILTERSTRUCT)>;

// Creates the hidden 500 x 620 "Tessun" window. The window procedure reaches
// `app` through the pointer stored with the window. Null on failure
// (GetLastError tells why). The shell's TaskbarCreated message (when
// registered) is let through the window's message filter, so that a program
// started elevated still hears that Explorer has restarted.
HWND createMainWindow(HINSTANCE instance, TessunApp* app,
                      const MessageFilterFn& allowMessage = ChangeWindowMessageFilterEx);

// The mouse-button changes that the window procedure took and that the next
// frames hand to the user interface.
extern MouseButtonQueue gMouseButtons;

// The device-and-swap-chain call, replaceable so that the fallback from the
// hardware driver to the software rasteriser can be driven.
using CreateDeviceAndSwapChainFn = decltype(&D3D11CreateDeviceAndSwapChain);
// The present of a frame, replaceable so that a lost device can be driven.
using PresentFn = HRESULT (*)(IDXGISwapChain& swapChain, UINT syncInterval, UINT flags);
HRESULT presentSwapChain(IDXGISwapChain& swapChain, UINT syncInterval, UINT flags);
// IDXGIFactory::MakeWindowAssociation on the factory that made a swap chain.
using AssociateWindowFn = HRESULT (*)(IDXGIFactory& factory, HWND window, UINT flags);
HRESULT makeWindowAssociation(IDXGIFactory& factory, HWND window, UINT flags);
// IDXGISwapChain::SetFullscreenState.
using SetFullscreenStateFn = HRESULT (*)(IDXGISwapChain& swapChain, BOOL fullscreen, IDXGIOutput* target);
HRESULT setSwapChainFullscreenState(IDXGISwapChain& swapChain, BOOL fullscreen, IDXGIOutput* target);

// The device calls of the window's frames.
struct GraphicsCalls {
    CreateDeviceAndSwapChainFn createDeviceAndSwapChain = D3D11CreateDeviceAndSwapChain;
    PresentFn present = presentSwapChain;
    AssociateWindowFn associateWindow = makeWindowAssociation;
    SetFullscreenStateFn setFullscreenState = setSwapChainFullscreenState;
};

// Whether a result says that the device is gone (removed or reset) and has to be made again.
bool isDeviceLost(HRESULT hr);

// What making the device tried and what each attempt answered.
struct DeviceCreation {
    HRESULT hardware = E_FAIL;
    // Tried only when the hardware driver gave no device.
    std::optional<HRESULT> software;
    bool created = false;
};
// Both answers for a log line: "hardware hr=0x887a0005, software rasteriser hr=0x80004005".
std::string describeAttempts(const DeviceCreation& creation);

// The window association of every swap chain: DXGI leaves the window's
// messages alone, so that Alt+Enter never switches the fixed-size window to
// exclusive full screen with a display-mode change.
inline constexpr UINT kWindowAssociationFlags = DXGI_MWA_NO_WINDOW_CHANGES | DXGI_MWA_NO_ALT_ENTER;

// Makes the device, its immediate context, the swap chain and the render-target
// view for `window`: the hardware driver first, the software rasteriser (WARP)
// when the hardware path fails for whatever reason (no hardware driver, a
// graphics driver being updated or reset, no memory). The new swap chain's
// window association is set (kWindowAssociationFlags). Nothing is logged here
// unless the association fails; on failure the caller releases what was made.
// A missing render-target view is logged but not a failure.
DeviceCreation createD3DDevice(HWND window, const GraphicsCalls& calls = {});
// Start-up's device: createD3DDevice, and when neither path gives a device,
// what was made is released and one ERROR names both answers. False then, and
// the program ends with exit code 1.
bool createStartupDevice(HWND window, const GraphicsCalls& calls = {});
// Releases the view, the swap chain, the context and the device, in this order.
// The swap chain leaves full screen first: DXGI raises an exception when a
// swap chain is released in full screen.
void destroyD3DDevice(const GraphicsCalls& calls = {});
// Makes gRenderTargetView from back buffer 0; on failure leaves it empty and
// logs an ERROR unless told not to.
void createRenderTarget(bool logFailure = true);
void destroyRenderTarget();

// The window procedure of "TessunMain".
LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Shows the window, brings it to the front and clears `hidden`. A window that
// was minimised before it was hidden is restored, not shown as a taskbar button.
void showMainWindow(TessunApp& app, HWND window);
// Hides the window in the tray and sets `hidden`.
void hideMainWindow(TessunApp& app, HWND window);

} // namespace tessun::apps
