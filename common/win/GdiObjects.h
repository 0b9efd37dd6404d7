// Owners of GDI objects: a memory device context, an object deleted with
// DeleteObject (a font, a bitmap), and an object's selection into a context.
#pragma once

#include <windows.h>

#include <utility>

namespace tessun::common {

// A device context made with CreateCompatibleDC, deleted when the owner goes.
class UniqueMemoryDc {
public:
    UniqueMemoryDc() = default;
    explicit UniqueMemoryDc(HDC owned) noexcept : dc_(owned) {}
    UniqueMemoryDc(const UniqueMemoryDc&) = delete;
    UniqueMemoryDc& operator=(const UniqueMemoryDc&) = delete;
    UniqueMemoryDc(UniqueMemoryDc&& other) noexcept : dc_(std::exchange(other.dc_, nullptr)) {}
    UniqueMemoryDc& operator=(UniqueMemoryDc&& other) noexcept {
        if (this != &other) {
            reset(std::exchange(other.dc_, nullptr));
        }
        return *this;
    }
    ~UniqueMemoryDc() { reset(); }

    void reset(HDC owned = nullptr) noexcept {
        if (HDC old = std::exchange(dc_, owned)) {
            DeleteDC(old);
        }
    }
    HDC get() const noexcept { return dc_; }
    explicit operator bool() const noexcept { return dc_ != nullptr; }

private:
    HDC dc_ = nullptr;
};

// A GDI object of type T (HFONT, HBITMAP, ...), deleted when the owner goes.
// It must not be selected into a context by then (see SelectedObject).
template <typename T>
class UniqueGdiObject {
public:
    UniqueGdiObject() = default;
    explicit UniqueGdiObject(T owned) noexcept : object_(owned) {}
    UniqueGdiObject(const UniqueGdiObject&) = delete;
    UniqueGdiObject& operator=(const UniqueGdiObject&) = delete;
    UniqueGdiObject(UniqueGdiObject&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    UniqueGdiObject& operator=(UniqueGdiObject&& other) noexcept {
        if (this != &other) {
            reset(std::exchange(other.object_, nullptr));
        }
        return *this;
    }
    ~UniqueGdiObject() { reset(); }

    void reset(T owned = nullptr) noexcept {
        if (T old = std::exchange(object_, owned)) {
            DeleteObject(old);
        }
    }
    T get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    T object_ = nullptr;
};

// Selects an object into a context and puts the context's previous object
// back when it goes. Declare it after the owner of the object, so that the
// object is deselected before it is deleted.
class SelectedObject {
public:
    SelectedObject(HDC dc, HGDIOBJ object) noexcept : dc_(dc), previous_(SelectObject(dc, object)) {}
    SelectedObject(const SelectedObject&) = delete;
    SelectedObject& operator=(const SelectedObject&) = delete;
    ~SelectedObject() {
        if (selected()) {
            SelectObject(dc_, previous_);
        }
    }
    // False when the system refused the selection.
    bool selected() const noexcept { return previous_ != nullptr && previous_ != HGDI_ERROR; }

private:
    HDC dc_;
    HGDIOBJ previous_;
};

} // namespace tessun::common
