// The window's font: the code-point sets, the choice of the system's faces,
// and the font atlas built from the faces of this machine.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/GlyphRanges.h"
#include "apps/InterfaceFonts.h"
#include "apps/SystemFonts.h"
#include "common/TextEncoding.h"
#include "tests/support/LogCapture.h"

namespace tessun::test {
namespace {

using namespace tessun::apps;

TEST(CodepointSets, SetOperations) {
    using R = std::vector<CodepointRange>;
    EXPECT_EQ(normalized({}), R{});
    // The ranges 0x10–0x20 and 0x15–0x30 overlap, and 0x31–0x32 touches 0x30, so the three become
    // 0x10–0x32. The range 0x40–0x3F ends before it starts and is dropped.
    EXPECT_EQ(normalized({{0x50, 0x60}, {0x10, 0x20}, {0x15, 0x30}, {0x31, 0x32}, {0x40, 0x3F}}),
              (R{{0x10, 0x32}, {0x50, 0x60}}))
        << "sorted; overlapping and touching ranges joined; a reversed range left out";
    EXPECT_EQ(normalized({{0x10, 0x20}, {0x12, 0x14}}), (R{{0x10, 0x20}})) << "a range inside another";

    // Ranges are inclusive, and 0x50–0x50 is a single code point. This gives a three ranges to cut
    // into.
    const CodepointSet a = {{0x10, 0x20}, {0x30, 0x40}, {0x50, 0x50}};
    const struct {
        const char* name;
        CodepointSet other;
        CodepointSet common;
        CodepointSet aWithoutOther;
    } cases[] = {
        {"nothing", {}, {}, a},
        {"the same", a, a, {}},
        {"a hole in the middle",
         {{0x18, 0x19}},
         {{0x18, 0x19}},
         {{0x10, 0x17}, {0x1A, 0x20}, {0x30, 0x40}, {0x50, 0x50}}},
        {"both edges",
         {{0x00, 0x10}, {0x40, 0x4F}},
         {{0x10, 0x10}, {0x40, 0x40}},
         {{0x11, 0x20}, {0x30, 0x3F}, {0x50, 0x50}}},
        {"one across two ranges",
         {{0x1F, 0x31}},
         {{0x1F, 0x20}, {0x30, 0x31}},
         {{0x10, 0x1E}, {0x32, 0x40}, {0x50, 0x50}}},
        {"disjoint", {{0x21, 0x2F}, {0x60, 0x70}}, {}, a},
        {"several holes in one range",
         {{0x12, 0x12}, {0x14, 0x15}, {0x30, 0x30}},
         {{0x12, 0x12}, {0x14, 0x15}, {0x30, 0x30}},
         {{0x10, 0x11}, {0x13, 0x13}, {0x16, 0x20}, {0x31, 0x40}, {0x50, 0x50}}},
    };
    // Each case checks intersection both ways round, the remainder of a after the other set, and
    // that the two results exactly split a's code points.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(intersect(a, c.other), c.common);
        EXPECT_EQ(intersect(c.other, a), c.common);
        EXPECT_EQ(subtract(a, c.other), c.aWithoutOther);
        // The common part plus a's remainder must count as many code points as a, so no code point
        // is lost or counted twice.
        EXPECT_EQ(countCodepoints(c.common) + countCodepoints(c.aWithoutOther), countCodepoints(a));
    }
    // Both ends of a range are included: 0x10–0x20 holds 0x11 code points, 0x30–0x40 another 0x11,
    // and 0x50 one, 35 in all.
    EXPECT_EQ(countCodepoints(a), 0x11u + 0x11u + 1u);
}

// A TrueType collection of `faces` faces, each given as its table directory
// (what GDI gives from the face's own start).
std::vector<unsigned char> collectionOf(const std::vector<std::vector<unsigned char>>& faces) {
    // The header is the tag "ttcf", version bytes 0,1,0,0, and a 32-bit big-endian face count of
    // which only the low byte is set. This limits a test to 255 faces.
    std::vector<unsigned char> file = {'t', 't', 'c', 'f', 0, 1,
                                       0,   0,   0,   0,   0, static_cast<unsigned char>(faces.size())};
    // The first face starts after the 12-byte header and one 4-byte offset per face. With three
    // faces that is 12 + 12 = 24; each later face follows the previous one's bytes.
    std::size_t offset = file.size() + 4 * faces.size();
    for (const auto& face : faces) {
        // Writes the offset big-endian, most significant byte first.
        for (int shift = 24; shift >= 0; shift -= 8) {
            file.push_back(static_cast<unsigned char>(offset >> shift));
        }
        offset += face.size();
    }
    for (const auto& face : faces) {
        file.insert(file.end(), face.begin(), face.end());
    }
    return file;
}

// A face's offset table and `tables` table records, told apart by `mark`.
std::vector<unsigned char> directoryOf(int tables, unsigned char mark) {
    // An offset table with version bytes 0,1,0,0, a 16-bit table count whose high byte is 0, and
    // six zero bytes. Then come 16 bytes per table record, so directoryOf(3, 1) is 12 + 48 = 60
    // bytes long.
    std::vector<unsigned char> directory = {0, 1, 0, 0, 0, static_cast<unsigned char>(tables),
                                            0, 0, 0, 0, 0, 0};
    for (int i = 0; i < tables * 16; ++i) {
        // Byte 15 is the last byte of the first record and holds the mark. All other record bytes
        // are just their index, so two directories with the same count differ only there.
        directory.push_back(static_cast<unsigned char>(i == 15 ? mark : i));
    }
    return directory;
}

TEST(FontCollections, TheFaceIsFoundByItsTableDirectory) {
    const auto first = directoryOf(3, 1);
    const auto second = directoryOf(3, 2); // the same but for one byte of its first record
    const auto third = directoryOf(2, 3);
    const auto collection = collectionOf({first, second, third});

    // The size is read from the offset table's count: 12 + 16 × 3 = 60. With only 11 bytes the
    // count cannot be read, and 0 is returned.
    EXPECT_EQ(tableDirectorySize(first.data(), first.size()), 12u + 3 * 16);
    EXPECT_EQ(tableDirectorySize(first.data(), 11), 0u) << "no whole offset table";
    // first and second have the same header and differ only in byte 15. Telling them apart shows
    // that the whole table directory is compared, not only the offset table.
    EXPECT_EQ(faceIndexInCollection(collection, first), 0);
    EXPECT_EQ(faceIndexInCollection(collection, second), 1);
    EXPECT_EQ(faceIndexInCollection(collection, third), 2);
    EXPECT_EQ(faceIndexInCollection(collection, directoryOf(3, 9)), std::nullopt) << "no such face";
    // A lone face has no "ttcf" tag, so it is not a collection even though its own bytes would
    // match.
    EXPECT_EQ(faceIndexInCollection(first, first), std::nullopt) << "no collection";
    auto cut = collection;
    // third's directory is 12 + 32 = 44 bytes at the file's end. Dropping 10 bytes leaves it
    // incomplete, so it cannot match.
    cut.resize(collection.size() - 10);
    EXPECT_EQ(faceIndexInCollection(cut, third), std::nullopt) << "the last face cut short";
    auto badOffsets = collection;
    // Byte 12 is the top byte of the first face's offset, which pushes that offset far past the
    // file's end. That face cannot match, but the faces after it are still found.
    badOffsets[12] = 0xFF; // the first face's offset far past the end
    EXPECT_EQ(faceIndexInCollection(badOffsets, first), std::nullopt);
    EXPECT_EQ(faceIndexInCollection(badOffsets, second), 1);
}

// Only Chinese, Japanese and Korean language ids add scripts. The Chinese sublanguages split
// between Simplified (0x0804, 0x1004) and Traditional (0x0404, 0x0C04). A repeated language adds
// its script once, and scripts keep the order in which their languages come.
TEST(InterfaceFontFaces, TheUsersLanguagesChooseTheCjkScriptsAndTheirFacesOrder) {
    using S = std::vector<CjkScript>;
    const struct {
        std::vector<std::uint16_t> languages;
        S scripts;
    } cases[] = {
        {{0x0409}, {}},                                                 // English (United States)
        {{0x0419, 0x0408}, {}},                                         // Russian, Greek
        {{0x0804}, {CjkScript::Simplified}},                            // Chinese (PRC)
        {{0x1004}, {CjkScript::Simplified}},                            // Chinese (Singapore)
        {{0x0404}, {CjkScript::Traditional}},                           // Chinese (Taiwan)
        {{0x0C04}, {CjkScript::Traditional}},                           // Chinese (Hong Kong)
        {{0x0411}, {CjkScript::Japanese}},                              // Japanese
        {{0x0412}, {CjkScript::Korean}},                                // Korean
        {{0x0409, 0x0411}, {CjkScript::Japanese}},                      // English interface, Japanese locale
        {{0x0411, 0x0411}, {CjkScript::Japanese}},                      // once only
        {{0x0412, 0x0804}, {CjkScript::Korean, CjkScript::Simplified}}, // in order
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.languages[0]);
        EXPECT_EQ(cjkScriptsOf(c.languages), c.scripts);
    }

