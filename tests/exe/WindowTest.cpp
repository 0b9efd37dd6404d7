// The main window's procedure and its Direct3D 11 device, in this process.
#include <windows.h>

#include <d3d11.h>

#include <imgui.h>
#include <imgui_impl_dx11.h>
#include <imgui_impl_win32.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/AppMessages.h"
#include "apps/MainLoop.h"
#include "apps/TessunApp.h"
#include "apps/Tray.h"
#include "apps/Window.h"
#include "common/win/ComRef.h"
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
        ASSERT_TRUE(createD3DDevice(app_.hwnd).created);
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
        {"Windows asks to close", true, WM_QUERYENDSESSION, 0, ENDSESSION_CLOSEAPP, TRUE, true, true},
        {"another program refused to close", true, WM_ENDSESSION, FALSE, ENDSESSION_CLOSEAPP, 0, true, true},
        {"log-off", false, WM_ENDSESSION, TRUE, static_cast<LPARAM>(ENDSESSION_LOGOFF), 0, false, false},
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

TEST_F(MainWindow, EndingTheSessionShutsTheProgramDownBeforeItAnswers) {
    addTrayIcon(app_.trayIcon, app_.hwnd);
    ASSERT_NE(app_.trayIcon.cbSize, 0u);
    LogCapture log(common::LogLevel::Info);

    EXPECT_EQ(SendMessageW(app_.hwnd, WM_ENDSESSION, TRUE, ENDSESSION_CLOSEAPP), 0);

    EXPECT_FALSE(app_.running);
    EXPECT_EQ(app_.trayIcon.cbSize, 0u) << "the icon is removed by the time Windows has the answer";
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Windows asked the program to close; shutting down"});
    EXPECT_TRUE(IsWindow(app_.hwnd)) << "the window goes with the rest of the tear-down";

    // Asked again (or "Exit" after all): nothing more happens.
    EXPECT_EQ(SendMessageW(app_.hwnd, WM_ENDSESSION, TRUE, ENDSESSION_CLOSEAPP), 0);
    EXPECT_EQ(log.messages().size(), 2u);
    EXPECT_TRUE(log.messages(common::LogLevel::Warn).empty()) << "no second removal of the icon";
}

std::string narrow(const std::wstring& text) {
    return std::string(text.begin(), text.end());
}

// The items of a menu, as "text=identifier" joined by ", ".
std::string describeMenu(HMENU menu) {
    std::string items;
    for (int i = 0; i < GetMenuItemCount(menu); ++i) {
        wchar_t text[32] = {};
        GetMenuStringW(menu, static_cast<UINT>(i), text, 32, MF_BYPOSITION);
        items += (i == 0 ? "" : ", ") + narrow(text) + "=" + std::to_string(GetMenuItemID(menu, i));
    }
    return items;
}

TEST_F(MainWindow, TheTrayMenuIsFollowedByAMessageToItsWindowRightAfterItEnds) {
    std::vector<std::string> calls;
    HMENU tracked = nullptr;
    const auto who = [this](HWND window) {
        return window == app_.hwnd ? std::string("main") : std::string("?");
    };
    TrayMenuCalls recording;
    recording.setForegroundWindow = [&](HWND window) {
        calls.push_back("SetForegroundWindow(" + who(window) + ")");
        return TRUE;
    };
    recording.trackPopupMenu = [&](HMENU menu, UINT flags, int, int, int, HWND owner, const RECT* rect) {
        tracked = menu;
        calls.push_back("TrackPopupMenu(" + describeMenu(menu) + "; flags " + std::to_string(flags) + "; " +
                        who(owner) + (rect == nullptr ? "" : "; a rectangle") + ")");
        return TRUE;
    };
    recording.postMessage = [&](HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        calls.push_back("PostMessage(" + who(window) + ", " + std::to_string(message) + ", " +
                        std::to_string(wParam) + ", " + std::to_string(lParam) + ")");
        return TRUE;
    };

    showTrayMenu(app_.hwnd, recording);

    EXPECT_EQ(calls,
              (std::vector<std::string>{
                  "SetForegroundWindow(main)",
                  "TrackPopupMenu(Show=201, Exit=203; flags " + std::to_string(TPM_RIGHTBUTTON) + "; main)",
                  "PostMessage(main, " + std::to_string(WM_NULL) + ", 0, 0)",
              }));
    EXPECT_FALSE(IsMenu(tracked)) << "the menu is destroyed once it has ended";
}

