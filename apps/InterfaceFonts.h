// The window's font: Dear ImGui's default font for what it covers (Basic
// Latin and Latin-1), with the glyphs it lacks merged in from user-interface
// faces of the system, so that names in other scripts (an audio endpoint that
// Windows names in the user's language, a driver's text) draw as written.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "apps/GlyphRanges.h"
#include "apps/SystemFonts.h"

struct ImFontAtlas;

namespace tessun::apps {

// The merged faces' glyphs are drawn at the default font's size.
inline constexpr float kInterfaceFontPixels = 13.0f;

// What the default font draws: U+0020 to U+00FF.
CodepointSet defaultFontCodepoints();

// The CJK scripts, each with its user-interface faces and its common characters.
enum class CjkScript { Simplified, Traditional, Japanese, Korean };

// The CJK scripts of Windows languages (LANGIDs), each once, in order.
std::vector<CjkScript> cjkScriptsOf(const std::vector<std::uint16_t>& languages);

// One double-byte character of a Windows code page as a code point; empty
// where the code page has none.
using DoubleByteDecoder =
    std::function<std::optional<std::uint32_t>(unsigned codePage, unsigned char lead, unsigned char trail)>;

// Latin Extended, Greek, Cyrillic, and common punctuation and symbols.
CodepointSet latinGreekCyrillicCodepoints();
// What texts in a CJK script need: its punctuation, full-width forms, kana,
// jamo or bopomofo, and its common characters: the 2500 common ideographs of
// Chinese, the 2999 of Japanese, the 2350 Hangul syllables of KS X 1001 and
// the 5401 ideographs of Big5's first level (the last two read from code
// pages 949 and 950 through `decode`). Common characters rather than all of
// them keep the atlas small (see bench_fonts).
CodepointSet cjkCodepoints(CjkScript script, const DoubleByteDecoder& decode);
// The code points taken from the system's faces: Latin, Greek and Cyrillic,
// and those of `scripts`, less what the default font draws.
CodepointSet mergedCodepoints(const std::vector<CjkScript>& scripts, const DoubleByteDecoder& decode);

// The faces asked for, most wanted first: the Latin, Greek and Cyrillic user-
// interface faces, then for each of `scripts` its user-interface faces and
// any face of its character set. The first script's faces come first, so
// that ideographs shared by several scripts take its shapes.
std::vector<FaceRequest> faceRequests(const std::vector<CjkScript>& scripts);

// A face and the code points that the window takes from it.
struct MergedFace {
    FaceRequest request;
    std::wstring name; // the face the system gave
    CodepointSet codepoints;
};

// Which face gives which of the `wanted` code points: each face in turn gives
// those of its glyphs that no earlier face gave. A face that gives nothing
// new (a missing face that the system replaced by one already used) is left
// out. For a request of a character set, when the face that the system gives
// leaves some of what is still missing without a glyph, the other installed
// faces of that set are tried too, before the next request: the system's face
// and those, the one that draws most of what is missing first (among equals
// the system's face, then the others in the system's order).
std::vector<MergedFace> planMergedFaces(ISystemFonts& fonts, const std::vector<FaceRequest>& requests,
                                        const CodepointSet& wanted);

// What the window's font holds.
struct InterfaceFontSummary {
    // The faces merged in, with the number of glyphs each gave.
    std::vector<std::pair<std::wstring, std::size_t>> faces;
    bool built = false;
};

// Empties `atlas`, adds the default font and merges into it, at the same
// size, the glyphs that the system's faces give for the code points of
// mergedCodepoints, for the CJK scripts of `languages` (the user's interface
// and locale languages: Windows names its audio endpoints in them). Builds
// the atlas and then lets go of the font files. Without such faces, or when
// their files cannot be used, the atlas holds the default font alone. One
// INFO line names the merged faces.
InterfaceFontSummary buildInterfaceFonts(ImFontAtlas& atlas, ISystemFonts& fonts,
                                         const std::vector<std::uint16_t>& languages,
                                         const DoubleByteDecoder& decode);
// The same for other faces and code points.
InterfaceFontSummary buildMergedFonts(ImFontAtlas& atlas, ISystemFonts& fonts,
                                      const std::vector<FaceRequest>& requests, const CodepointSet& wanted);

} // namespace tessun::apps
