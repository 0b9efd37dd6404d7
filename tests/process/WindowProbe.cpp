#include "tests/process/WindowProbe.h"

#include <shellapi.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "common/win/UniqueHandle.h"

namespace tessun::test::probe {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::wstring widen(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

std::filesystem::path scratchFile(const std::filesystem::path& beside, const wchar_t* suffix) {
    std::filesystem::path file = beside;
    file += suffix;
    return file;
}

// Sends one pointer event at a screen point: a move there, with the button
// change `button` (0 for none). SendInput takes absolute positions in 0 to
// 65535 over the primary screen.
bool sendPointer(POINT screen, DWORD button) {
    const int width = GetSystemMetrics(SM_CXSCREEN);
    const int height = GetSystemMetrics(SM_CYSCREEN);
    if (width <= 1 || height <= 1) {
        return false;
    }
    INPUT input{};
    input.type = INPUT_MOUSE;
    input.mi.dx = static_cast<LONG>((screen.x * 65535LL + (width - 1) / 2) / (width - 1));
    input.mi.dy = static_cast<LONG>((screen.y * 65535LL + (height - 1) / 2) / (height - 1));
    input.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | button;
    return SendInput(1, &input, sizeof(INPUT)) == 1;
}

// True once the window's thread has taken its messages again (a sent message
// is answered only there), or false when it does not within a few seconds.
bool answers(HWND window) {
    DWORD_PTR result = 0;
    return SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_NORMAL, 10000, &result) != 0;
}

// A popup menu (the tray icon's) is shown in front without being activated;
// activating it would take the activation from the window that tracks the
// menu, and the menu closes then.
bool isMenu(HWND window) {
    wchar_t className[16] = {};
    GetClassNameW(window, className, 16);
    return std::wstring(className) == L"#32768";
}

// The window comes to the front (a menu is in front already), so that no other
// window takes a click.
void bringToFront(HWND window) {
    const HWND topLevel = GetAncestor(window, GA_ROOT);
    if (!isMenu(topLevel) && GetForegroundWindow() != topLevel) {
        // Under Wine without a window manager this raises the window as well.
        SetForegroundWindow(topLevel);
    }
}

} // namespace

HWND findMainWindow(milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (HWND window = FindWindowW(kMainWindowClass, nullptr)) {
            return window;
        }
        if (Clock::now() >= deadline) {
            return nullptr;
        }
        std::this_thread::sleep_for(milliseconds(20));
    }
}

bool isVisible(HWND window) {
    return IsWindowVisible(window) != FALSE;
}

bool waitVisible(HWND window, bool visible, milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (isVisible(window) == visible) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(milliseconds(20));
    }
}

std::vector<double> answerWaits(HWND window, int count, std::chrono::milliseconds interval,
                                std::chrono::milliseconds giveUp) {
    using Clock = std::chrono::steady_clock;
    std::vector<double> waits;
    for (int i = 0; i < count; ++i) {
        const auto sent = Clock::now();
        DWORD_PTR result = 0;
        SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_NORMAL, static_cast<UINT>(giveUp.count()), &result);
        waits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        std::this_thread::sleep_for(interval);
    }
    return waits;
}

bool post(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return PostMessageW(window, message, wParam, lParam) != FALSE;
}

std::optional<ScreenRect> clientRectOnScreen(HWND window) {
    RECT client{};
    if (!GetClientRect(window, &client)) {
        return std::nullopt;
    }
    POINT origin{0, 0};
    if (!ClientToScreen(window, &origin)) {
        return std::nullopt;
    }
    return ScreenRect{origin.x, origin.y, client.right - client.left, client.bottom - client.top};
}

bool click(HWND window, int x, int y, milliseconds hold) {
    POINT point{x, y};
    if (!ClientToScreen(window, &point)) {
        return false;
    }
    bringToFront(window);
    for (const DWORD button : {DWORD{0}, DWORD{MOUSEEVENTF_LEFTDOWN}, DWORD{MOUSEEVENTF_LEFTUP}}) {
        if (!sendPointer(point, button)) {
            return false;
        }
        // A menu closes on the release that chooses an item; its window can be
        // gone before or while it is asked whether it took the click.
        if (!answers(window) && !(button == MOUSEEVENTF_LEFTUP && IsWindow(window) == FALSE)) {
            return false;
        }
        std::this_thread::sleep_for(hold);
    }
    return true;
}

bool tap(HWND window, int x, int y) {
    POINT point{x, y};
    if (!ClientToScreen(window, &point)) {
        return false;
    }
    bringToFront(window);
    if (!sendPointer(point, 0) || !answers(window)) {
        return false;
    }
    const common::UniqueHandle thread(
        OpenThread(THREAD_SUSPEND_RESUME, FALSE, GetWindowThreadProcessId(window, nullptr)));
    if (!thread || SuspendThread(thread.get()) == static_cast<DWORD>(-1)) {
        return false;
    }
    const bool sent = sendPointer(point, MOUSEEVENTF_LEFTDOWN) && sendPointer(point, MOUSEEVENTF_LEFTUP);
    ResumeThread(thread.get());
    return sent && answers(window);
}