TEST_F(MainWindow, TheShellsTaskbarCreatedMessageIsLetThroughFromLowerIntegritySenders) {
    const UINT taskbarCreated = registerTaskbarCreatedMessage();
    ASSERT_NE(taskbarCreated, 0u);
    ASSERT_EQ(taskbarCreated, RegisterWindowMessageW(L"TaskbarCreated"));
    for (const BOOL answer : {TRUE, FALSE}) {
        SCOPED_TRACE(answer);
        struct Call {
            HWND window;
            UINT message;
            DWORD action;
            PCHANGEFILTERSTRUCT details;
        };
        std::vector<Call> calls;
        LogCapture log(common::LogLevel::Info);

        HWND window = createMainWindow(instance_, &app_, [&](HWND w, UINT m, DWORD a, PCHANGEFILTERSTRUCT d) {
            calls.push_back({w, m, a, d});
            SetLastError(ERROR_ACCESS_DENIED);
            return answer;
        });

        ASSERT_NE(window, nullptr) << "the window is made either way";
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].window, window);
        EXPECT_EQ(calls[0].message, taskbarCreated);
        EXPECT_EQ(calls[0].action, static_cast<DWORD>(MSGFLT_ALLOW));
        EXPECT_EQ(calls[0].details, nullptr);
        const std::vector<std::string> expected =
            answer ? std::vector<std::string>{}
                   : std::vector<std::string>{
                         "ChangeWindowMessageFilterEx(TaskbarCreated) failed; the tray icon may "
                         "not come back after Explorer restarts (GetLastError=5)"};
        EXPECT_EQ(log.messages(), expected);
        DestroyWindow(window);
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

// Records the driver types asked for, answers the hardware driver and the
// software rasteriser as configured and passes the rest on to the system.
std::vector<D3D_DRIVER_TYPE> gAskedDrivers;
HRESULT gHardwareAnswer = S_OK;
HRESULT gSoftwareAnswer = S_OK;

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
    EXPECT_TRUE(desc->Windowed);
    if (type == D3D_DRIVER_TYPE_HARDWARE && gHardwareAnswer != S_OK) {
        return gHardwareAnswer;
    }
    if (type == D3D_DRIVER_TYPE_WARP && gSoftwareAnswer != S_OK) {
        return gSoftwareAnswer;
    }
    return D3D11CreateDeviceAndSwapChain(adapter, type, software, flags, levels, levelCount, sdk, desc,
                                         swapChain, device, chosen, context);
}

// The window associations and full-screen switches asked for, passed on to
// the system. A switch records whether the program still held that swap chain.
struct Association {
    IDXGIFactory* factory;
    HWND window;
    UINT flags;
};
struct FullscreenSwitch {
    IDXGISwapChain* swapChain;
    BOOL fullscreen;
    IDXGIOutput* target;
    bool stillHeld;
};
std::vector<Association> gAssociations;
std::vector<FullscreenSwitch> gFullscreenSwitches;

HRESULT recordedAssociation(IDXGIFactory& factory, HWND window, UINT flags) {
    gAssociations.push_back({&factory, window, flags});
    return factory.MakeWindowAssociation(window, flags);
}

HRESULT recordedFullscreen(IDXGISwapChain& swapChain, BOOL fullscreen, IDXGIOutput* target) {
    gFullscreenSwitches.push_back({&swapChain, fullscreen, target, gSwapChain.get() == &swapChain});
    return swapChain.SetFullscreenState(fullscreen, target);
}

void resetScript() {
    gAskedDrivers.clear();
    gHardwareAnswer = S_OK;
    gSoftwareAnswer = S_OK;
    gAssociations.clear();
    gFullscreenSwitches.clear();
}

// No device, and the next creation answered as given.
void startOver(HRESULT hardware, HRESULT software) {
    destroyD3DDevice();
    resetScript();
    gHardwareAnswer = hardware;
    gSoftwareAnswer = software;
}

