#include "tests/ui/ScreenText.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <tuple>

#include "tests/process/WindowProbe.h"

namespace tessun::test {

namespace {

constexpr int kScale = 3;

// A word as matched: letters and digits only, lower case. OCR often misreads
// punctuation, and a word of punctuation alone ("&", "-") is not matched.
std::string matchable(const std::string& word) {
    std::string out;
    for (const char c : word) {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        }
    }
    return out;
}

std::vector<std::string> matchableWords(const std::string& phrase) {
    std::istringstream in(phrase);
    std::vector<std::string> words;
    std::string word;
    while (in >> word) {
        if (std::string m = matchable(word); !m.empty()) {
            words.push_back(std::move(m));
        }
    }
    return words;
}

} // namespace

std::optional<ScreenText> ScreenText::read(const std::filesystem::path& png, std::string* error,
                                           const std::string& languages) {
    const auto fail = [error](const std::string& why) -> std::optional<ScreenText> {
        if (error) {
            *error = why;
        }
        return std::nullopt;
    };
    // Two readings of the enlarged picture, made dark on light:
    //  - each pixel's brightest channel, contrast stretched: every coloured
    //    text (red among it) on the dark panel;
    //  - each pixel's dimmest channel, cut at three quarters: white text
    //    only, which then stands out on any coloured button.
    // One OCR thread each: far quicker on a busy machine.
    struct Pass {
        const char* suffix;
        const char* filter;
    };
    const Pass passes[] = {
        {"-ocr", "-separate -evaluate-sequence max -resize 300% -level 30%,80% -negate"},
        {"-ocr-white", "-separate -evaluate-sequence min -threshold 75% -negate -resize 300%"}};
    std::filesystem::path base = png;
    base.replace_extension();
    std::string command = "true";
    for (const Pass& pass : passes) {
        const std::string out = probe::unixPath(base.string() + pass.suffix);
        std::error_code ec;
        std::filesystem::remove(base.string() + pass.suffix + ".tsv", ec);
        command += " && convert '" + probe::unixPath(png) + "' " + pass.filter + " '" + out +
                   ".png' && OMP_THREAD_LIMIT=1 tesseract '" + out + ".png' '" + out + "' -l " + languages +
                   " --psm 6 tsv >/dev/null 2>&1";
    }
    const int code = probe::runHostCommand(command);
    if (code != 0) {
        return fail("OCR exited with " + std::to_string(code) + " (is tesseract-ocr installed?)");
    }
    ScreenText result;
    int lineBase = 0;
    for (const Pass& pass : passes) {
        const std::filesystem::path tsv = base.string() + pass.suffix + ".tsv";
        std::ifstream in(tsv);
        if (!in) {
            return fail("OCR wrote no " + tsv.string());
        }
        std::string row;
        std::getline(in, row); // header
        std::map<std::tuple<int, int, int>, int> lineNumbers;
        while (std::getline(in, row)) {
            std::istringstream fields(row);
            std::vector<std::string> cells;
            std::string cell;
            while (std::getline(fields, cell, '\t')) {
                cells.push_back(cell);
            }
            // level page block paragraph line word left top width height confidence text
            if (cells.size() < 12 || cells[0] != "5" ||
                cells[11].find_first_not_of(' ') == std::string::npos) {
                continue;
            }
            const auto key = std::make_tuple(std::stoi(cells[2]), std::stoi(cells[3]), std::stoi(cells[4]));
            const auto found =
                lineNumbers.emplace(key, lineBase + static_cast<int>(lineNumbers.size())).first;
            ScreenWord word;
            word.text = cells[11];
            word.left = std::stoi(cells[6]) / kScale;
            word.top = std::stoi(cells[7]) / kScale;
            word.width = std::stoi(cells[8]) / kScale;
            word.height = std::stoi(cells[9]) / kScale;
            word.line = found->second;
            result.words_.push_back(word);
        }
        lineBase += static_cast<int>(lineNumbers.size());
    }
    return result;
}

std::string ScreenText::text() const {
    std::string out;
    for (std::size_t i = 0; i < words_.size(); ++i) {
        if (i > 0) {
            out += words_[i].line == words_[i - 1].line ? " " : "\n";
        }
        out += words_[i].text;
    }
    return out;
}

bool ScreenText::shows(const std::string& phrase) const {
    return find(phrase).has_value();
}

std::optional<ScreenText::Box> ScreenText::find(const std::string& phrase) const {
    const std::vector<std::string> wanted = matchableWords(phrase);
    if (wanted.empty()) {
        return std::nullopt;
    }
    // The words that can match, in reading order.
    std::vector<const ScreenWord*> candidates;
    std::vector<std::string> texts;
    for (const ScreenWord& word : words_) {
        if (std::string m = matchable(word.text); !m.empty()) {
            candidates.push_back(&word);
            texts.push_back(std::move(m));
        }
    }
    for (std::size_t start = 0; start + wanted.size() <= candidates.size(); ++start) {
        bool match = true;
        for (std::size_t k = 0; k < wanted.size() && match; ++k) {
            match = texts[start + k] == wanted[k] && candidates[start + k]->line == candidates[start]->line;
        }
        if (!match) {
            continue;
        }
        int left = candidates[start]->left;
        int top = candidates[start]->top;
        int right = left;
        int bottom = top;
        for (std::size_t k = 0; k < wanted.size(); ++k) {
            const ScreenWord& word = *candidates[start + k];
            left = std::min(left, word.left);
            top = std::min(top, word.top);
            right = std::max(right, word.left + word.width);
            bottom = std::max(bottom, word.top + word.height);
        }
        return Box{left, top, right - left, bottom - top};
    }
    return std::nullopt;
}

} // namespace tessun::test
