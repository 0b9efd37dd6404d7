// Owners of COM interfaces, COM task memory and PROPVARIANTs.
#pragma once

#include <windows.h>

#include <objbase.h>
#include <propidl.h>

#include <utility>

namespace tessun::common {

// Holds one reference to a COM interface and releases it when reset,
// replaced or destroyed.
template <typename T>
class ComRef {
public:
    ComRef() = default;
    // Takes over a reference that the caller owns (no AddRef).
    explicit ComRef(T* owned) noexcept : ptr_(owned) {}
    ComRef(const ComRef& other) noexcept : ptr_(other.ptr_) {
        if (ptr_) {
            ptr_->AddRef();
        }
    }
    ComRef(ComRef&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    ComRef& operator=(ComRef other) noexcept {
        std::swap(ptr_, other.ptr_);
        return *this;
    }
    ~ComRef() { reset(); }

    void reset() noexcept {
        if (T* old = std::exchange(ptr_, nullptr)) {
            old->Release();
        }
    }
    T* get() const noexcept { return ptr_; }
    T* operator->() const noexcept { return ptr_; }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }

    // For an out parameter: releases the held reference first.
    T** put() noexcept {
        reset();
        return &ptr_;
    }
    void** putVoid() noexcept { return reinterpret_cast<void**>(put()); }

private:
    T* ptr_ = nullptr;
};

// Memory that COM handed out (an endpoint id, a mix format), freed with CoTaskMemFree.
template <typename T>
class CoTaskMem {
public:
    CoTaskMem() = default;
    CoTaskMem(const CoTaskMem&) = delete;
    CoTaskMem& operator=(const CoTaskMem&) = delete;
    ~CoTaskMem() { CoTaskMemFree(ptr_); }

    T* get() const noexcept { return ptr_; }
    T* operator->() const noexcept { return ptr_; }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }
    T** put() noexcept {
        CoTaskMemFree(ptr_);
        ptr_ = nullptr;
        return &ptr_;
    }

private:
    T* ptr_ = nullptr;
};

// A PROPVARIANT that is cleared when it goes.
class PropVariant {
public:
    PropVariant() noexcept { PropVariantInit(&value_); }
    PropVariant(const PropVariant&) = delete;
    PropVariant& operator=(const PropVariant&) = delete;
    ~PropVariant() { PropVariantClear(&value_); }

    PROPVARIANT* get() noexcept { return &value_; }
    const PROPVARIANT& operator*() const noexcept { return value_; }

private:
    PROPVARIANT value_;
};

} // namespace tessun::common
