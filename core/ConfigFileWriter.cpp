#include "core/ConfigFileWriter.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include <windows.h>

#include "common/Log.h"
#include "common/TextEncoding.h"
#include "common/win/UniqueHandle.h"

namespace tessun::core {

namespace fs = std::filesystem;
using common::logError;
using common::logWarn;
using common::pathToUtf8;

namespace {

bool writeAll(HANDLE file, const std::string& text) {
    const char* data = text.data();
    std::size_t remaining = text.size();
    while (remaining > 0) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(remaining, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(file, data, chunk, &written, nullptr) || written == 0) {
            return false;
        }
        data += written;
        remaining -= written;
    }
    return true;
}

// Writes the temporary file completely and durably. Failures after the file
// was created remove it again.
bool writeTemporary(const fs::path& temporary, const std::string& text) {
    common::UniqueHandle file(CreateFileW(temporary.c_str(), GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        logError("Could not open temp config file: ", pathToUtf8(temporary));
        return false;
    }
    // A full disk can show only when the data reaches it: check the flush and
    // the close as well as the writes, before the target is touched.
    const bool written = writeAll(file.get(), text) && FlushFileBuffers(file.get()) != FALSE;
    const bool closed = file.close();
    if (!written || !closed) {
        logError("Write to temp config file failed");
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return false;
    }
    return true;
}

bool moveIntoPlace(const fs::path& temporary, const fs::path& target, DWORD& error) {
    if (MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return true;
    }
    error = GetLastError();
    return false;
}

} // namespace

namespace detail {

bool replaceFileWithSystem(const fs::path& replaced, const fs::path& replacement, unsigned long& error) {
    if (ReplaceFileW(replaced.c_str(), replacement.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                     nullptr)) {
        return true;
    }
    error = GetLastError();
    return false;
}

bool writeFileAtomically(const fs::path& target, const std::string& text, ReplaceFileFunction replaceFile) {
    // ReplaceFileW needs absolute paths (relative ones fail under some systems).
    std::error_code ec;
    fs::path absoluteTarget = fs::absolute(target, ec);
    if (ec) {
        absoluteTarget = target;
    }
    const fs::path directory = absoluteTarget.parent_path();

    fs::create_directories(directory, ec);
    if (ec) {
        logError("Could not create config directory: ", ec.message());
        return false;
    }

    const fs::path temporary = directory / (absoluteTarget.filename().native() + L".tmp");
    if (!writeTemporary(temporary, text)) {
        return false;
    }

    const bool targetExists = fs::exists(absoluteTarget, ec) && !ec;
    if (!targetExists) {
        DWORD error = 0;
        if (!moveIntoPlace(temporary, absoluteTarget, error)) {
            logError("MoveFileExW failed on first save (GetLastError=", error, ")");
            std::error_code ignored;
            fs::remove(temporary, ignored);
            return false;
        }
        return true;
    }

    unsigned long replaceError = 0;
    if (replaceFile(absoluteTarget, temporary, replaceError)) {
        return true;
    }
    if (replaceError != ERROR_UNABLE_TO_MOVE_REPLACEMENT &&
        replaceError != ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
        // The old file is still in place: drop the new one.
        logError("ReplaceFileW failed (GetLastError=", replaceError, ")");
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return false;
    }

    // The system has already moved the old file away (or deleted it); the
    // temporary file now holds the only copy under a known name, so move it
    // into place instead of removing it.
    logWarn("ReplaceFileW failed (GetLastError=", replaceError, "); moving the new file into place");
    DWORD moveError = 0;
    if (!moveIntoPlace(temporary, absoluteTarget, moveError)) {
        logError("MoveFileExW failed (GetLastError=", moveError, "); the new config remains at ",
                 pathToUtf8(temporary));
        return false;
    }
    return true;
}

} // namespace detail

bool writeFileAtomically(const fs::path& target, const std::string& text) {
    try {
        return detail::writeFileAtomically(target, text, &detail::replaceFileWithSystem);
    } catch (const std::exception& e) {
        logError("Could not write config file: ", e.what());
        return false;
    }
}

} // namespace tessun::core