    // A request with no name is shown as "#" and its character set's number, the same key
    // FakeSystemFonts uses, so requests can be compared as plain strings.
    const auto names = [](const std::vector<FaceRequest>& requests) {
        std::vector<std::wstring> out;
        for (const FaceRequest& r : requests) {
            out.push_back(r.name.empty() ? L"#" + std::to_wstring(static_cast<int>(r.charset)) : r.name);
        }
        return out;
    };
    // Two Latin faces always come first. Each script then adds its named faces and finally a
    // request by character set alone, in the order of the scripts given. Japanese, for example,
    // ends with "#128".
    EXPECT_EQ(names(faceRequests({})), (std::vector<std::wstring>{L"Segoe UI", L"Tahoma"}));
    EXPECT_EQ(names(faceRequests({CjkScript::Japanese, CjkScript::Simplified})),
              (std::vector<std::wstring>{L"Segoe UI", L"Tahoma", L"Yu Gothic UI", L"Meiryo UI", L"#128",
                                         L"Microsoft YaHei UI", L"Microsoft YaHei", L"#134"}));
    EXPECT_EQ(names(faceRequests({CjkScript::Korean, CjkScript::Traditional})),
              (std::vector<std::wstring>{L"Segoe UI", L"Tahoma", L"Malgun Gothic", L"#129",
                                         L"Microsoft JhengHei UI", L"Microsoft JhengHei", L"#136"}));
}

