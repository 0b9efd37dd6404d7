#include "apps/SystemFonts.h"

#include <windows.h>

#include <algorithm>
#include <cwchar>

#include "apps/InterfaceFonts.h"
#include "common/win/GdiObjects.h"

namespace tessun::apps {

namespace {

// GetFontData's table tag for a whole TrueType collection ("ttcf", read as a
// little-endian number).
constexpr DWORD kCollectionTag = 0x66637474;

// The code points of `set` that a UTF-16 string can hold one by one.
std::vector<wchar_t> basicPlaneCharacters(const CodepointSet& set) {
    std::vector<wchar_t> characters;
    for (const CodepointRange& range : set) {
        for (std::uint32_t codepoint = range.first; codepoint <= range.last && codepoint <= 0xFFFF;
             ++codepoint) {
            if (codepoint < 0xD800 || codepoint > 0xDFFF) {
                characters.push_back(static_cast<wchar_t>(codepoint));
            }
        }
    }
    return characters;
}

// EnumFontFamiliesExW's call for each face and style of a character set: adds
// the face's name to the list (a std::vector<std::wstring>) once.
int CALLBACK addListedFace(const LOGFONTW* font, const TEXTMETRICW* /*metrics*/, DWORD fontType,
                           LPARAM list) {
    auto& names = *reinterpret_cast<std::vector<std::wstring>*>(list);
    const std::wstring name = font->lfFaceName;
    // A bitmap face comes with no font data; a name beginning with "@" is the
    // vertical variant of a face listed under its own name.
    if ((fontType & RASTER_FONTTYPE) == 0 && !name.empty() && name[0] != L'@' &&
        std::find(names.begin(), names.end(), name) == names.end()) {
        names.push_back(name);
    }
    return 1; // go on
}

class GdiSystemFonts final : public ISystemFonts {
public:
    GdiSystemFonts() : dc_(CreateCompatibleDC(nullptr)) {}

    std::optional<SystemFace> find(const FaceRequest& request, const CodepointSet& wanted) override {
        const common::UniqueGdiObject<HFONT> font(createFont(request));
        if (!dc_ || !font) {
            return std::nullopt;
        }
        const common::SelectedObject selection(dc_.get(), font.get());
        wchar_t name[LF_FACESIZE] = {};
        if (!selection.selected() || GetTextFaceW(dc_.get(), LF_FACESIZE, name) == 0) {
            return std::nullopt;
        }
        SystemFace face;
        face.name = name;
        // The face's own glyphs, one character at a time: GetFontUnicodeRanges
        // can report characters of other planes folded into this one.
        const std::vector<wchar_t> characters = basicPlaneCharacters(wanted);
        std::vector<WORD> glyphs(characters.size());
        if (!characters.empty() &&
            GetGlyphIndicesW(dc_.get(), characters.data(), static_cast<int>(characters.size()), glyphs.data(),
                             GGI_MARK_NONEXISTING_GLYPHS) != GDI_ERROR) {
            std::vector<CodepointRange> drawn;
            for (std::size_t i = 0; i < characters.size(); ++i) {
                if (glyphs[i] != 0xFFFF) {
                    drawn.push_back({static_cast<std::uint32_t>(characters[i]),
                                     static_cast<std::uint32_t>(characters[i])});
                }
            }
            face.covered = normalized(std::move(drawn));
        }
        return face;
    }

    std::optional<FontFile> read(const FaceRequest& request) override {
        const common::UniqueGdiObject<HFONT> font(createFont(request));
        if (!dc_ || !font) {
            return std::nullopt;
        }
        const common::SelectedObject selection(dc_.get(), font.get());
        if (!selection.selected()) {
            return std::nullopt;
        }
        FontFile file;
        const DWORD collectionSize = GetFontData(dc_.get(), kCollectionTag, 0, nullptr, 0);
        if (collectionSize != GDI_ERROR && collectionSize > 0) {
            // A collection: the whole file, and the face found by its table
            // directory (what GetFontData gives from the face's own start).
            if (!readData(kCollectionTag, collectionSize, file.data)) {
                return std::nullopt;
            }
            unsigned char offsetTable[12] = {};
            std::vector<unsigned char> directory;
            if (GetFontData(dc_.get(), 0, 0, offsetTable, sizeof(offsetTable)) != sizeof(offsetTable) ||
                !readData(0, static_cast<DWORD>(tableDirectorySize(offsetTable, sizeof(offsetTable))),
                          directory)) {
                return std::nullopt;
            }
            const std::optional<int> index = faceIndexInCollection(file.data, directory);
            if (!index) {
                return std::nullopt;
            }
            file.faceIndex = *index;
            return file;
        }
        const DWORD size = GetFontData(dc_.get(), 0, 0, nullptr, 0);
        if (size == GDI_ERROR || size == 0 || !readData(0, size, file.data)) {
            return std::nullopt;
        }
        return file;
    }

    std::vector<std::wstring> facesOf(Charset charset) override {
        std::vector<std::wstring> names;
        if (!dc_) {
            return names;
        }
        // An empty name with a character set lists every face (each of its
        // styles) of that set.
        LOGFONTW query{};
        query.lfCharSet = static_cast<BYTE>(charset);
        EnumFontFamiliesExW(dc_.get(), &query, addListedFace, reinterpret_cast<LPARAM>(&names), 0);
        return names;
    }

private:
    static HFONT createFont(const FaceRequest& request) {
        LOGFONTW description{};
        description.lfHeight = -static_cast<LONG>(kInterfaceFontPixels);
        description.lfWeight = FW_NORMAL;
        description.lfCharSet = static_cast<BYTE>(request.charset);
        // Only faces whose glyphs are outlines come with font data to read.
        description.lfOutPrecision = OUT_TT_ONLY_PRECIS;
        std::wcsncpy(description.lfFaceName, request.name.c_str(), LF_FACESIZE - 1);
        return CreateFontIndirectW(&description);
    }

    bool readData(DWORD table, DWORD size, std::vector<unsigned char>& data) const {
        if (size == 0) {
            return false;
        }
        data.resize(size);
        return GetFontData(dc_.get(), table, 0, data.data(), size) == size;
    }

    common::UniqueMemoryDc dc_;
};

} // namespace

std::unique_ptr<ISystemFonts> createGdiSystemFonts() {
    return std::make_unique<GdiSystemFonts>();
}

std::optional<std::uint32_t> decodeDoubleByte(unsigned codePage, unsigned char lead, unsigned char trail) {
    const char bytes[2] = {static_cast<char>(lead), static_cast<char>(trail)};
    wchar_t text[2] = {};
    if (MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, bytes, 2, text, 2) != 1) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(text[0]);
}

void buildSystemInterfaceFonts(ImFontAtlas& atlas) {
    const std::unique_ptr<ISystemFonts> fonts = createGdiSystemFonts();
    buildInterfaceFonts(atlas, *fonts, {GetUserDefaultUILanguage(), GetUserDefaultLangID()},
                        decodeDoubleByte);
}

} // namespace tessun::apps
