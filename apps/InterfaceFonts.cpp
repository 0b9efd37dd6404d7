#include "apps/InterfaceFonts.h"

#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <utility>

#include "common/Log.h"
#include "common/TextEncoding.h"

namespace tessun::apps {

namespace {

// What Latin, Greek and Cyrillic texts need beyond the default font.
constexpr CodepointRange kInterfaceRanges[] = {
    {0x0100, 0x024F}, // Latin Extended-A and -B
    {0x0370, 0x03FF}, // Greek and Coptic
    {0x0400, 0x052F}, // Cyrillic and Cyrillic Supplement
    {0x1E00, 0x1EFF}, // Latin Extended Additional (Vietnamese among others)
    {0x2000, 0x206F}, // General Punctuation
    {0x20A0, 0x20CF}, // Currency Symbols
    {0x2100, 0x214F}, // Letterlike Symbols
};

// Dear ImGui's range lists (pairs, ended by 0) as a set.
CodepointSet setOf(const ImWchar* pairs) {
    std::vector<CodepointRange> ranges;
    for (; pairs[0] != 0; pairs += 2) {
        ranges.push_back({pairs[0], pairs[1]});
    }
    return normalized(std::move(ranges));
}

// Windows LANGIDs: the primary language in the low ten bits, the sublanguage above.
constexpr std::uint16_t kLangChinese = 0x04;
constexpr std::uint16_t kLangJapanese = 0x11;
constexpr std::uint16_t kLangKorean = 0x12;
constexpr std::uint16_t kSublangChineseSimplified = 0x02;
constexpr std::uint16_t kSublangChineseSingapore = 0x04;

std::vector<FaceRequest> facesFor(CjkScript script) {
    switch (script) {
    case CjkScript::Simplified:
        return {{L"Microsoft YaHei UI"}, {L"Microsoft YaHei"}, {L"", Charset::Gb2312}};
    case CjkScript::Japanese:
        return {{L"Yu Gothic UI"}, {L"Meiryo UI"}, {L"", Charset::ShiftJis}};
    case CjkScript::Korean:
        return {{L"Malgun Gothic"}, {L"", Charset::Hangul}};
    case CjkScript::Traditional:
    default:
        return {{L"Microsoft JhengHei UI"}, {L"Microsoft JhengHei"}, {L"", Charset::ChineseBig5}};
    }
}

// The double-byte characters of a code page's block: lead bytes `leads`,
// trail bytes `trails`, kept where they decode into `block`.
struct DoubleByteBlock {
    unsigned codePage;
    CodepointRange leads;
    std::vector<CodepointRange> trails;
    CodepointRange block;
};

CodepointSet decodeBlock(const DoubleByteBlock& source, const DoubleByteDecoder& decode) {
    std::vector<CodepointRange> found;
    for (std::uint32_t lead = source.leads.first; lead <= source.leads.last; ++lead) {
        for (const CodepointRange& trails : source.trails) {
            for (std::uint32_t trail = trails.first; trail <= trails.last; ++trail) {
                const std::optional<std::uint32_t> codepoint = decode(
                    source.codePage, static_cast<unsigned char>(lead), static_cast<unsigned char>(trail));
                if (codepoint && *codepoint >= source.block.first && *codepoint <= source.block.last) {
                    found.push_back({*codepoint, *codepoint});
                }
            }
        }
    }
    return normalized(std::move(found));
}

CodepointSet with(CodepointSet set, std::vector<CodepointRange> more) {
    more.insert(more.end(), set.begin(), set.end());
    return normalized(std::move(more));
}

// The glyph ranges of a face for Dear ImGui, which keeps only the Basic
// Multilingual Plane: pairs ended by 0.
std::vector<ImWchar> imguiRanges(const CodepointSet& set) {
    std::vector<ImWchar> pairs;
    for (const CodepointRange& range : set) {
        if (range.first > 0xFFFF) {
            break;
        }
        pairs.push_back(static_cast<ImWchar>(range.first));
        pairs.push_back(static_cast<ImWchar>(std::min<std::uint32_t>(range.last, 0xFFFF)));
    }
    pairs.push_back(0);
    return pairs;
}

std::string describe(const InterfaceFontSummary& summary) {
    std::ostringstream text;
    for (std::size_t i = 0; i < summary.faces.size(); ++i) {
        text << (i == 0 ? "" : ", ") << common::wideToUtf8(summary.faces[i].first) << " ("
             << summary.faces[i].second << " glyphs)";
    }
    return text.str();
}

// A face that may give glyphs for a request: the request that gives it, and
// how many of the missing code points it draws.
struct Candidate {
    FaceRequest request;
    SystemFace face;
    std::size_t draws = 0;
};

// The faces that may give glyphs for `request`, in the order they give them:
// the one the system gives and, for a request of a character set whose face
// leaves some of `missing` without a glyph, each other installed face of
// that set (asked for by its name), the one that draws most first. The
// system's choice for a character set is no promise of its script's glyphs:
// a fallback face can claim a set of which it draws a few characters.
std::vector<Candidate> candidatesFor(ISystemFonts& fonts, const FaceRequest& request,
                                     const CodepointSet& missing) {
    std::vector<Candidate> candidates;
    const auto add = [&candidates, &missing](FaceRequest asked, SystemFace face) {
        const std::size_t draws = countCodepoints(intersect(face.covered, missing));
        candidates.push_back({std::move(asked), std::move(face), draws});
    };
    if (std::optional<SystemFace> face = fonts.find(request, missing)) {
        add(request, std::move(*face));
    }
    const bool ofACharset = request.name.empty() && request.charset != Charset::Default;
    if (!ofACharset || (!candidates.empty() && candidates.front().draws == countCodepoints(missing))) {
        return candidates;
    }
    const auto known = [&candidates](const std::wstring& name) {
        return std::any_of(candidates.begin(), candidates.end(),
                           [&name](const Candidate& candidate) { return candidate.face.name == name; });
    };
    for (const std::wstring& name : fonts.facesOf(request.charset)) {
        if (known(name)) {
            continue;
        }
        FaceRequest byName{name, request.charset};
        std::optional<SystemFace> face = fonts.find(byName, missing);
        // A face given as another one is that other face, tried once.
        if (face && !known(face->name)) {
            add(std::move(byName), std::move(*face));
        }
    }
    // Among equals the system's face stays first, the others in the system's order.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.draws > b.draws; });
    return candidates;
}

} // namespace

CodepointSet defaultFontCodepoints() {
    return {{0x0020, 0x00FF}};
}

CodepointSet latinGreekCyrillicCodepoints() {
    return normalized({std::begin(kInterfaceRanges), std::end(kInterfaceRanges)});
}

std::vector<CjkScript> cjkScriptsOf(const std::vector<std::uint16_t>& languages) {
    std::vector<CjkScript> scripts;
    for (const std::uint16_t language : languages) {
        const std::uint16_t primary = language & 0x3FF;
        const std::uint16_t sub = language >> 10;
        std::optional<CjkScript> script;
        if (primary == kLangJapanese) {
            script = CjkScript::Japanese;
        } else if (primary == kLangKorean) {
            script = CjkScript::Korean;
        } else if (primary == kLangChinese) {
            script = sub == kSublangChineseSimplified || sub == kSublangChineseSingapore
                         ? CjkScript::Simplified
                         : CjkScript::Traditional;
        }
        if (script && std::find(scripts.begin(), scripts.end(), *script) == scripts.end()) {
            scripts.push_back(*script);
        }
    }
    return scripts;
}

CodepointSet cjkCodepoints(CjkScript script, const DoubleByteDecoder& decode) {
    // The library's lists need no context.
    ImFontAtlas lists;
    constexpr CodepointRange kPunctuation{0x3000, 0x303F};
    constexpr CodepointRange kFullWidth{0xFF00, 0xFFEF};
    switch (script) {
    case CjkScript::Simplified:
        return setOf(lists.GetGlyphRangesChineseSimplifiedCommon());
    case CjkScript::Japanese:
        return setOf(lists.GetGlyphRangesJapanese());
    case CjkScript::Korean:
        // KS X 1001: lead bytes 0xB0 to 0xC8 hold the Hangul syllables.
        return with(decodeBlock({949, {0xB0, 0xC8}, {{0xA1, 0xFE}}, {0xAC00, 0xD7A3}}, decode),
                    {kPunctuation, {0x3130, 0x318F}, kFullWidth}); // and the compatibility jamo
    case CjkScript::Traditional:
    default:
        // Big5: lead bytes 0xA4 to 0xC6 hold the ideographs of the first level.
        return with(decodeBlock({950, {0xA4, 0xC6}, {{0x40, 0x7E}, {0xA1, 0xFE}}, {0x4E00, 0x9FFF}}, decode),
                    {kPunctuation, {0x3100, 0x312F}, kFullWidth}); // and bopomofo
    }
}

CodepointSet mergedCodepoints(const std::vector<CjkScript>& scripts, const DoubleByteDecoder& decode) {
    CodepointSet set = latinGreekCyrillicCodepoints();
    for (const CjkScript script : scripts) {
        const CodepointSet cjk = cjkCodepoints(script, decode);
        set = with(std::move(set), {cjk.begin(), cjk.end()});
    }
    return subtract(set, defaultFontCodepoints());
}

std::vector<FaceRequest> faceRequests(const std::vector<CjkScript>& scripts) {
    std::vector<FaceRequest> requests = {{L"Segoe UI"}, {L"Tahoma"}};
    for (const CjkScript script : scripts) {
        const std::vector<FaceRequest> faces = facesFor(script);
        requests.insert(requests.end(), faces.begin(), faces.end());
    }
    return requests;
}

std::vector<MergedFace> planMergedFaces(ISystemFonts& fonts, const std::vector<FaceRequest>& requests,
                                        const CodepointSet& wanted) {
    std::vector<MergedFace> plan;
    CodepointSet missing = wanted;
    for (const FaceRequest& request : requests) {
        if (missing.empty()) {
            break;
        }
        for (Candidate& candidate : candidatesFor(fonts, request, missing)) {
            // The system may say the face draws more than it was asked about.
            CodepointSet gives = intersect(candidate.face.covered, missing);
            if (gives.empty()) {
                continue;
            }
            missing = subtract(missing, gives);
            plan.push_back({std::move(candidate.request), std::move(candidate.face.name), std::move(gives)});
        }
    }
    return plan;
}

InterfaceFontSummary buildInterfaceFonts(ImFontAtlas& atlas, ISystemFonts& fonts,
                                         const std::vector<std::uint16_t>& languages,
                                         const DoubleByteDecoder& decode) {
    const std::vector<CjkScript> scripts = cjkScriptsOf(languages);
    return buildMergedFonts(atlas, fonts, faceRequests(scripts), mergedCodepoints(scripts, decode));
}

InterfaceFontSummary buildMergedFonts(ImFontAtlas& atlas, ISystemFonts& fonts,
                                      const std::vector<FaceRequest>& requests, const CodepointSet& wanted) {
    atlas.Clear();
    const std::vector<MergedFace> plan = planMergedFaces(fonts, requests, wanted);

    // The font files and ranges stay here until the atlas is built.
    std::vector<FontFile> files;
    std::vector<std::vector<ImWchar>> ranges;
    files.reserve(plan.size());
    ranges.reserve(plan.size());
    InterfaceFontSummary summary;
    atlas.AddFontDefault();
    for (const MergedFace& face : plan) {
        std::optional<FontFile> file = fonts.read(face.request);
        if (!file || file->data.empty()) {
            continue;
        }
        files.push_back(std::move(*file));
        ranges.push_back(imguiRanges(face.codepoints));
        ImFontConfig config;
        config.MergeMode = true;
        config.FontNo = files.back().faceIndex;
        config.FontDataOwnedByAtlas = false;
        // Snapped to whole pixels like the default font, which needs no
        // oversampling then: a smaller atlas.
        config.PixelSnapH = true;
        config.OversampleH = 1;
        config.OversampleV = 1;
        std::snprintf(config.Name, sizeof(config.Name), "%s", common::wideToUtf8(face.name).c_str());
        atlas.AddFontFromMemoryTTF(files.back().data.data(), static_cast<int>(files.back().data.size()),
                                   kInterfaceFontPixels, &config, ranges.back().data());
        summary.faces.emplace_back(face.name, countCodepoints(face.codepoints));
    }
    summary.built = atlas.Build();
    if (!summary.built && !summary.faces.empty()) {
        common::logWarn("Interface font: the glyphs of ", describe(summary),
                        " could not be used; drawing with the default font only");
        atlas.Clear();
        atlas.AddFontDefault();
        summary.faces.clear();
        summary.built = atlas.Build();
    }
    // The glyphs are in the atlas now: the files are not needed any more.
    atlas.ClearInputData();
    if (summary.faces.empty()) {
        common::logInfo("Interface font: the default font only (no system face adds glyphs)");
    } else {
        common::logInfo("Interface font: glyphs merged from ", describe(summary));
    }
    return summary;
}

} // namespace tessun::apps
