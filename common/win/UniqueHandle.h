// Owner of a kernel object handle (a file, an event, a process).
#pragma once

#include <windows.h>

#include <utility>

namespace tessun::common {

// Closes the handle it holds when reset, replaced or destroyed. Holds nothing
// when given null or INVALID_HANDLE_VALUE, the two "no handle" values that
// the system's functions return on failure.
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE owned) noexcept : handle_(normalized(owned)) {}
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) {
            reset(std::exchange(other.handle_, nullptr));
        }
        return *this;
    }
    ~UniqueHandle() { reset(); }

    void reset(HANDLE owned = nullptr) noexcept {
        close();
        handle_ = normalized(owned);
    }
    // Closes the handle now; false when the system reports a failure of the
    // close (for a file, a write it could not complete). True when none is held.
    bool close() noexcept {
        HANDLE old = std::exchange(handle_, nullptr);
        return old == nullptr || CloseHandle(old) != FALSE;
    }
    HANDLE get() const noexcept { return handle_; }
    bool valid() const noexcept { return handle_ != nullptr; }
    explicit operator bool() const noexcept { return valid(); }

private:
    static HANDLE normalized(HANDLE handle) noexcept {
        return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
    }

    HANDLE handle_ = nullptr;
};

} // namespace tessun::common