// Each script's common characters; Hangul and Big5's come from the system's
// code pages.
TEST(InterfaceFontFaces, EachCjkScriptHasItsCommonCharacters) {
    const struct {
        CjkScript script;
        CodepointRange block;
        std::size_t inBlock;
        std::vector<std::uint32_t> samples;
    } cases[] = {
        {CjkScript::Simplified, {0x4E00, 0x9FFF}, 2500, {0x9EA6, 0x514B, 0x98CE, 0x30DE}}, // 麦克风 マ
        // The library's 2999 kanji, of which these lie in the unified block.
        {CjkScript::Japanese,
         {0x4E00, 0x9FFF},
         2942,
         {0x5185, 0x8535, 0x30DE, 0x30A4, 0x30AF}}, // 内蔵 マイク
        {CjkScript::Korean,
         {0xAC00, 0xD7A3},
         2350,
         {0xB9C8, 0xC774, 0xD06C, 0xD5E4, 0xB4DC, 0xC14B}},                         // 마이크 헤드셋
        {CjkScript::Traditional, {0x4E00, 0x9FFF}, 5401, {0x9EA5, 0x514B, 0x98A8}}, // 麥克風
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.script));
        // The double-byte decoder is passed in so the sets that come from the system's code pages
        // are built through it.
        const CodepointSet set = cjkCodepoints(c.script, decodeDoubleByte);
        // Only code points inside the block are counted, so the kana, full-width forms and
        // punctuation that the sets also hold do not change the number.
        EXPECT_EQ(countCodepoints(intersect(set, {c.block})), c.inBlock);
        for (const std::uint32_t sample : c.samples) {
            // A one-point range intersects the set only if that code point is in it, so a
            // non-empty result means the sample is present.
            EXPECT_FALSE(intersect(set, {{sample, sample}}).empty()) << std::hex << sample;
        }
        // Every script's set, whichever way it is built, also holds the full-width forms and the
        // ideographic comma and full stop.
        EXPECT_FALSE(intersect(set, {{0xFF01, 0xFF01}}).empty()) << "full-width forms";
        EXPECT_FALSE(intersect(set, {{0x3001, 0x3002}}).empty()) << "ideographic comma and full stop";
    }
}