GraphicsCalls scriptedCalls() {
    GraphicsCalls calls;
    calls.createDeviceAndSwapChain = scriptedCreate;
    calls.associateWindow = recordedAssociation;
    calls.setFullscreenState = recordedFullscreen;
    return calls;
}

// The factory that made the swap chain held now.
IDXGIFactory* factoryOfSwapChain() {
    common::ComRef<IDXGIFactory> factory;
    if (!gSwapChain || FAILED(gSwapChain->GetParent(__uuidof(IDXGIFactory), factory.putVoid()))) {
        return nullptr;
    }
    return factory.get(); // the swap chain keeps its factory alive
}

std::string hex(HRESULT hr) {
    std::ostringstream text;
    text << "0x" << std::hex << static_cast<std::uint32_t>(hr);
    return text.str();
}

// Any failure of the hardware path (a driver being updated or reset, a
// removed adapter, no memory), not only a missing hardware driver.
TEST_F(MainWindow, TheSoftwareRasteriserStandsInWheneverTheHardwareDriverFails) {
    const struct {
        const char* name;
        HRESULT hardware;
        HRESULT software;
        bool created;
        std::vector<D3D_DRIVER_TYPE> asked;
    } cases[] = {
        {"hardware works", S_OK, S_OK, true, {D3D_DRIVER_TYPE_HARDWARE}},
        {"no hardware driver",
         DXGI_ERROR_UNSUPPORTED,
         S_OK,
         true,
         {D3D_DRIVER_TYPE_HARDWARE, D3D_DRIVER_TYPE_WARP}},
        {"adapter removed",
         DXGI_ERROR_DEVICE_REMOVED,
         S_OK,
         true,
         {D3D_DRIVER_TYPE_HARDWARE, D3D_DRIVER_TYPE_WARP}},
        {"driver failure", E_FAIL, S_OK, true, {D3D_DRIVER_TYPE_HARDWARE, D3D_DRIVER_TYPE_WARP}},
        {"no memory", E_OUTOFMEMORY, S_OK, true, {D3D_DRIVER_TYPE_HARDWARE, D3D_DRIVER_TYPE_WARP}},
        {"both fail", E_FAIL, E_OUTOFMEMORY, false, {D3D_DRIVER_TYPE_HARDWARE, D3D_DRIVER_TYPE_WARP}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startOver(c.hardware, c.software);
        LogCapture log(common::LogLevel::Info);

        const DeviceCreation creation = createD3DDevice(app_.hwnd, scriptedCalls());

        EXPECT_EQ(creation.created, c.created);
        EXPECT_EQ(creation.hardware, c.hardware);
        EXPECT_EQ(creation.software.has_value(), c.hardware != S_OK);
        EXPECT_EQ(gAskedDrivers, c.asked);
        EXPECT_EQ(static_cast<bool>(gD3DDevice), c.created);
        EXPECT_EQ(static_cast<bool>(gRenderTargetView), c.created);
        EXPECT_TRUE(log.records().empty()) << "device creation logs nothing itself";
        destroyD3DDevice();
        EXPECT_FALSE(gD3DDevice || gD3DContext || gSwapChain || gRenderTargetView);
    }
}

// Every swap chain is made, associated with the window so that DXGI leaves
// Alt+Enter alone, and left in windowed mode before it is released.
TEST_F(MainWindow, EverySwapChainIsAssociatedWithoutAltEnterAndLeavesFullScreenBeforeItIsReleased) {
    for (const HRESULT hardware : {S_OK, E_FAIL}) {
        SCOPED_TRACE(hardware == S_OK ? "hardware" : "software rasteriser");
        startOver(hardware, S_OK);

        ASSERT_TRUE(createD3DDevice(app_.hwnd, scriptedCalls()).created);
        ASSERT_EQ(gAssociations.size(), 1u);
        EXPECT_EQ(gAssociations[0].factory, factoryOfSwapChain()) << "the factory that made the swap chain";
        EXPECT_EQ(gAssociations[0].window, app_.hwnd);
        EXPECT_EQ(gAssociations[0].flags,
                  static_cast<UINT>(DXGI_MWA_NO_WINDOW_CHANGES | DXGI_MWA_NO_ALT_ENTER));
        EXPECT_TRUE(gFullscreenSwitches.empty());

        IDXGISwapChain* made = gSwapChain.get();
        destroyD3DDevice(scriptedCalls());
        ASSERT_EQ(gFullscreenSwitches.size(), 1u);
        EXPECT_EQ(gFullscreenSwitches[0].swapChain, made);
        EXPECT_FALSE(gFullscreenSwitches[0].fullscreen);
        EXPECT_EQ(gFullscreenSwitches[0].target, nullptr);
        EXPECT_TRUE(gFullscreenSwitches[0].stillHeld) << "switched before it was released";
        EXPECT_FALSE(gSwapChain);
    }
}

// Alt+Enter on the window, as DXGI watches for it: the swap chain stays
// windowed and the window keeps its size.
TEST_F(MainWindow, AltEnterLeavesTheWindowWindowed) {
    ShowWindow(app_.hwnd, SW_SHOW);
    SetForegroundWindow(app_.hwnd);
    RECT before{};
    GetWindowRect(app_.hwnd, &before);
    const LPARAM altDown = 1 | (1 << 29);
    // Posted, as keys arrive: DXGI looks at the messages the thread takes from its queue.
    PostMessageW(app_.hwnd, WM_SYSKEYDOWN, VK_RETURN, altDown);
    PostMessageW(app_.hwnd, WM_SYSKEYUP, VK_RETURN, altDown | (1 << 30) | (1u << 31));
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    BOOL fullscreen = TRUE;
    ASSERT_EQ(gSwapChain->GetFullscreenState(&fullscreen, nullptr), S_OK);
    EXPECT_FALSE(fullscreen);
    RECT after{};
    GetWindowRect(app_.hwnd, &after);
    EXPECT_EQ(after.right - after.left, before.right - before.left);
    EXPECT_EQ(after.bottom - after.top, before.bottom - before.top);
}

// The user interface of the window: Dear ImGui with its window and renderer
// parts, for as long as the object lives.
class UserInterface {
public:
    explicit UserInterface(HWND window) {
        ImGui::CreateContext();
        ImGui_ImplWin32_Init(window);
        ImGui_ImplDX11_Init(gD3DDevice.get(), gD3DContext.get());
    }
    ~UserInterface() {
        ImGui_ImplDX11_Shutdown();
        ImGui_ImplWin32_Shutdown();
        ImGui::DestroyContext();
    }
    UserInterface(const UserInterface&) = delete;
    UserInterface& operator=(const UserInterface&) = delete;
};

const float kClear[4] = {0.1f, 0.1f, 0.1f, 1.0f};

// The view bound as the render target, or null.
ID3D11RenderTargetView* boundView() {
    common::ComRef<ID3D11RenderTargetView> bound;
    gD3DContext->OMGetRenderTargets(1, bound.put(), nullptr);
    return bound.get();
}

TEST_F(MainWindow, AMissingRenderTargetIsMadeAgainByTheNextFrame) {
    UserInterface ui(app_.hwnd);
    FrameRenderer frames(app_);
    frames.render(kClear); // with a view: bound
    EXPECT_EQ(boundView(), gRenderTargetView.get());

    ID3D11RenderTargetView* none[] = {nullptr};
    gD3DContext->OMSetRenderTargets(1, none, nullptr);
    destroyRenderTarget(); // as after a failed size change
    frames.render(kClear);
    ASSERT_TRUE(gRenderTargetView);
    EXPECT_EQ(boundView(), gRenderTargetView.get());
}

// The device calls of the frames under test: device creation as scriptedCreate
// answers it, and a present that reports what `presentAnswers` holds (the
// system's present once they are used up). Each present first reads the back
// buffer: how much of it the frame drew over the clear colour.
struct ScriptedGraphics {
    std::vector<HRESULT> presentAnswers;
    // The answer once those are used up; the system's present when empty.
    std::optional<HRESULT> thereafter;
    int presents = 0;
    double drawnShare = 0.0;
};
ScriptedGraphics gGraphics;

double shareDrawnOverClear(IDXGISwapChain& swapChain) {
    common::ComRef<ID3D11Texture2D> backBuffer;
    common::ComRef<ID3D11Device> device;
    if (FAILED(swapChain.GetBuffer(0, __uuidof(ID3D11Texture2D), backBuffer.putVoid())) ||
        FAILED(swapChain.GetDevice(__uuidof(ID3D11Device), device.putVoid()))) {
        return 0.0;
    }
    D3D11_TEXTURE2D_DESC desc{};
    backBuffer->GetDesc(&desc);
    desc.Usage = D3D11_USAGE_STAGING;
    desc.BindFlags = 0;
    desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    desc.MiscFlags = 0;
    common::ComRef<ID3D11Texture2D> copy;
    common::ComRef<ID3D11DeviceContext> context;
    device->GetImmediateContext(context.put());
    if (FAILED(device->CreateTexture2D(&desc, nullptr, copy.put()))) {
        return 0.0;
    }
    context->CopyResource(copy.get(), backBuffer.get());
    D3D11_MAPPED_SUBRESOURCE mapped{};
    if (FAILED(context->Map(copy.get(), 0, D3D11_MAP_READ, 0, &mapped))) {
        return 0.0;
    }
    const auto clear = static_cast<int>(kClear[0] * 255.0f + 0.5f);
    std::size_t drawn = 0;
    for (UINT y = 0; y < desc.Height; ++y) {
        const auto* row = static_cast<const unsigned char*>(mapped.pData) + y * mapped.RowPitch;
        for (UINT x = 0; x < desc.Width; ++x) {
            drawn += std::abs(row[x * 4] - clear) > 2 ? 1 : 0;
        }
    }
    context->Unmap(copy.get(), 0);
    return static_cast<double>(drawn) / (static_cast<double>(desc.Width) * desc.Height);
}

HRESULT scriptedPresent(IDXGISwapChain& swapChain, UINT syncInterval, UINT flags) {
    gGraphics.drawnShare = shareDrawnOverClear(swapChain);
    const auto index = static_cast<std::size_t>(gGraphics.presents++);
    if (index < gGraphics.presentAnswers.size()) {
        return gGraphics.presentAnswers[index];
    }
    if (gGraphics.thereafter) {
        return *gGraphics.thereafter;
    }
    return swapChain.Present(syncInterval, flags);
}

// The renderer's calls: device creation, association and full-screen
// switches as recorded above, and the scripted present.
GraphicsCalls rendererCalls() {
    GraphicsCalls calls = scriptedCalls();
    calls.present = scriptedPresent;
    return calls;
}

TEST_F(MainWindow, ADeviceThatPresentReportsLostIsMadeAgainAndTheNextFramesAreDrawn) {
    const struct {
        const char* name;
        HRESULT present;
        bool lost;
    } cases[] = {
        {"removed", DXGI_ERROR_DEVICE_REMOVED, true},
        {"reset", DXGI_ERROR_DEVICE_RESET, true},
        {"occluded (not lost)", DXGI_STATUS_OCCLUDED, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UserInterface ui(app_.hwnd);
        gGraphics = ScriptedGraphics{{c.present}};
        resetScript();
        LogCapture log(common::LogLevel::Info);
        FrameRenderer frames(app_, rendererCalls());
        IDXGISwapChain* first = gSwapChain.get();

        frames.render(kClear);
        EXPECT_EQ(gGraphics.presents, 1);
        EXPECT_GT(gGraphics.drawnShare, 0.5) << "the first frame was drawn";
        EXPECT_EQ(static_cast<bool>(gD3DDevice), !c.lost) << "a lost device is released at once";
        const std::vector<std::string> warnings = log.messages(common::LogLevel::Warn);
        ASSERT_EQ(warnings.size(), c.lost ? 1u : 0u);
        if (c.lost) {
            const std::string expected =
                "Direct3D device lost: Present hr=" + hex(c.present) + ", reason hr=0x";
            EXPECT_EQ(warnings[0].rfind(expected, 0), 0u) << warnings[0];
            ASSERT_EQ(gFullscreenSwitches.size(), 1u);
            EXPECT_EQ(gFullscreenSwitches[0].swapChain, first);
            EXPECT_FALSE(gFullscreenSwitches[0].fullscreen);
            EXPECT_TRUE(gFullscreenSwitches[0].stillHeld) << "windowed before it was released";
        }

        for (int frame = 2; frame <= 4; ++frame) {
            SCOPED_TRACE(frame);
            gGraphics.drawnShare = 0.0;
            frames.render(kClear);
            EXPECT_EQ(gGraphics.presents, frame);
            EXPECT_GT(gGraphics.drawnShare, 0.5) << "drawn on the " << (c.lost ? "new" : "same") << " device";
            ASSERT_TRUE(gD3DDevice && gRenderTargetView);
            EXPECT_EQ(boundView(), gRenderTargetView.get());
        }
        EXPECT_EQ(gAskedDrivers, c.lost ? std::vector<D3D_DRIVER_TYPE>{D3D_DRIVER_TYPE_HARDWARE}
                                        : std::vector<D3D_DRIVER_TYPE>{});
        // The new swap chain is associated with the window like the first.
        ASSERT_EQ(gAssociations.size(), c.lost ? 1u : 0u);
        if (c.lost) {
            EXPECT_EQ(gAssociations[0].factory, factoryOfSwapChain());
            EXPECT_EQ(gAssociations[0].window, app_.hwnd);
            EXPECT_EQ(gAssociations[0].flags, kWindowAssociationFlags);
        }
        EXPECT_EQ(log.messages(common::LogLevel::Warn).size(), c.lost ? 1u : 0u);
        EXPECT_EQ(log.count("Direct3D device recreated"), c.lost ? 1u : 0u);
        EXPECT_TRUE(log.messages(common::LogLevel::Error).empty());
    }
}

TEST_F(MainWindow, ADeviceThatCannotBeMadeAgainIsTriedAfterGrowingPausesAndThatIsLoggedOnce) {
    UserInterface ui(app_.hwnd);
    auto now = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
    app_.factories.steadyClock = [&now] { return now; };
    gGraphics = ScriptedGraphics{{DXGI_ERROR_DEVICE_REMOVED}};
    resetScript();
    gHardwareAnswer = DXGI_ERROR_DEVICE_REMOVED; // the adapter is still gone
    gSoftwareAnswer = E_OUTOFMEMORY;
    LogCapture log(common::LogLevel::Info);
    FrameRenderer frames(app_, rendererCalls());

    frames.render(kClear); // lost
    frames.render(kClear); // made again at once: both paths fail
    EXPECT_EQ(gAskedDrivers, (std::vector<D3D_DRIVER_TYPE>{D3D_DRIVER_TYPE_HARDWARE, D3D_DRIVER_TYPE_WARP}));
    EXPECT_EQ(log.messages(common::LogLevel::Error),
              std::vector<std::string>{"Recreating the Direct3D device failed (hardware hr=0x887a0005, "
                                       "software rasteriser hr=0x8007000e); trying again after pauses "
                                       "growing from 1 s to 30 s"});

    // Within the second: no attempt, nothing drawn or presented.
    for (int i = 0; i < 19; ++i) {
        now += std::chrono::milliseconds(50);
        frames.render(kClear);
    }
    EXPECT_EQ(gAskedDrivers.size(), 2u);
    EXPECT_EQ(gGraphics.presents, 1);
    EXPECT_FALSE(gD3DDevice || gSwapChain || gRenderTargetView);

    // A second later: tried again, without another line; then two seconds later.
    now += std::chrono::milliseconds(50);
    frames.render(kClear);
    EXPECT_EQ(gAskedDrivers.size(), 4u);
    now += std::chrono::milliseconds(1950);
    frames.render(kClear);
    EXPECT_EQ(gAskedDrivers.size(), 4u);
    now += std::chrono::milliseconds(50);
    frames.render(kClear);
    EXPECT_EQ(gAskedDrivers.size(), 6u);
    EXPECT_EQ(log.messages(common::LogLevel::Error).size(), 1u);

    // The software rasteriser works again: it stands in, four seconds later.
    gSoftwareAnswer = S_OK;
    gAskedDrivers.clear();
    now += std::chrono::seconds(4);
    frames.render(kClear);
    EXPECT_EQ(gAskedDrivers, (std::vector<D3D_DRIVER_TYPE>{D3D_DRIVER_TYPE_HARDWARE, D3D_DRIVER_TYPE_WARP}));
    EXPECT_EQ(gGraphics.presents, 2);
    EXPECT_GT(gGraphics.drawnShare, 0.5);
    EXPECT_EQ(log.count("Direct3D device recreated"), 1u);
    EXPECT_EQ(log.messages(common::LogLevel::Warn).size(), 1u);
    EXPECT_EQ(log.messages(common::LogLevel::Error).size(), 1u);
}

// A graphics processor that keeps timing out: every device made again is
// reported lost by its first present. Attempts come at most once a second,
// the pause doubling to half a minute; the log has one WARN for the whole
// episode and one INFO once a frame is presented again.
TEST_F(MainWindow, ADeviceLostAgainRightAfterEachRecreationIsMadeAgainAfterDoublingPauses) {
    UserInterface ui(app_.hwnd);
    auto now = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
    app_.factories.steadyClock = [&now] { return now; };
    gGraphics = ScriptedGraphics{{}, DXGI_ERROR_DEVICE_REMOVED};
    resetScript();
    LogCapture log(common::LogLevel::Info);
    FrameRenderer frames(app_, rendererCalls());

    // 80 s of frames, 60 a second.
    const auto frame = std::chrono::microseconds(16667);
    const auto start = now;
    std::vector<std::chrono::steady_clock::duration> attempts;
    while (now - start < std::chrono::seconds(80)) {
        const std::size_t asked = gAskedDrivers.size();
        frames.render(kClear);
        if (gAskedDrivers.size() != asked) {
            attempts.push_back(now - start);
        }
        now += frame;
    }
    // Made again on the frame after the loss, then after 1, 2, 4, 8, 16 and 30 s.
    using std::chrono::seconds;
    const std::vector<seconds> pauses = {seconds(1), seconds(2),  seconds(4),
                                         seconds(8), seconds(16), seconds(30)};
    ASSERT_EQ(attempts.size(), pauses.size() + 1) << "attempts in 80 s";
    EXPECT_LE(attempts[0], frame) << "the first attempt comes at once";
    for (std::size_t i = 0; i < pauses.size(); ++i) {
        SCOPED_TRACE(i);
        const auto pause = attempts[i + 1] - attempts[i];
        EXPECT_GE(pause, pauses[i]);
        EXPECT_LT(pause, pauses[i] + frame);
    }
    EXPECT_EQ(gGraphics.presents, static_cast<int>(attempts.size()) + 1) << "one present per device";
    EXPECT_EQ(gAssociations.size(), attempts.size()) << "every new swap chain associated";
    EXPECT_EQ(gFullscreenSwitches.size(), attempts.size() + 1) << "every lost swap chain windowed first";
    EXPECT_EQ(log.messages(common::LogLevel::Warn).size(), 1u) << "one WARN for the episode";
    EXPECT_EQ(log.count("Direct3D device recreated"), 0u) << "no frame was drawn again";
    EXPECT_TRUE(log.messages(common::LogLevel::Error).empty()) << "every re-creation succeeded";

    // The device lasts again: the next attempt draws, and one INFO says so.
    gGraphics.thereafter.reset();
    now += std::chrono::seconds(30);
    frames.render(kClear);
    EXPECT_GT(gGraphics.drawnShare, 0.5);
    now += std::chrono::seconds(30);
    frames.render(kClear);
    EXPECT_EQ(log.count("Direct3D device recreated"), 1u);
    EXPECT_EQ(log.messages(common::LogLevel::Warn).size(), 1u);

    // After half a minute of frames a new loss is a new episode, and the
    // device is made again at once.
    gGraphics.presentAnswers.resize(static_cast<std::size_t>(gGraphics.presents) + 1,
                                    DXGI_ERROR_DEVICE_RESET);
    const std::size_t asked = gAskedDrivers.size();
    frames.render(kClear); // lost
    now += frame;
    frames.render(kClear); // made again
    EXPECT_EQ(gAskedDrivers.size(), asked + 1);
    EXPECT_GT(gGraphics.drawnShare, 0.5);
    EXPECT_EQ(log.messages(common::LogLevel::Warn).size(), 2u);
    EXPECT_EQ(log.count("Direct3D device recreated"), 2u);
}

// The start-up's device while the graphics processor is busy (a driver being
// updated or reset): the software rasteriser draws the window. When it fails
// too, one ERROR names both answers and the program ends (exit code 1).
TEST_F(MainWindow, AStartWhileTheHardwarePathFailsDrawsWithTheSoftwareRasteriser) {
    const struct {
        const char* name;
        HRESULT hardware;
        HRESULT software;
        bool runs;
    } cases[] = {
        {"adapter removed", DXGI_ERROR_DEVICE_REMOVED, S_OK, true},
        {"driver failure", E_FAIL, S_OK, true},
        {"both fail", DXGI_ERROR_DEVICE_REMOVED, E_FAIL, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startOver(c.hardware, c.software);
        LogCapture log(common::LogLevel::Info);

        EXPECT_EQ(createStartupDevice(app_.hwnd, scriptedCalls()), c.runs);

        EXPECT_EQ(gAskedDrivers,
                  (std::vector<D3D_DRIVER_TYPE>{D3D_DRIVER_TYPE_HARDWARE, D3D_DRIVER_TYPE_WARP}));
        if (!c.runs) {
            EXPECT_EQ(log.messages(common::LogLevel::Error),
                      std::vector<std::string>{
                          "Creating the Direct3D device failed (hardware hr=" + hex(c.hardware) +
                          ", software rasteriser hr=" + hex(c.software) + "); exiting"});
            EXPECT_EQ(log.records().size(), 1u);
            EXPECT_FALSE(gD3DDevice || gD3DContext || gSwapChain || gRenderTargetView) << "all released";
            continue;
        }
        EXPECT_EQ(log.messages(common::LogLevel::Info),
                  std::vector<std::string>{"Drawing with the software rasteriser: the hardware Direct3D "
                                           "device failed (hr=" +
                                           hex(c.hardware) + ")"});
        EXPECT_TRUE(log.messages(common::LogLevel::Error).empty());
        // The window is drawn.
        UserInterface ui(app_.hwnd);
        gGraphics = ScriptedGraphics{};
        FrameRenderer frames(app_, rendererCalls());
        frames.render(kClear);
        EXPECT_EQ(gGraphics.presents, 1);
        EXPECT_GT(gGraphics.drawnShare, 0.5);
    }
}

TEST_F(MainWindow, MouseButtonsReachTheInterfaceOneChangeAFrameWhileKeysAndTheWheelDoNotWait) {
    UserInterface ui(app_.hwnd);
    ShowWindow(app_.hwnd, SW_SHOW);
    // A tap: press and release before the next frame, with a wheel turn and a key.
    const LPARAM at = MAKELPARAM(40, 50);
    SendMessageW(app_.hwnd, WM_LBUTTONDOWN, MK_LBUTTON, at);
    EXPECT_EQ(GetCapture(), app_.hwnd) << "the window holds the pointer while the button is down";
    SendMessageW(app_.hwnd, WM_LBUTTONUP, 0, at);
    EXPECT_EQ(GetCapture(), nullptr);
    SendMessageW(app_.hwnd, WM_MOUSEWHEEL, MAKEWPARAM(0, WHEEL_DELTA), at);
    SendMessageW(app_.hwnd, WM_KEYDOWN, VK_TAB, 0);

    const ImGuiIO& io = ImGui::GetIO();
    beginUserInterfaceFrame();
    EXPECT_TRUE(ImGui::IsMouseClicked(ImGuiMouseButton_Left));
    EXPECT_EQ(io.MousePos.x, 40.0f);
    EXPECT_EQ(io.MousePos.y, 50.0f);
    EXPECT_EQ(io.MouseWheel, 1.0f);
    EXPECT_TRUE(io.KeysDown[VK_TAB]);
    ImGui::EndFrame();

    beginUserInterfaceFrame();
    EXPECT_TRUE(ImGui::IsMouseReleased(ImGuiMouseButton_Left));
    EXPECT_EQ(io.MouseWheel, 0.0f);
    ImGui::EndFrame();
    EXPECT_FALSE(gMouseButtons.pending());
}

TEST(MainWindowDevice, DestroyingWhatWasNeverMadeIsSafe) {
    destroyD3DDevice();
    destroyRenderTarget();
    EXPECT_FALSE(gD3DDevice || gD3DContext || gSwapChain || gRenderTargetView);
}

} // namespace
} // namespace tessun::test
