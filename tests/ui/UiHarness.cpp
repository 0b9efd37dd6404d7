/*
 * Renders Dear ImGui frames without a window and reads back what they drew. The constructor builds
 * a map from each visible glyph's texture rectangle in the first font to its character. frame()
 * runs one NewFrame, draw and Render cycle while a RecordingScope points gItems at a vector that
 * the item hooks at the end fill. The finished draw lists' vertices are then matched against the
 * glyph map to rebuild text runs, and their colours are collected. The stored last frame is what
 * hover, click, drag and choose aim the pointer at, before drawing the frames a widget needs to
 * react.
 */
#include "tests/ui/UiHarness.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cfloat>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

namespace tessun::test {

namespace {

// The most recently constructed harness, read by imguiAssertFailed; destroying any harness clears
// it.
UiHarness* gHarness = nullptr;
// Non-null only while frame() is drawing, so the hooks ignore items added at any other time.
std::vector<UiItem>* gItems = nullptr;

using UvKey = std::array<float, 4>;
// What a quad needs to be read back as a character: the text, the offset from pen to quad corner,
// and the advance used to detect gaps.
struct GlyphShape {
    std::string text; // UTF-8
    float x0;
    float y0;
    float advance;
};
// Keyed by exact float coordinates, so a lookup hits only when a vertex carries the atlas values
// unchanged.
std::map<UvKey, GlyphShape> gGlyphByUv;

void buildGlyphMap() {
    gGlyphByUv.clear();
    // Only the first font is mapped; text drawn in any other font is not read back.
    const ImFont* font = ImGui::GetIO().Fonts->Fonts[0];
    for (const ImFontGlyph& glyph : font->Glyphs) {
        // Invisible glyphs produce no quad, so they have nothing to match.
        if (!glyph.Visible) {
            continue;
        }
        const ImWchar codepoint = static_cast<ImWchar>(glyph.Codepoint);
        // Eight zeroed bytes hold the longest UTF-8 sequence plus its terminator.
        char buffer[8] = {};
        ImTextStrToUtf8(buffer, sizeof(buffer), &codepoint, &codepoint + 1);
        // A later glyph with the same texture rectangle replaces the earlier entry.
        gGlyphByUv[{glyph.U0, glyph.V0, glyph.U1, glyph.V1}] = {buffer, glyph.X0, glyph.Y0, glyph.AdvanceX};
    }
}

// A glyph is one quad of four vertices whose texture corners are a glyph's:
// (U0,V0) (U1,V0) (U1,V1) (U0,V1), in that order. Its pen position is the
// quad's corner less the glyph's offset.
std::vector<Glyph> glyphsOf(const ImDrawList& list) {
    std::vector<Glyph> glyphs;
    const ImVector<ImDrawVert>& v = list.VtxBuffer;
    // The bound keeps all four vertices of a candidate quad inside the buffer.
    for (int i = 0; i + 3 < v.Size;) {
        // Vertex 0 must carry (U0,V0) and vertex 2 (U1,V1) of some glyph.
        const auto found = gGlyphByUv.find({v[i].uv.x, v[i].uv.y, v[i + 2].uv.x, v[i + 2].uv.y});
        // Vertices 1 and 3 must carry the mixed corners; on any mismatch the window slides by one
        // vertex, not four.
        if (found != gGlyphByUv.end() && v[i + 1].uv.x == v[i + 2].uv.x && v[i + 1].uv.y == v[i].uv.y &&
            v[i + 3].uv.x == v[i].uv.x && v[i + 3].uv.y == v[i + 2].uv.y) {
            const GlyphShape& shape = found->second;
            // The pen is the corner less the glyph offset: a corner at x 112 with X0 of 1 gives
            // pen x 111.
            glyphs.push_back(
                {shape.text, ImVec2(v[i].pos.x - shape.x0, v[i].pos.y - shape.y0), shape.advance, v[i].col});
            i += 4;
        } else {
            ++i;
        }
    }
    return glyphs;
}

// The glyphs of one draw list as lines of text: a glyph more than half a
// line above or below the line's first one starts a new line; a gap between
// two glyphs of a line is one space.
std::string textOf(const std::vector<Glyph>& glyphs) {
    std::string text;
    float lineTop = 0.0f;
    float penEnd = 0.0f;
    for (std::size_t i = 0; i < glyphs.size(); ++i) {
        const Glyph& glyph = glyphs[i];
        if (i > 0) {
            // A glyph more than 10 pixels from the current line's top starts a new line, and that
            // line's top becomes this glyph's y.
            if (std::fabs(glyph.pen.y - lineTop) > 10.0f) {
                text.push_back('\n');
                lineTop = glyph.pen.y;
            } else if (glyph.pen.x > penEnd + 0.5f || glyph.pen.x < penEnd - 0.5f) {
                text.push_back(' ');
            }
        } else {
            lineTop = glyph.pen.y;
        }
        text += glyph.text;
        penEnd = glyph.pen.x + glyph.advance;
    }
    return text;
}

// Runs of white space, line feeds included, become one space.
std::string flowing(const std::string& text) {
    std::string out;
    for (char c : text) {
        const bool space = c == ' ' || c == '\n' || c == '\t';
        if (space) {
            // Leading white space is dropped because out is still empty; later runs collapse into
            // one space. For example, " a \n b\n" becomes "a b".
            if (!out.empty() && out.back() != ' ') {
                out.push_back(' ');
            }
        } else {
            out.push_back(c);
        }
    }
    while (!out.empty() && out.back() == ' ') {
        out.pop_back();
    }
    return out;
}

// Only the space character is removed; tabs and line feeds stay.
std::string withoutSpaces(const std::string& text) {
    std::string out;
    std::copy_if(text.begin(), text.end(), std::back_inserter(out), [](char c) { return c != ' '; });
    return out;
}

struct RecordingScope {
    // A scope object, so gItems is cleared even when draw() throws, for example an ImGuiAssertion.
    explicit RecordingScope(std::vector<UiItem>& items) { gItems = &items; }
    ~RecordingScope() { gItems = nullptr; }
};

} // namespace

// The failure is reported at the assertion's own file and line unless a harness expects
// assertions. With no harness alive it is always reported. The throw happens in every case,
// stopping the frame's code at that point.
void imguiAssertFailed(const char* expression, const char* file, int line) {
    const std::string message = std::string("Dear ImGui assertion failed: ") + expression;
    if (!gHarness || !gHarness->expectingAssertions()) {
        ADD_FAILURE_AT(file, line) << message;
    }
    throw ImGuiAssertion(message);
}

// Splits text_ at line feeds; empty text gives no lines.
std::vector<std::string> Frame::lines() const {
    std::vector<std::string> out;
    std::istringstream stream(text_);
    std::string line;
    while (std::getline(stream, line)) {
        out.push_back(line);
    }
    return out;
}

bool Frame::shows(const std::string& fragment) const {
    // Both sides are flowed, so a wrapped line break in the frame matches a space in the fragment;
    // an empty fragment is always shown.
    return flowing(text_).find(flowing(fragment)) != std::string::npos;
}

std::string Frame::lineStartingWith(const std::string& prefix) const {
    for (const std::string& line : lines()) {
        // rfind at position 0 is a starts-with test; an empty prefix matches the first line.
        if (line.rfind(prefix, 0) == 0) {
            return line;
        }
    }
    // A missing line and a matching empty line both come back as an empty string.
    return std::string();
}

const UiItem* Frame::item(const std::string& label) const {
    for (const UiItem& candidate : items_) {
        // The exact label is compared, so among duplicates the earliest added item wins.
        if (candidate.label == label) {
            return &candidate;
        }
    }
    // Widgets that report no label (the combo) are found by the identifier
    // the label makes in the panel.
    if (ImGuiWindow* panel = ImGui::FindWindowByName("Tessun")) {
        // Hashes the label with the window's ID as seed, which equals the item's ID only when no
        // ID was pushed inside that window.
        const ImGuiID id = ImHashStr(label.c_str(), 0, panel->ID);
        for (const UiItem& candidate : items_) {
            if (candidate.id == id) {
                return &candidate;
            }
        }
    }
    return nullptr;
}

namespace {

// Where the characters of `text` (spaces left out) were drawn: the run and
// the index of its first and last glyph.
struct TextMatch {
    const std::vector<Glyph>* run;
    std::size_t first;
    std::size_t last;
};

std::optional<TextMatch> findText(const std::vector<std::vector<Glyph>>& runs, const std::string& text) {
    // An empty or all-space text never matches.
    const std::string needle = withoutSpaces(text);
    if (needle.empty()) {
        return std::nullopt;
    }
    // Each run is one draw list, so a match cannot span two windows; the first run that holds the
    // needle wins.
    for (const std::vector<Glyph>& run : runs) {
        std::string drawn;
        std::vector<std::size_t> glyphAt; // glyph index of every byte of `drawn`
        for (std::size_t i = 0; i < run.size(); ++i) {
            drawn += run[i].text;
            // resize fills every byte of this glyph with index i. For example, runs "é" then "x"
            // give drawn bytes mapped to {0,0,1}.
            glyphAt.resize(drawn.size(), i);
        }
        const auto at = drawn.find(needle);
        if (at != std::string::npos) {
            // last is the glyph of the needle's final byte.
            return TextMatch{&run, glyphAt[at], glyphAt[at + needle.size() - 1]};
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<ImU32> Frame::textColour(const std::string& text) const {
    const auto match = findText(glyphRuns_, text);
    if (!match) {
        return std::nullopt;
    }
    // Only the first matched glyph's colour is returned; later glyphs of the match may differ.
    return (*match->run)[match->first].colour;
}

std::optional<ImRect> Frame::textBounds(const std::string& text) const {
    const auto match = findText(glyphRuns_, text);
    if (!match) {
        return std::nullopt;
    }
    ImRect bounds((*match->run)[match->first].pen, (*match->run)[match->first].pen);
    for (std::size_t i = match->first; i <= match->last; ++i) {
        const Glyph& glyph = (*match->run)[i];
        // Each glyph's height is taken as the current font size, and its width as its advance.
        bounds.Add(ImVec2(glyph.pen.x + glyph.advance, glyph.pen.y + ImGui::GetFontSize()));
        bounds.Add(glyph.pen);
    }
    return bounds;
}

bool Frame::drewColour(const ImVec4& colour) const {
    // The float colour is packed to 8 bits per channel and compared exactly with the deduplicated
    // vertex colours, text included.
    const ImU32 packed = ImGui::ColorConvertFloat4ToU32(colour);
    return std::find(vertexColours_.begin(), vertexColours_.end(), packed) != vertexColours_.end();
}

UiHarness::UiHarness(ImVec2 displaySize) {
    IMGUI_CHECKVERSION();
    context_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // No settings or log files are written.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.DisplaySize = displaySize;
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    // Building the atlas here gives the first font's glyphs their texture coordinates, so this
    // must come before buildGlyphMap.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    ImGui::StyleColorsDark();
    // Makes the library call the item hooks at the end of this file for every item it adds.
    GImGui->TestEngineHookItems = true;
    buildGlyphMap();
    // Starts with the pointer off every item, so the first frame has nothing hovered.
    movePointerAway();
    gHarness = this;
}

UiHarness::~UiHarness() {
    // Cleared before DestroyContext, so an assertion raised there is always reported as a failure.
    gHarness = nullptr;
    ImGui::DestroyContext(context_);
}

void UiHarness::expectAssertions(bool expect) {
    expectAssertions_ = expect;
}

Frame UiHarness::frame(const Draw& draw) {
    Frame result;
    std::vector<UiItem> items;
    {
        // The scope closes before items is moved, so gItems never points at a moved-from vector.
        RecordingScope recording(items);
        ImGuiIO& io = ImGui::GetIO();
        // A fixed step of one sixtieth of a second per frame, whatever the wall clock did.
        io.DeltaTime = 1.0f / 60.0f;
        ImGui::NewFrame();
        draw();
        ImGui::Render();
    }
    result.items_ = std::move(items);

    std::set<ImU32> colours;
    const ImDrawData* data = ImGui::GetDrawData();
    // Every draw list pushes a run, even an empty one, so glyphRuns_ and windows_ stay aligned
    // list by list.
    for (int n = 0; data && n < data->CmdListsCount; ++n) {
        const ImDrawList& list = *data->CmdLists[n];
        result.glyphRuns_.push_back(glyphsOf(list));
        if (!result.glyphRuns_.back().empty()) {
            // A line feed separates lists only when both have text.
            if (!result.text_.empty()) {
                result.text_.push_back('\n');
            }
            result.text_ += textOf(result.glyphRuns_.back());
        }
        result.windows_.push_back(list._OwnerName ? list._OwnerName : "");
        for (const ImDrawVert& vertex : list.VtxBuffer) {
            colours.insert(vertex.col);
        }
    }
    result.vertexColours_.assign(colours.begin(), colours.end());
    // Kept as a copy, which find and hoverText search in the next interaction.
    last_ = result;
    return result;
}

const UiItem& UiHarness::find(const std::string& label) const {
    const UiItem* found = last_.item(label);
    if (!found) {
        ADD_FAILURE() << "no item \"" << label << "\" in the last frame, which drew:\n" << last_.text();
        // Throws after reporting, so the caller's interaction stops instead of aiming at nothing.
        throw std::runtime_error("no item " + label);
    }
    return *found;
}

void UiHarness::setPointer(ImVec2 position, bool down) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = position;
    // Only the left button is driven.
    io.MouseDown[0] = down;
}

void UiHarness::movePointerAway() {
    // The library treats -FLT_MAX as an invalid pointer position.
    setPointer(ImVec2(-FLT_MAX, -FLT_MAX), false);
}

Frame UiHarness::hover(const Draw& draw, const std::string& label) {
    // Aims at the item as the last frame laid it out. The first frame lets the library take the
    // new position, and the second, returned frame is drawn with the hover in effect.
    setPointer(find(label).centre(), false);
    frame(draw);
    return frame(draw);
}

Frame UiHarness::hoverText(const Draw& draw, const std::string& text) {
    // The text is searched in the last frame, and the pointer goes to the centre of its bounds.
    const auto bounds = last_.textBounds(text);
    if (!bounds) {
        ADD_FAILURE() << "no text \"" << text << "\" in the last frame, which drew:\n" << last_.text();
        throw std::runtime_error("no text " + text);
    }
    setPointer(bounds->GetCenter(), false);
    frame(draw);
    return frame(draw);
}

Frame UiHarness::click(const Draw& draw, const std::string& label) {
    setPointer(find(label).centre(), false);
    frame(draw);
    // The item is looked up again in the frame just drawn before pressing.
    setPointer(find(label).centre(), true);
    frame(draw);
    // Releases where the press happened, and returns the release frame.
    setPointer(ImGui::GetIO().MousePos, false);
    return frame(draw);
}

Frame UiHarness::drag(const Draw& draw, const std::string& label, float fromFraction, float toFraction,
                      int steps) {
    const UiItem& target = find(label);
    const float y = target.centre().y;
    const auto xAt = [&target](float fraction) {
        return target.rect.Min.x + fraction * (target.rect.Max.x - target.rect.Min.x);
    };
    setPointer(ImVec2(xAt(fromFraction), y), false);
    frame(draw);
    setPointer(ImVec2(xAt(fromFraction), y), true);
    frame(draw);
    for (int step = 1; step <= steps; ++step) {
        // Evenly spaced along the width. For example, a rect from 100 to 300 dragged from 0.25 to
        // 0.75 in 4 steps presses at 150 and moves through 175, 200, 225 and 250, then releases at
        // 250.
        const float fraction = fromFraction + (toFraction - fromFraction) * static_cast<float>(step) / steps;
        setPointer(ImVec2(xAt(fraction), y), true);
        frame(draw);
    }
    setPointer(ImVec2(xAt(toFraction), y), false);
    return frame(draw);
}

Frame UiHarness::choose(const Draw& draw, const std::string& comboLabel, const std::string& entryLabel) {
    click(draw, comboLabel);
    // A popup is laid out on its first frame and shown from the next.
    frame(draw);
    // The entry is looked up in the extra frame, where the popup's entries are items.
    return click(draw, entryLabel);
}

} // namespace tessun::test

// The item hooks that the library calls when its test hooks are on.
void ImGuiTestEngineHook_ItemAdd(ImGuiContext* ctx, const ImRect& bb, ImGuiID id) {
    using namespace tessun::test;
    // Items added outside frame() are not recorded.
    if (!gItems) {
        return;
    }
    const ImGuiContext& g = *ctx;
    UiItem item;
    item.id = id;
    item.rect = bb;
    item.window = g.CurrentWindow ? g.CurrentWindow->Name : "";
    // The disabled state comes from the item flags in effect when the item was added.
    item.disabled = (g.CurrentItemFlags & ImGuiItemFlags_Disabled) != 0;
    // Captures the button colour in effect at that moment, including any pushed override.
    item.buttonColour = g.Style.Colors[ImGuiCol_Button];
    gItems->push_back(item);
}

void ImGuiTestEngineHook_ItemInfo(ImGuiContext*, ImGuiID id, const char* label, ImGuiItemStatusFlags flags) {
    using namespace tessun::test;
    if (!gItems) {
        return;
    }
    // Searched from the back, so the most recently added item with this ID takes the label; an
    // unknown ID is ignored.
    for (auto it = gItems->rbegin(); it != gItems->rend(); ++it) {
        if (it->id == id) {
            it->label = label ? label : "";
            it->status = flags;
            return;
        }
    }
}

// Log output from the library is discarded.
void ImGuiTestEngineHook_Log(ImGuiContext*, const char*, ...) {}

const char* ImGuiTestEngine_FindItemDebugLabel(ImGuiContext*, ImGuiID) {
    // No debug labels are offered.
    return nullptr;
}