// The system's faces as a test sets them up: each request name (or character
// set) maps to a face name, and each face draws a set of code points. A
// request of a face's own name gives that face unless a substitute is set.
class FakeSystemFonts : public ISystemFonts {
public:
    std::map<std::wstring, std::wstring> substitutes; // request -> face; others fall to `fallback`
    // The face given when no substitute applies and the request's name is not a face. An empty
    // string means no face at all.
    std::wstring fallback;
    // The code points each face draws. find returns all of them, whatever set it is asked about.
    std::map<std::wstring, CodepointSet> faces;
    // Only faces listed here can be read. read returns nothing for any other face.
    std::map<std::wstring, FontFile> files;
    std::map<Charset, std::vector<std::wstring>> installed; // each character set's faces, in order

    // A name missing from faces gets an empty coverage through operator[]. That is how a fallback
    // like "Symbols" draws nothing.
    std::optional<SystemFace> find(const FaceRequest& request, const CodepointSet&) override {
        const std::wstring name = faceFor(request);
        if (name.empty()) {
            return std::nullopt;
        }
        return SystemFace{name, faces[name]};
    }
    std::optional<FontFile> read(const FaceRequest& request) override {
        const auto file = files.find(faceFor(request));
        return file == files.end() ? std::nullopt : std::optional<FontFile>(file->second);
    }
    // A character set with no listed faces gives an empty list.
    std::vector<std::wstring> facesOf(Charset charset) override { return installed[charset]; }

private:
    // A substitute keyed by the request is tried first. Otherwise a name that is itself a face
    // gives that face, and anything else gives the fallback. A request by character set alone has
    // an empty name, so without a substitute it always gets the fallback.
    std::wstring faceFor(const FaceRequest& request) const {
        const std::wstring key =
            request.name.empty() ? L"#" + std::to_wstring(static_cast<int>(request.charset)) : request.name;
        const auto found = substitutes.find(key);
        if (found != substitutes.end()) {
            return found->second;
        }
        return faces.count(request.name) != 0 ? request.name : fallback;
    }
};

// Segoe UI falls to Latin and gives 0x0100–0x04FF. Tahoma and YaHei UI also fall to Latin and add
// nothing new, so they are dropped. #134 maps to Han, and #129 to Hangul. 0x0500–0x052F and 0xF900
// are drawn by no face, so they stay out of the plan.
TEST(InterfaceFontFaces, EachFaceGivesWhatNoEarlierFaceGave) {
    FakeSystemFonts fonts;
    // Like a system without the named CJK faces: they fall to the Latin face.
    fonts.fallback = L"Latin";
    // The keys are character-set requests, written "#" plus the set's number. The request list
    // below asks for Gb2312 and Hangul, which give #134 and #129 here.
    fonts.substitutes = {{L"#134", L"Han"}, {L"#129", L"Hangul"}};
    fonts.faces = {{L"Latin", {{0x0100, 0x04FF}, {0x2000, 0x206F}}},
                   {L"Han", {{0x0400, 0x04FF}, {0x3000, 0x30FF}, {0x4E00, 0x9FFF}}},
                   {L"Hangul", {{0x4E00, 0x4E10}, {0xAC00, 0xD7A3}}}};
    const CodepointSet wanted = {
        {0x0100, 0x052F}, {0x3040, 0x309F}, {0x4E00, 0x4E20}, {0xAC00, 0xAC10}, {0xF900, 0xF900}};
    const std::vector<FaceRequest> requests = {{L"Segoe UI"},           {L"Tahoma"},
                                               {L"Microsoft YaHei UI"}, {L"", Charset::Gb2312},
                                               {L"", Charset::Hangul},  {L"", Charset::ChineseBig5}};

    // Each entry holds only the wanted code points that its face draws and no earlier entry gave.
    // This is why Han's Cyrillic and Hangul's ideographs are left out.
    const std::vector<MergedFace> plan = planMergedFaces(fonts, requests, wanted);

    ASSERT_EQ(plan.size(), 3u) << "Tahoma, YaHei and Big5 fell to a face already used";
    EXPECT_EQ(plan[0].request.name, L"Segoe UI");
    EXPECT_EQ(plan[0].name, L"Latin");
    EXPECT_EQ(plan[0].codepoints, (CodepointSet{{0x0100, 0x04FF}}));
    EXPECT_EQ(plan[1].request.charset, Charset::Gb2312);
    EXPECT_EQ(plan[1].name, L"Han");
    EXPECT_EQ(plan[1].codepoints, (CodepointSet{{0x3040, 0x309F}, {0x4E00, 0x4E20}}))
        << "not the Cyrillic it also has";
    EXPECT_EQ(plan[2].name, L"Hangul");
    EXPECT_EQ(plan[2].codepoints, (CodepointSet{{0xAC00, 0xAC10}})) << "not the ideographs it also has";
}

