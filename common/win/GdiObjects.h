// Owners of GDI objects: a memory device context, an object deleted with
// DeleteObject (a font, a bitmap), and an object's selection into a context.
#pragma once

#include <windows.h>

#include <utility>

namespace tessun::common {

// Owns a GDI value of type T and releases it with Release when the owner
// goes (or is reset or replaced).
template <typename T, typename Release>
class UniqueGdi {
public:
    UniqueGdi() = default;
    explicit UniqueGdi(T owned) noexcept : value_(owned) {}
    UniqueGdi(const UniqueGdi&) = delete;
    UniqueGdi& operator=(const UniqueGdi&) = delete;
    UniqueGdi(UniqueGdi&& other) noexcept : value_(std::exchange(other.value_, nullptr)) {}
    UniqueGdi& operator=(UniqueGdi&& other) noexcept {
        if (this != &other) {
            reset(std::exchange(other.value_, nullptr));
        }
        return *this;
    }
    ~UniqueGdi() { reset(); }

    void reset(T owned = nullptr) noexcept {
        if (T old = std::exchange(value_, owned)) {
            Release{}(old);
        }
    }
    T get() const noexcept { return value_; }
    explicit operator bool() const noexcept { return value_ != nullptr; }

private:
    T value_ = nullptr;
};

struct DeleteDc {
    void operator()(HDC dc) const noexcept { DeleteDC(dc); }
};
struct DeleteGdiObject {
    void operator()(HGDIOBJ object) const noexcept { DeleteObject(object); }
};

// A device context made with CreateCompatibleDC, deleted when the owner goes.
using UniqueMemoryDc = UniqueGdi<HDC, DeleteDc>;

// A GDI object of type T (HFONT, HBITMAP, ...), deleted when the owner goes.
// It must not be selected into a context by then (see SelectedObject).
template <typename T>
using UniqueGdiObject = UniqueGdi<T, DeleteGdiObject>;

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
