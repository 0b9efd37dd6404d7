// The system's font faces as the window's font takes glyphs from them: which
// face the system gives for a request, which characters it draws, its font
// file, and the installed faces of a character set. Read through GDI, so that
// any installed face serves (under Wine too, whose faces come from the host's
// fonts); replaceable in tests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/GlyphRanges.h"

struct ImFontAtlas;

namespace tessun::apps {

// GDI's character sets (the lfCharSet values of a LOGFONT).
enum class Charset : std::uint8_t {
    Default = 1,
    ShiftJis = 128,
    Hangul = 129,
    Gb2312 = 134,
    ChineseBig5 = 136,
};

// A face asked of the system: by name, or with an empty name any face of the
// character set (the one the system chooses for that script).
struct FaceRequest {
    std::wstring name;
    Charset charset = Charset::Default;
};

// What the system gives for a request: a face of its choosing (another one
// than asked when it has no face of that name) and, of the code points asked
// about, those its own glyphs draw.
struct SystemFace {
    std::wstring name;
    CodepointSet covered;
};

// A font file, and the face within it when it is a collection.
struct FontFile {
    std::vector<unsigned char> data;
    int faceIndex = 0;
};

class ISystemFonts {
public:
    virtual ~ISystemFonts() = default;
    // Empty when the system gives no face at all.
    virtual std::optional<SystemFace> find(const FaceRequest& request, const CodepointSet& wanted) = 0;
    // The file of the face that `find` gives for the request; empty when it
    // cannot be read (a face that is no TrueType or OpenType font).
    virtual std::optional<FontFile> read(const FaceRequest& request) = 0;
    // The names of the installed faces of a character set, each once, in the
    // system's order; the system's vertical variants ("@" and the name) and
    // bitmap faces left out.
    virtual std::vector<std::wstring> facesOf(Charset charset) = 0;
};

std::unique_ptr<ISystemFonts> createGdiSystemFonts();

// A double-byte character of a Windows code page (MultiByteToWideChar); empty
// where the code page has none.
std::optional<std::uint32_t> decodeDoubleByte(unsigned codePage, unsigned char lead, unsigned char trail);

// The window's font for this system and user: the default font with the
// glyphs that it lacks merged in from the system's faces, for the scripts of
// the user's interface and locale languages (see buildInterfaceFonts).
void buildSystemInterfaceFonts(ImFontAtlas& atlas);

} // namespace tessun::apps
