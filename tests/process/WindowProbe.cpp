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
    if (!ClientToScreen(window, &point) || !SetCursorPos(point.x, point.y)) {
        return false;
    }
    INPUT move{};
    move.type = INPUT_MOUSE;
    move.mi.dwFlags = MOUSEEVENTF_MOVE;
    INPUT down = move;
    down.mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
    INPUT up = move;
    up.mi.dwFlags = MOUSEEVENTF_LEFTUP;
    if (SendInput(1, &move, sizeof(INPUT)) != 1) {
        return false;
    }
    std::this_thread::sleep_for(hold);
    if (SendInput(1, &down, sizeof(INPUT)) != 1) {
        return false;
    }
    std::this_thread::sleep_for(hold);
    return SendInput(1, &up, sizeof(INPUT)) == 1;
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
