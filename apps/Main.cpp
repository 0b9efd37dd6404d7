// Tessun.exe: the process entry. Wires the log file, reads the command line,
// then runs one of the one-shot modes or the tray application.
#include <windows.h>

#include <shellapi.h>
#include <shlobj.h>

#include <imgui.h>
#include <imgui_impl_dx11.h>
#include <imgui_impl_win32.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "apps/BindingsMode.h"
#include "apps/CommandLine.h"
#include "apps/MainLoop.h"
#include "apps/ManifestMode.h"
#include "apps/SingleInstance.h"
#include "apps/SystemFonts.h"
#include "apps/TessunApp.h"
#include "apps/Tray.h"
#include "apps/Window.h"
#include "common/Logger.h"
#include "common/TextEncoding.h"

// The one application object of the process.
tessun::apps::TessunApp gApp;

namespace {

namespace fs = std::filesystem;
using namespace tessun;

// %APPDATA%\Tessun\tessun.log, or .tessun\tessun.log under the working folder
// when the application-data folder cannot be obtained.
fs::path logFilePath() {
    wchar_t appdata[MAX_PATH] = {};
    if (SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, 0, appdata) >= 0) {
        return fs::path(appdata) / L"Tessun" / L"tessun.log";
    }
    std::error_code ec;
    const fs::path current = fs::current_path(ec);
    return (ec ? fs::path() : current) / L".tessun" / L"tessun.log";
}

void wireLogger() {
    const fs::path logPath = logFilePath();
    std::vector<std::shared_ptr<common::ILogSink>> sinks;
    sinks.push_back(common::createStdoutLogSink());
    sinks.push_back(common::createFileLogSink(logPath));
    common::setLogger(common::createMultiSinkLogger(std::move(sinks)));
    common::logInfo("Tessun client logger wired (file: ", common::pathToUtf8(logPath), ")");
}

apps::CommandLineFlags readCommandLine() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    const apps::CommandLineFlags flags = apps::parseCommandLine(argc, argv);
    if (argv != nullptr) {
        LocalFree(argv);
    }
    return flags;
}

void shutdownUserInterface() {
    ImGui_ImplDX11_Shutdown();
    ImGui_ImplWin32_Shutdown();
    ImGui::DestroyContext();
}

} // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int showCommand) {
    wireLogger();
    const apps::CommandLineFlags flags = readCommandLine();

    if (flags.registerVrManifest || flags.unregisterVrManifest) {
        return apps::runManifestMode(flags);
    }
    if (flags.patchBindings || flags.unpatchBindings) {
        return apps::runBindingsMode(flags);
    }

    apps::InstanceResult instanceClaim = apps::claimSingleInstance(flags.minimized);
    if (instanceClaim.claim == apps::InstanceClaim::OtherRunning) {
        return 0;
    }
    if (instanceClaim.claim == apps::InstanceClaim::Failed) {
        return 1;
    }
    common::UniqueHandle mutex = std::move(instanceClaim.mutex);

    apps::registerTaskbarCreatedMessage();
    apps::registerMainWindowClass(instance);
    gApp.hwnd = apps::createMainWindow(instance, &gApp);
    if (gApp.hwnd == nullptr) {
        common::logError("CreateWindowW failed: ", GetLastError());
        apps::unregisterMainWindowClass(instance);
        return 1;
    }
    if (!apps::createStartupDevice(gApp.hwnd)) {
        DestroyWindow(gApp.hwnd);
        apps::unregisterMainWindowClass(instance);
        return 1;
    }

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    // No settings file: the window has a fixed size and layout, and the
    // program writes nothing in the folder it was started from.
    ImGui::GetIO().IniFilename = nullptr;
    ImGui::StyleColorsDark();
    apps::buildSystemInterfaceFonts(*ImGui::GetIO().Fonts);
    ImGui_ImplWin32_Init(gApp.hwnd);
    ImGui_ImplDX11_Init(apps::gD3DDevice.get(), apps::gD3DContext.get());

    if (!gApp.initialize()) {
        common::logError("TessunApp::initialize failed; exiting");
        shutdownUserInterface();
        apps::destroyD3DDevice();
        DestroyWindow(gApp.hwnd);
        apps::unregisterMainWindowClass(instance);
        return 1;
    }

    apps::addTrayIcon(gApp.trayIcon, gApp.hwnd);
    gApp.startStartupTasks();

    if (flags.minimized) {
        gApp.hidden = true;
    } else {
        ShowWindow(gApp.hwnd, showCommand);
        UpdateWindow(gApp.hwnd);
    }

    if (flags.minimized && gApp.configManager) {
        apps::ProductionShellNotifySeam shellAdapter(&gApp.trayIcon);
        apps::first_launch_balloon(shellAdapter, gApp.configManager.get(), flags.minimized,
                                   gApp.driverClient ? &gApp.firstLaunchWrite : nullptr);
    }

    const float clearColor[4] = {0.1f, 0.1f, 0.1f, 1.0f};
    apps::runMainLoop(gApp, clearColor);

    gApp.shutdown();
    shutdownUserInterface();
    apps::destroyD3DDevice();
    DestroyWindow(gApp.hwnd);
    apps::unregisterMainWindowClass(instance);
    return 0;
}
