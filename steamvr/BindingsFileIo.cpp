// Win32 file operations of the bindings patcher.

#include "steamvr/BindingsPatcherInternal.h"

#include "common/SystemError.h"
#include "common/win/UniqueHandle.h"

#include <windows.h>

#include <algorithm>
#include <limits>
#include <system_error>

namespace tessun::steamvr::bindings_detail {
namespace {

namespace fs = std::filesystem;

// LOCALAPPDATA values of this many characters or more are refused.
constexpr DWORD kLocalAppDataBufferChars = 260;

std::string lastErrorText() {
    return common::systemErrorText(GetLastError());
}

bool writeAll(HANDLE file, const std::string& bytes) {
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        const std::size_t remaining = bytes.size() - offset;
        const DWORD chunk = remaining > std::numeric_limits<DWORD>::max() / 2
                                ? std::numeric_limits<DWORD>::max() / 2
                                : static_cast<DWORD>(remaining);
        DWORD written = 0;
        if (!WriteFile(file, bytes.data() + offset, chunk, &written, nullptr))
            return false;
        if (written == 0) {
            SetLastError(ERROR_WRITE_FAULT);
            return false;
        }
        offset += written;
    }
    return true;
}

// Renames `from` onto `to`; while another program holds one of them, tries
// again as kRenameRetryLimit and its pauses allow. True when renamed; otherwise
// the last attempt's error is the thread's last error.
bool renameWaitingForRelease(const fs::path& from, const fs::path& to, DWORD flags, const RenameWait& wait) {
    const auto deadline = wait.now() + kRenameRetryLimit;
    std::chrono::milliseconds pause = kRenameFirstPause;
    for (;;) {
        if (MoveFileExW(from.c_str(), to.c_str(), flags))
            return true;
        const DWORD error = GetLastError();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - wait.now());
        if (!mayPassOnceReleased(error, to) || left.count() <= 0) {
            SetLastError(error);
            return false;
        }
        wait.pause(std::min(pause, left));
        pause = std::min(pause * 2, kRenameLongestPause);
    }
}

} // namespace

RenameWait systemRenameWait() {
    return {[] { return std::chrono::steady_clock::now(); },
            [](std::chrono::milliseconds pause) { Sleep(static_cast<DWORD>(pause.count())); }};
}

bool mayPassOnceReleased(unsigned long error, const fs::path& target) {
    if (error == ERROR_SHARING_VIOLATION)
        return true;
    if (error != ERROR_ACCESS_DENIED)
        return false;
    const DWORD attributes = GetFileAttributesW(target.c_str());
    return attributes == INVALID_FILE_ATTRIBUTES ||
           (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) == 0;
}

std::optional<std::wstring> readLocalAppData() {
    wchar_t buffer[kLocalAppDataBufferChars];
    const DWORD length = GetEnvironmentVariableW(L"LOCALAPPDATA", buffer, kLocalAppDataBufferChars);
    if (length == 0 || length >= kLocalAppDataBufferChars)
        return std::nullopt;
    return std::wstring(buffer, length);
}

bool pathExists(const fs::path& path) noexcept {
    std::error_code error;
    return fs::exists(path, error) && !error;
}

fs::path withSuffix(const fs::path& path, const char* suffix) {
    fs::path result = path;
    result += suffix;
    return result;
}

bool readFileBytes(const fs::path& path, std::string& bytes, std::string& error) {
    common::UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        error = lastErrorText();
        return false;
    }
    bytes.clear();
    char chunk[64 * 1024];
    for (;;) {
        DWORD read = 0;
        if (!ReadFile(file.get(), chunk, sizeof chunk, &read, nullptr)) {
            error = lastErrorText();
            return false;
        }
        if (read == 0)
            break;
        bytes.append(chunk, read);
    }
    return true;
}

AtomicWriteResult writeThroughTempFile(const fs::path& target, const std::string& bytes, ReplaceMode mode,
                                       const RenameWait& wait) {
    const fs::path temp = withSuffix(target, kTempSuffix);
    AtomicWriteResult result;

    {
        // CREATE_ALWAYS truncates a temporary file left over by an interrupted run.
        common::UniqueHandle file(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                              FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file.valid()) {
            result.failedStep = AtomicWriteResult::Step::TempWrite;
            result.error = lastErrorText();
            // Nothing of ours was created; a directory or locked file in the way stays.
            return result;
        }
        // The data must be on disk before the rename makes it the target.
        if (!writeAll(file.get(), bytes) || !FlushFileBuffers(file.get()) || !file.close()) {
            result.failedStep = AtomicWriteResult::Step::TempWrite;
            result.error = lastErrorText();
        }
    }

    if (result.ok()) {
        DWORD flags = MOVEFILE_WRITE_THROUGH;
        if (mode == ReplaceMode::ReplaceExisting)
            flags |= MOVEFILE_REPLACE_EXISTING;
        if (!renameWaitingForRelease(temp, target, flags, wait)) {
            result.failedStep = AtomicWriteResult::Step::Rename;
            result.error = lastErrorText();
        }
    }

    if (!result.ok())
        DeleteFileW(temp.c_str()); // best effort; the error above is what counts
    return result;
}

bool removeFile(const fs::path& path, std::string& error) {
    if (DeleteFileW(path.c_str()))
        return true;
    error = lastErrorText();
    return false;
}

} // namespace tessun::steamvr::bindings_detail