// A request of a character set whose face lacks glyphs that are missing: the
// other faces of that set are tried before the next request, the one that
// draws most first, and each gives what the ones before it lack.
TEST(InterfaceFontFaces, TheOtherFacesOfACharsetAreTriedWhenTheSystemsFaceLacksGlyphs) {
    using Plan = std::vector<std::pair<std::wstring, CodepointSet>>;
    const CodepointRange latin{0x0100, 0x017F};
    const CodepointRange jamo{0x3131, 0x3131};
    const CodepointRange filler{0x3164, 0x3164};
    // Latin goes to Segoe UI's fallback face. The jamo, the filler and the 100 syllables
    // 0xAC00–0xAC63 are left for the Hangul faces to share out.
    const CodepointSet wanted = {latin, jamo, filler, {0xAC00, 0xAC63}};
    const std::map<std::wstring, CodepointSet> faces = {
        {L"Latin", {latin}},
        // A fallback face that claims the set but draws three of its syllables.
        {L"Fallback", {filler, {0xAC00, 0xAC02}}},
        {L"Full", {jamo, {0xAC00, 0xAC63}}},
        {L"Lower", {{0xAC00, 0xAC31}}},
        {L"Upper", {{0xAC32, 0xAC63}}},
    };
    // Malgun Gothic is not a face here, so without a substitute it falls to Latin and adds
    // nothing. Only the Hangul character-set request brings in the listed faces.
    const std::vector<FaceRequest> requests = {{L"Segoe UI"}, {L"Malgun Gothic"}, {L"", Charset::Hangul}};
    const struct {
        const char* name;
        std::map<std::wstring, std::wstring> substitutes;
        std::vector<std::wstring> hangulFaces;
        Plan plan;
    } cases[] = {
        {"the system's face is the fallback: the face with every syllable gives them, the fallback what "
         "only it has",
         {{L"#129", L"Fallback"}},
         {L"Fallback", L"Lower", L"Full"},
         {{L"Latin", {latin}}, {L"Full", {jamo, {0xAC00, 0xAC63}}}, {L"Fallback", {filler}}}},
        {"the system's face draws most: it gives first, another face what it lacks",
         {{L"#129", L"Full"}},
         {L"Fallback", L"Full", L"Lower"},
         {{L"Latin", {latin}}, {L"Full", {jamo, {0xAC00, 0xAC63}}}, {L"Fallback", {filler}}}},
        {"faces that draw as many: the system's face first",
         {{L"#129", L"Lower"}},
         {L"Upper", L"Fallback", L"Lower"},
         {{L"Latin", {latin}},
          {L"Lower", {{0xAC00, 0xAC31}}},
          {L"Upper", {{0xAC32, 0xAC63}}},
          {L"Fallback", {filler}}}},
        {"a named face's substitute gives what it draws; the set's faces are tried at the set's request",
         {{L"Malgun Gothic", L"Fallback"}, {L"#129", L"Fallback"}},
         {L"Fallback", L"Full"},
         {{L"Latin", {latin}},
          {L"Fallback", {filler, {0xAC00, 0xAC02}}},
          {L"Full", {jamo, {0xAC03, 0xAC63}}}}},
        {"no other face of the set: the system's face alone",
         {{L"#129", L"Fallback"}},
         {L"Fallback"},
         {{L"Latin", {latin}}, {L"Fallback", {filler, {0xAC00, 0xAC02}}}}},
        {"the system gives none for the set: its listed faces give",
         {{L"#129", L""}},
         {L"Lower", L"Full"},
         {{L"Latin", {latin}}, {L"Full", {jamo, {0xAC00, 0xAC63}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets fresh fonts, so substitutes and the Hangul face list from one case never
        // carry over to the next.
        FakeSystemFonts fonts;
        fonts.fallback = L"Latin";
        fonts.faces = faces;
        fonts.substitutes = c.substitutes;
        fonts.installed[Charset::Hangul] = c.hangulFaces;

        const std::vector<MergedFace> plan = planMergedFaces(fonts, requests, wanted);

        Plan given;
        for (const MergedFace& face : plan) {
            given.emplace_back(face.name, face.codepoints);
            // The face's file is read with the same request.
            const std::optional<SystemFace> again = fonts.find(face.request, {});
            // A face taken from the character set's list has to carry a request naming it. The
            // set's own request "#129" would resolve to the system's face, not this one.
            ASSERT_TRUE(again);
            EXPECT_EQ(again->name, face.name);
        }
        EXPECT_EQ(given, c.plan);
    }
}

// The glyph that a code point draws with in `font`, or null (the fallback).
const ImFontGlyph* glyphOf(ImFont* font, ImWchar codepoint) {
    // Returns null, not the font's fallback glyph, for a missing code point, so a gap shows up as
    // null.
    return font->FindGlyphNoFallback(codepoint);
}

// Every code point of a UTF-8 text that `font` has no glyph of.
std::u32string missingGlyphs(ImFont* font, const std::string& text) {
    std::u32string missing;
    const char* at = text.c_str();
    const char* end = at + text.size();
    while (at < end) {
        unsigned int codepoint = 0;
        // Decodes one UTF-8 sequence and moves past as many bytes as it used.
        at += ImTextCharFromUtf8(&codepoint, at, end);
        if (glyphOf(font, static_cast<ImWchar>(codepoint)) == nullptr) {
            missing.push_back(codepoint);
        }
    }
    return missing;
}

// A font atlas of its own (Dear ImGui needs no context to build one).
struct Atlas {
    ImFontAtlas atlas;
    // The first font, which the tests expect to be the only one since the other faces are merged
    // into it.
    ImFont* font() { return atlas.Fonts[0]; }
};

// Whenever no system face contributes glyphs, the atlas must match a default-font-only build: the
// same glyph count and texture size, no Cyrillic 0x0416, and no error. There is exactly one info
// line, and a warning only for the unreadable file.
TEST(InterfaceFontAtlas, WithoutSystemFacesTheDefaultFontAloneIsBuiltWithoutAnError) {
    const struct {
        const char* name;
        std::wstring fallback;
        bool corruptFile;
        bool warns;
    } cases[] = {
        {"no face at all", L"", false, false},
        {"a face that draws none of the glyphs", L"Symbols", false, false},
        {"a face whose file holds no usable font", L"Broken", true, true},
    };
    // Built once with the default font alone. Every case's atlas is compared against it.
    Atlas reference;
    reference.atlas.AddFontDefault();
    ASSERT_TRUE(reference.atlas.Build());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSystemFonts fonts;
        fonts.fallback = c.fallback;
        if (c.corruptFile) {
            // The broken face claims Cyrillic, so planning picks it, and only reading its file
            // fails.
            fonts.faces[L"Broken"] = {{0x0400, 0x04FF}};
            // A TrueType offset table without any table: no character map.
            fonts.files[L"Broken"] = FontFile{{0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0};
        }
        LogCapture log(common::LogLevel::Info);
        Atlas built;

        // English brings no CJK script, so only the Latin face requests are tried.
        const InterfaceFontSummary summary =
            buildInterfaceFonts(built.atlas, fonts, {0x0409}, decodeDoubleByte);

        EXPECT_TRUE(summary.built);
        EXPECT_TRUE(summary.faces.empty());
        ASSERT_EQ(built.atlas.Fonts.Size, 1);
        // Equal glyph counts mean nothing was merged in.
        EXPECT_EQ(built.font()->Glyphs.Size, reference.font()->Glyphs.Size) << "the default font's glyphs";
        EXPECT_EQ(built.atlas.TexWidth, reference.atlas.TexWidth);
        EXPECT_EQ(built.atlas.TexHeight, reference.atlas.TexHeight);
        EXPECT_EQ(glyphOf(built.font(), 0x0416), nullptr);
        EXPECT_TRUE(log.messages(common::LogLevel::Error).empty());
        EXPECT_EQ(log.messages(common::LogLevel::Warn).size(), c.warns ? 1u : 0u);
        EXPECT_EQ(
            log.messages(common::LogLevel::Info),
            std::vector<std::string>{"Interface font: the default font only (no system face adds glyphs)"});
    }
}

// The faces of this machine, through GDI: under Wine the host's fonts.
TEST(InterfaceFontAtlas, NamesInTheUsersScriptsHaveTheirGlyphsAndLatinKeepsTheDefaultFont) {
    Atlas reference;
    reference.atlas.AddFontDefault();
    ASSERT_TRUE(reference.atlas.Build());
    const std::unique_ptr<ISystemFonts> system = createGdiSystemFonts();
    // Checks whether the system's face for GB 2312 draws 0x9EA6. If none does, the CJK cases are
    // passed over rather than failed.
    const std::optional<SystemFace> han = system->find({L"", Charset::Gb2312}, {{0x9EA6, 0x9EA6}});
    const bool cjkFace = han && !han->covered.empty();
    // These names need Cyrillic, Greek, extended Latin and the en dash, none of which the default
    // font has on its own. Every case checks them, CJK or not.
    const std::vector<std::string> latinGreekCyrillic = {
        "Микрофон (USB Audio Device)", "Μικρόφωνο (Realtek Audio)", "Mikrofon (Łódź Ünterwegs) – Ảnh"};
    const struct {
        const char* name;
        std::vector<std::uint16_t> languages;
        std::vector<std::string> names;
        bool cjk;
    } cases[] = {
        {"English", {0x0409}, latinGreekCyrillic, false},
        {"Russian", {0x0419}, latinGreekCyrillic, false},
        {"Simplified Chinese", {0x0804}, {"麦克风 (USB Audio Device)", "立体声混音"}, true},
        {"Japanese", {0x0411}, {"マイク (Realtek Audio)", "内蔵マイク", "ヘッドセット マイク"}, true},
        {"Korean", {0x0412}, {"마이크 (USB Audio Device)", "헤드셋 마이크", "스테레오 믹스"}, true},
        {"Traditional Chinese", {0x0404}, {"麥克風 (USB Audio Device)", "立體聲混音"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.cjk && !cjkFace) {
            std::printf("no face on this machine draws CJK ideographs: %s left out\n", c.name);
            continue;
        }
        Atlas built;
        LogCapture log(common::LogLevel::Info);

        const InterfaceFontSummary summary =
            buildInterfaceFonts(built.atlas, *system, c.languages, decodeDoubleByte);

        ASSERT_TRUE(summary.built);
        ASSERT_TRUE(built.atlas.IsBuilt());
        ASSERT_EQ(built.atlas.Fonts.Size, 1) << "one font, the others merged into it";
        ImFont* font = built.font();
        // Merged faces must not change the font's size; they follow the default font's.
        EXPECT_EQ(font->FontSize, reference.font()->FontSize);
        // Basic Latin and Latin-1 keep the default font's glyphs.
        for (const ImWchar ch :
             {ImWchar('A'), ImWchar('g'), ImWchar('?'), ImWchar(0x00E9), ImWchar(0x00FC)}) {
            SCOPED_TRACE(ch);
            const ImFontGlyph* glyph = glyphOf(font, ch);
            const ImFontGlyph* expected = glyphOf(reference.font(), ch);
            ASSERT_NE(glyph, nullptr);
            EXPECT_EQ(glyph->AdvanceX, expected->AdvanceX);
            EXPECT_EQ(glyph->X0, expected->X0);
            EXPECT_EQ(glyph->Y0, expected->Y0);
            EXPECT_EQ(glyph->X1, expected->X1);
            EXPECT_EQ(glyph->Y1, expected->Y1);
        }
        for (const std::string& name : c.names) {
            SCOPED_TRACE(name);
            EXPECT_TRUE(missingGlyphs(font, name).empty());
        }
        for (const std::string& name : latinGreekCyrillic) {
            EXPECT_TRUE(missingGlyphs(font, name).empty()) << name;
        }
        // A user with no CJK language must get no kana, so CJK glyphs are only merged when a
        // script asks for them.
        if (!c.cjk) {
            EXPECT_FALSE(missingGlyphs(font, "マ").empty())
                << "no CJK glyphs for a user without a CJK language";
        }
        EXPECT_TRUE(log.messages(common::LogLevel::Error).empty());
        EXPECT_TRUE(log.messages(common::LogLevel::Warn).empty());
        ASSERT_EQ(log.messages(common::LogLevel::Info).size(), 1u);
        // rfind with position 0 matches only at the start, so this checks that the single info
        // line begins with that prefix.
        EXPECT_EQ(log.messages(common::LogLevel::Info)[0].rfind("Interface font: glyphs merged from ", 0), 0u)
            << log.messages(common::LogLevel::Info)[0];
    }
}

// A face in a TrueType collection other than the first: its file is the whole
// collection and the face is found in it.
TEST(InterfaceFontAtlas, AFaceOfACollectionIsReadWithItsIndex) {
    const std::unique_ptr<ISystemFonts> system = createGdiSystemFonts();
    const struct {
        const wchar_t* face;
        int index;
    } cases[] = {{L"WenQuanYi Micro Hei", 0}, {L"WenQuanYi Micro Hei Mono", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.face, c.face + std::wcslen(c.face)));
        // Skips unless the face is installed under its own name. A substituted face would not be
        // the collection's.
        const std::optional<SystemFace> face = system->find({c.face}, {{0x4E00, 0x4E00}});
        if (!face || face->name != c.face) {
            GTEST_SKIP() << "the collection of this face is not installed";
        }
        const std::optional<FontFile> file = system->read({c.face});
        ASSERT_TRUE(file);
        ASSERT_GE(file->data.size(), 4u);
        // The file is the whole collection, starting with "ttcf", and the face index picks the
        // face within it. The Mono face is the second one.
        EXPECT_EQ(std::string(file->data.begin(), file->data.begin() + 4), "ttcf");
        EXPECT_EQ(file->faceIndex, c.index);
    }
}

// The faces of this machine's CJK character sets, through GDI: each listed
// once, none a vertical variant, and each given as itself when asked for by
// its name (as the planning asks for them).
TEST(SystemFontFaces, EachFaceOfACharsetIsListedOnceAndGivenByItsName) {
    const std::unique_ptr<ISystemFonts> system = createGdiSystemFonts();
    const struct {
        const char* name;
        Charset charset;
    } cases[] = {{"Shift JIS", Charset::ShiftJis},
                 {"Hangul", Charset::Hangul},
                 {"GB 2312", Charset::Gb2312},
                 {"Big5", Charset::ChineseBig5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::wstring> names = system->facesOf(c.charset);
        if (names.empty()) {
            std::printf("no face of the %s character set on this machine: left out\n", c.name);
            continue;
        }
        for (const std::wstring& name : names) {
            SCOPED_TRACE(common::wideToUtf8(name));
            ASSERT_FALSE(name.empty());
            // Names starting with '@' are vertical variants and must not be listed.
            EXPECT_NE(name[0], L'@') << "a vertical variant";
            EXPECT_EQ(std::count(names.begin(), names.end(), name), 1);
            // Asking by name together with the character set must give that same face. Planning
            // relies on this when it tries a set's other faces.
            const std::optional<SystemFace> face = system->find({name, c.charset}, {});
            ASSERT_TRUE(face);
            EXPECT_EQ(face->name, name);
        }
        // The face the system picks for the set alone has to be in the list, so it can be weighed
        // against the listed faces.
        const std::optional<SystemFace> chosen = system->find({L"", c.charset}, {});
        ASSERT_TRUE(chosen);
        EXPECT_NE(std::find(names.begin(), names.end(), chosen->name), names.end())
            << "the face that the system gives for the set is one of them: "
            << common::wideToUtf8(chosen->name);
    }
}

} // namespace
} // namespace tessun::test
