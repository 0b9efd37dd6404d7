// Device names in other scripts on the real Tessun.exe window, for a user
// whose language is Chinese (the test program runs with a Chinese locale,
// which Wine passes on to the programs it starts): the program merges the
// glyphs of Cyrillic and of common Chinese from the machine's faces.
// Screenshots: "sections-names-*.png" in the build folder's "screenshots".
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tests/process/ProcessTestSupport.h"
#include "tests/process/WindowProbe.h"
#include "tests/ui/ScreenText.h"
#include "tests/ui/WindowSections.h"

namespace tessun::test {
namespace {

// The words OCR read on the screen row of `box` (both readings).
std::vector<ScreenWord> rowOf(const ScreenText& shown, const ScreenText::Box& box) {
    std::vector<ScreenWord> row;
    for (const ScreenWord& word : shown.words()) {
        const int middle = word.top + word.height / 2;
        if (middle >= box.top && middle <= box.top + box.height) {
            row.push_back(word);
        }
    }
    return row;
}

// The row shows words of the name before `box` and no "?", the glyph that
// stands in for a letter the font lacks.
void expectNameDrawn(const ScreenText& shown, const ScreenText::Box& box, const std::string& what) {
    SCOPED_TRACE(what);
    const std::vector<ScreenWord> row = rowOf(shown, box);
    EXPECT_TRUE(std::any_of(row.begin(), row.end(),
                            [&box](const ScreenWord& word) { return word.left + word.width < box.left; }))
        << "the name's own words before \"(USB Audio Device)\"; OCR read:\n"
        << shown.text();
    for (const ScreenWord& word : row) {
        EXPECT_EQ(word.text.find('?'), std::string::npos) << "drawn as \"" << word.text << "\"";
    }
}

// A driver that names its devices as Windows names them in the user's
// language: the device box, and the list it opens, draw the names as written.
TEST_F(WindowSections, DeviceNamesInOtherScriptsDrawAsWritten) {
    ASSERT_EQ(GetUserDefaultUILanguage(), 0x0804) << "the test runs as a user of Chinese (PRC)";
    if (probe::runHostCommand("fc-list :lang=zh | grep -q .") != 0) {
        GTEST_SKIP() << "no face on this machine draws Chinese";
    }
    SimDriverProcess driver(temp_.path());
    ASSERT_TRUE(driver.ready());
    const nlohmann::json devices = {
        {"devices",
         {{{"id", "usb-1"}, {"name", "Микрофон (USB Audio Device)"}, {"isDefault", true}},
          {{"id", "usb-2"}, {"name", "麦克风 (USB Audio Device)"}, {"isDefault", false}},
          {{"id", "usb-3"}, {"name", "Headset Microphone"}, {"isDefault", false}}}}};
    httplib::Client control("127.0.0.1", 27015);
    ASSERT_TRUE(control.Post(
        "/sim/fault",
        nlohmann::json{{"method", "GET"}, {"path", "/devices"}, {"status", 200}, {"body", devices.dump()}}
            .dump(),
        "application/json"));
    TessunProcess tessun(temp_.path(), {});
    window_ = tessun.waitUntilStarted();
    ASSERT_NE(window_, nullptr);

    // The box: the first device, in Cyrillic, which OCR reads in Russian too.
    const auto shown = waitForView(showing("USB Audio Device"), "the device box", "names-1-box");
    ASSERT_TRUE(shown);
    const auto box = shown->find("USB Audio Device");
    ASSERT_TRUE(box);
    expectNameDrawn(*shown, *box, "the box");
    std::string error;
    const auto russian = ScreenText::read(screenshotFile("sections-names-1-box"), &error, "eng+rus");
    ASSERT_TRUE(russian) << error;
    EXPECT_TRUE(
        std::any_of(russian->words().begin(), russian->words().end(),
                    [](const ScreenWord& word) { return word.text.find("Микрофон") != std::string::npos; }))
        << "OCR (eng+rus) read:\n"
        << russian->text();

    // The list: the Cyrillic and the Chinese name, each as written.
    const auto list = clickFor(box->centreX(), box->centreY(), showing("Headset Microphone"),
                               "the device list", "names-2-list");
    ASSERT_TRUE(list);
    int rows = 0;
    for (const ScreenWord& word : list->words()) {
        if (word.text == "(USB") {
            expectNameDrawn(*list, {word.left, word.top, word.width, word.height},
                            "the list row at " + std::to_string(word.top));
            ++rows;
        }
    }
    EXPECT_GE(rows, 3) << "the box and both rows of the list; OCR read:\n" << list->text();

    const auto merged = linesWith(folder_.logText(), "Interface font: glyphs merged from");
    ASSERT_EQ(merged.size(), 1u) << folder_.logText();
    std::printf("%s\n", merged[0].c_str());
}

} // namespace
} // namespace tessun::test
