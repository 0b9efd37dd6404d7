// Owners of COM interfaces, COM task memory, PROPVARIANTs and kernel handles.
#pragma once

#include <windows.h>

#include <objbase.h>
#include <propidl.h>

#include <utility>

namespace tessun::audio {

// Holds one reference to a COM interface and releases it when reset,
// replaced or destroyed.
template <typename T>
class ComRef {
public:
    ComRef() = default;
    // Takes over a reference that the caller owns (no AddRef).
    explicit ComRef(T* owned) noexcept : ptr(owned) {}
    ComRef(const ComRef& other) noexcept : ptr(other.ptr) {
        if (ptr) {
            ptr->AddRef();
        }
    }
    ComRef(ComRef&& other) noexcept : ptr(std::exchange(other.ptr, nullptr)) {}
    ComRef& operator=(ComRef other) noexcept {
        std::swap(ptr, other.ptr);
        return *this;
    }
    ~ComRef() { reset(); }

    void reset() noexcept {
        if (T* old = std::exchange(ptr, nullptr)) {
            old->Release();
        }
    }
    T* get() const noexcept { return ptr; }
    T* operator->() const noexcept { return ptr; }
    explicit operator bool() const noexcept { return ptr != nullptr; }

    // For an out parameter: releases the held reference first.
    T** put() noexcept {
        reset();
        return &ptr;
    }
    void** putVoid() noexcept { return reinterpret_cast<void**>(put()); }

private:
    T* ptr = nullptr;
};

// Memory that COM handed out (an endpoint id, a mix format), freed with CoTaskMemFree.
template <typename T>
class CoTaskMem {
public:
    CoTaskMem() = default;
    CoTaskMem(const CoTaskMem&) = delete;
    CoTaskMem& operator=(const CoTaskMem&) = delete;
    ~CoTaskMem() { CoTaskMemFree(ptr); }

    T* get() const noexcept { return ptr; }
    T* operator->() const noexcept { return ptr; }
    explicit operator bool() const noexcept { return ptr != nullptr; }
    T** put() noexcept {
        CoTaskMemFree(ptr);
        ptr = nullptr;
        return &ptr;
    }

private:
    T* ptr = nullptr;
};

// A PROPVARIANT that is cleared when it goes.
class PropVariant {
public:
    PropVariant() noexcept { PropVariantInit(&value); }
    PropVariant(const PropVariant&) = delete;
    PropVariant& operator=(const PropVariant&) = delete;
    ~PropVariant() { PropVariantClear(&value); }

    PROPVARIANT* get() noexcept { return &value; }
    const PROPVARIANT& operator*() const noexcept { return value; }

private:
    PROPVARIANT value;
};

// A kernel handle closed by its owner (null when none).
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE owned) noexcept : handle(owned) {}
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    UniqueHandle(UniqueHandle&& other) noexcept : handle(std::exchange(other.handle, nullptr)) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) {
            reset(std::exchange(other.handle, nullptr));
        }
        return *this;
    }
    ~UniqueHandle() { reset(); }

    void reset(HANDLE owned = nullptr) noexcept {
        if (handle) {
            CloseHandle(handle);
        }
        handle = owned;
    }
    HANDLE get() const noexcept { return handle; }
    explicit operator bool() const noexcept { return handle != nullptr; }

private:
    HANDLE handle = nullptr;
};

} // namespace tessun::audio
