// Reads the text of a screenshot with OCR (Debian's tesseract, run on the
// host), so that a test can see what the real window shows and find a
// button by its label, as a user does.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessun::test {

// One word as OCR read it, in the screenshot's pixels.
struct ScreenWord {
    std::string text;
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
    int line = 0; // words of one text line share it
};

class ScreenText {
public:
    // Reads `png` (enlarged three times, light text made dark for the OCR,
    // once for text of any colour and once for white text on buttons; the
    // words of both readings are kept, the first's first); empty, with
    // `error` set, when the OCR could not run.
    // `languages` are tesseract's ("eng", "eng+rus"); other languages than
    // English need their tesseract-ocr-* package.
    static std::optional<ScreenText> read(const std::filesystem::path& png, std::string* error = nullptr,
                                          const std::string& languages = "eng");

    // The words, one text line per line.
    std::string text() const;
    // Whether the words of `phrase` appear one after another on one line
    // (letters and digits compared without case; punctuation, which OCR often
    // misreads, is left out).
    bool shows(const std::string& phrase) const;
    // The box (in screenshot pixels) around the words of `phrase` on one line.
    struct Box {
        int left = 0;
        int top = 0;
        int width = 0;
        int height = 0;
        int centreX() const { return left + width / 2; }
        int centreY() const { return top + height / 2; }
    };
    std::optional<Box> find(const std::string& phrase) const;

    const std::vector<ScreenWord>& words() const { return words_; }

private:
    std::vector<ScreenWord> words_;
};

} // namespace tessun::test
