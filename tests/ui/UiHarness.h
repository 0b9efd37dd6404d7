// Drives Dear ImGui without a window or a device: renders frames of a drawing
// function, reads back every text the frame drew (with its colour) and every
// interactive item (label, rectangle, disabled state), and feeds mouse input
// at an item's rectangle over the following frames, as a user's pointer would.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

namespace tessun::test {

// Thrown by a failed IM_ASSERT, after the failure has been reported to the
// running test (unless the harness was told to expect it).
class ImGuiAssertion : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

struct UiItem {
    ImGuiID id = 0;
    std::string label;  // as given to the widget; empty for items that report none (combo)
    std::string window; // name of the window that holds it
    ImRect rect;
    bool disabled = false;
    ImVec4 buttonColour; // ImGuiCol_Button in effect when the item was added
    ImGuiItemStatusFlags status = 0;

    ImVec2 centre() const {
        return ImVec2((rect.Min.x + rect.Max.x) * 0.5f, (rect.Min.y + rect.Max.y) * 0.5f);
    }
};

struct Glyph {
    std::string text; // the character, UTF-8
    ImVec2 pen;       // top left of its line box
    float advance;
    ImU32 colour;
};

// What one frame drew.
class Frame {
public:
    // Every drawn character, read back from the frame's vertices: window by
    // window in drawing order, lines joined by line feeds, the texts of one
    // line joined by a space. Spaces are not drawn, so a gap reads as one.
    const std::string& text() const { return text_; }
    std::vector<std::string> lines() const;
    // Whether the frame drew `fragment`, white space and line breaks (of
    // wrapped text) counting as one space.
    bool shows(const std::string& fragment) const;
    // The first line that begins with `prefix`; empty when there is none.
    std::string lineStartingWith(const std::string& prefix) const;

    const std::vector<UiItem>& items() const { return items_; }
    // The item drawn with this label (or, for widgets that report no label,
    // whose identifier the label makes in window "Tessun"); nullptr if none.
    const UiItem* item(const std::string& label) const;

    // The colour in which the drawn characters of `text` appear (spaces are
    // not drawn); nullopt when the text was not drawn.
    std::optional<ImU32> textColour(const std::string& text) const;
    // The rectangle covered by the drawn characters of `text`.
    std::optional<ImRect> textBounds(const std::string& text) const;
    // Whether any shape of the frame was filled with exactly this colour.
    bool drewColour(const ImVec4& colour) const;
    // Names of the windows drawn this frame, front-most last.
    const std::vector<std::string>& windows() const { return windows_; }

private:
    friend class UiHarness;
    std::string text_;
    std::vector<UiItem> items_;
    std::vector<std::vector<Glyph>> glyphRuns_; // one per draw list
    std::vector<ImU32> vertexColours_;
    std::vector<std::string> windows_;
};

class UiHarness {
public:
    explicit UiHarness(ImVec2 displaySize = ImVec2(484.0f, 1400.0f));
    ~UiHarness();
    UiHarness(const UiHarness&) = delete;
    UiHarness& operator=(const UiHarness&) = delete;

    using Draw = std::function<void()>;

    // One frame of `draw` with the pointer where it is now.
    Frame frame(const Draw& draw);
    const Frame& last() const { return last_; }

    // Moves the pointer onto the item `label` of the last frame and draws two
    // frames there; fails the test when there is no such item.
    Frame hover(const Draw& draw, const std::string& label);
    // The same over a drawn text (texts are not items).
    Frame hoverText(const Draw& draw, const std::string& text);
    // Moves onto the item, presses and releases the left button, one frame
    // each; the widget reports its press on the release frame.
    Frame click(const Draw& draw, const std::string& label);
    // Presses on the item at `fromFraction` of its width, drags to
    // `toFraction` over `steps` frames and releases.
    Frame drag(const Draw& draw, const std::string& label, float fromFraction, float toFraction,
               int steps = 4);
    // Opens the combo `comboLabel` and picks the entry `entryLabel`.
    Frame choose(const Draw& draw, const std::string& comboLabel, const std::string& entryLabel);
    // Moves the pointer away from every item.
    void movePointerAway();

    // A failed IM_ASSERT throws ImGuiAssertion without failing the test while
    // this is set; the harness must then be thrown away.
    void expectAssertions(bool expect);
    bool expectingAssertions() const { return expectAssertions_; }

private:
    const UiItem& find(const std::string& label) const;
    void setPointer(ImVec2 position, bool down);

    ImGuiContext* context_ = nullptr;
    Frame last_;
    bool expectAssertions_ = false;
};

} // namespace tessun::test
