// The window's font at start-up: how long building it takes and how large
// its atlas is, with this machine's faces (under Wine, the host's fonts), for
// the code points the program merges for a user of each language (CJK
// scripts add their common characters), and for every CJK character.
// Each row: the faces' lookup and file reads, the atlas build, the RGBA
// conversion that the Direct3D renderer asks for, the merged glyphs, the
// texture's size and the memory the pixels keep (8-bit alpha and RGBA); then
// the faces each row's glyphs came from.
//
//   bench_fonts [rounds, default 5]
#include <windows.h>

#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "apps/GlyphRanges.h"
#include "apps/InterfaceFonts.h"
#include "apps/SystemFonts.h"
#include "common/Logger.h"
#include "common/TextEncoding.h"

namespace {

using namespace tessun::apps;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

CodepointSet setOf(const ImWchar* pairs) {
    std::vector<CodepointRange> ranges;
    for (; pairs[0] != 0; pairs += 2) {
        ranges.push_back({pairs[0], pairs[1]});
    }
    return normalized(std::move(ranges));
}

CodepointSet joined(std::vector<CodepointSet> sets) {
    std::vector<CodepointRange> ranges;
    for (const CodepointSet& set : sets) {
        ranges.insert(ranges.end(), set.begin(), set.end());
    }
    return subtract(normalized(std::move(ranges)), defaultFontCodepoints());
}

struct Row {
    const char* name;
    CodepointSet wanted;
};

struct Figures {
    double buildMs = 0.0;
    double rgbaMs = 0.0;
    int glyphs = 0;
    int width = 0;
    int height = 0;
    std::string faces; // each merged face with its glyphs
};

Figures measure(ISystemFonts& fonts, const std::vector<FaceRequest>& requests, const CodepointSet& wanted) {
    ImFontAtlas atlas;
    const auto start = Clock::now();
    const InterfaceFontSummary summary = buildMergedFonts(atlas, fonts, requests, wanted);
    Figures figures;
    figures.buildMs = msSince(start);
    for (const auto& [name, glyphs] : summary.faces) {
        figures.faces += (figures.faces.empty() ? "" : ", ") + tessun::common::wideToUtf8(name) + " (" +
                         std::to_string(glyphs) + ")";
    }
    unsigned char* pixels = nullptr;
    const auto convert = Clock::now();
    atlas.GetTexDataAsRGBA32(&pixels, &figures.width, &figures.height);
    figures.rgbaMs = msSince(convert);
    figures.glyphs = atlas.Fonts[0]->Glyphs.Size;
    return figures;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    const int rounds = std::max(1, argc > 1 ? static_cast<int>(std::wcstol(argv[1], nullptr, 10)) : 5);
    // The INFO lines of each build would drown the table.
    tessun::common::setLogger(tessun::common::createMultiSinkLogger({}));

    ImFontAtlas ranges; // the library's range lists
    const auto forScripts = [](const std::vector<CjkScript>& scripts) {
        return mergedCodepoints(scripts, decodeDoubleByte);
    };
    const std::vector<CjkScript> all = {CjkScript::Simplified, CjkScript::Traditional, CjkScript::Japanese,
                                        CjkScript::Korean};
    const std::vector<Row> rows = {
        {"default font only", {}},
        {"any language", forScripts({})},
        {"Simplified Chinese", forScripts({CjkScript::Simplified})},
        {"Traditional Chinese", forScripts({CjkScript::Traditional})},
        {"Japanese", forScripts({CjkScript::Japanese})},
        {"Korean", forScripts({CjkScript::Korean})},
        {"all four CJK scripts", forScripts(all)},
        {"every ideograph, syllable", joined({forScripts(all), setOf(ranges.GetGlyphRangesChineseFull()),
                                              setOf(ranges.GetGlyphRangesKorean())})},
    };

    const std::unique_ptr<ISystemFonts> fonts = createGdiSystemFonts();
    const std::vector<FaceRequest> requests = faceRequests(all);
    std::printf("%-26s %9s %9s %8s %8s %11s %10s\n", "user's language", "build ms", "rgba ms", "glyphs",
                "wanted", "texture", "pixels MB");
    std::vector<std::string> merged;
    for (const Row& row : rows) {
        std::vector<Figures> runs;
        for (int i = 0; i < rounds; ++i) {
            runs.push_back(measure(*fonts, requests, row.wanted));
        }
        std::sort(runs.begin(), runs.end(),
                  [](const Figures& a, const Figures& b) { return a.buildMs < b.buildMs; });
        const Figures& median = runs[runs.size() / 2];
        const double megabytes = static_cast<double>(median.width) * median.height * 5.0 / (1024.0 * 1024.0);
        const std::string texture = std::to_string(median.width) + "x" + std::to_string(median.height);
        std::printf("%-26s %9.1f %9.1f %8d %8zu %11s %10.1f\n", row.name, median.buildMs, median.rgbaMs,
                    median.glyphs, countCodepoints(row.wanted), texture.c_str(), megabytes);
        merged.push_back(std::string(row.name) + ": " + (median.faces.empty() ? "-" : median.faces));
    }
    std::printf("faces merged:\n");
    for (const std::string& line : merged) {
        std::printf("  %s\n", line.c_str());
    }
    std::printf("faces asked for in this order:");
    for (const FaceRequest& request : requests) {
        if (request.name.empty()) {
            std::printf(" [any face of charset %d]", static_cast<int>(request.charset));
        } else {
            std::printf(" [%ls]", request.name.c_str());
        }
    }
    std::printf("\n");
    return 0;
}