int runHostCommand(const std::string& shellCommand, milliseconds timeout) {
    // Wine starts a host program without giving back a handle to wait on, so
    // the shell reports the command's status through a file that appears in one step.
    static std::atomic<unsigned> serial{0};
    wchar_t tempDir[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, tempDir);
    const std::filesystem::path status =
        std::filesystem::path(tempDir) / (L"tessun-probe-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                          std::to_wstring(serial++) + L".status");
    const std::string statusUnix = unixPath(status);
    std::string script = shellCommand + "; echo $? > '" + statusUnix + ".tmp' && mv '" + statusUnix +
                         ".tmp' '" + statusUnix + "'";
    std::string escaped;
    for (char c : script) {
        if (c == '"') {
            escaped += '\\';
        }
        escaped += c;
    }
    std::wstring line = L"/bin/sh -c \"" + widen(escaped) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &info)) {
        return -1;
    }
    if (info.hThread != nullptr) {
        CloseHandle(info.hThread);
    }
    if (info.hProcess != nullptr) {
        CloseHandle(info.hProcess);
    }
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        std::ifstream in(status);
        int code = -1;
        if (in >> code) {
            in.close();
            std::error_code ec;
            std::filesystem::remove(status, ec);
            return code;
        }
        std::this_thread::sleep_for(milliseconds(20));
    }
    return -1;
}

std::string unixPath(const std::filesystem::path& path) {
    using ToUnix = char*(__cdecl*)(const wchar_t*);
    static const auto toUnix = reinterpret_cast<ToUnix>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    const std::wstring& wide = path.native();
    if (toUnix != nullptr && !(wide.size() > 0 && wide[0] == L'/')) {
        if (char* converted = toUnix(wide.c_str())) {
            std::string result(converted);
            HeapFree(GetProcessHeap(), 0, converted);
            return result;
        }
    }
    std::string narrow;
    for (wchar_t c : wide) {
        narrow.push_back(c == L'\\' ? '/' : static_cast<char>(c));
    }
    return narrow;
}

bool screenshot(HWND window, const std::filesystem::path& png, std::string* error) {
    const auto fail = [error](const std::string& why) {
        if (error != nullptr) {
            *error = why;
        }
        return false;
    };
    const std::optional<ScreenRect> rect = clientRectOnScreen(window);
    if (!rect || rect->width <= 0 || rect->height <= 0) {
        return fail("the window has no client area");
    }
    std::error_code ec;
    std::filesystem::create_directories(png.parent_path(), ec);
    std::ostringstream crop;
    crop << rect->width << "x" << rect->height << "+" << rect->x << "+" << rect->y;
    const std::string command =
        "import -window root -crop " + crop.str() + " +repage '" + unixPath(png) + "'";
    const int code = runHostCommand(command);
    if (code != 0) {
        return fail("import exited with " + std::to_string(code));
    }
    return true;
}

unsigned Image::pixel(int x, int y) const {
    const std::size_t at = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + x) * 3;
    return (static_cast<unsigned char>(rgb[at]) << 16) | (static_cast<unsigned char>(rgb[at + 1]) << 8) |
           static_cast<unsigned char>(rgb[at + 2]);
}

std::size_t Image::colourCount() const {
    std::set<unsigned> colours;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            colours.insert(pixel(x, y));
        }
    }
    return colours.size();
}

std::optional<Image> loadImage(const std::filesystem::path& file) {
    const std::filesystem::path ppm = scratchFile(file, L".ppm");
    const std::string command = "convert '" + unixPath(file) + "' -depth 8 'ppm:" + unixPath(ppm) + "'";
    if (runHostCommand(command) != 0) {
        return std::nullopt;
    }
    std::ifstream in(ppm, std::ios::binary);
    std::string magic;
    int maxValue = 0;
    Image image;
    in >> magic >> image.width >> image.height >> maxValue;
    in.get();
    if (!in || magic != "P6" || maxValue != 255 || image.width <= 0 || image.height <= 0) {
        return std::nullopt;
    }
    image.rgb.resize(static_cast<std::size_t>(image.width) * image.height * 3);
    in.read(image.rgb.data(), static_cast<std::streamsize>(image.rgb.size()));
    const bool complete = static_cast<bool>(in);
    in.close();
    std::error_code ec;
    std::filesystem::remove(ppm, ec);
    if (!complete) {
        return std::nullopt;
    }
    return image;
}

bool trayIconExists(HWND window, UINT id) {
    NOTIFYICONDATAW record{};
    record.cbSize = sizeof(record);
    record.hWnd = window;
    record.uID = id;
    record.uFlags = 0;
    return Shell_NotifyIconW(NIM_MODIFY, &record) != FALSE;
}

bool deleteTrayIcon(HWND window, UINT id) {
    NOTIFYICONDATAW record{};
    record.cbSize = sizeof(record);
    record.hWnd = window;
    record.uID = id;
    return Shell_NotifyIconW(NIM_DELETE, &record) != FALSE;
}

UINT taskbarCreatedMessage() {
    return RegisterWindowMessageW(L"TaskbarCreated");
}

} // namespace tessun::test::probe
