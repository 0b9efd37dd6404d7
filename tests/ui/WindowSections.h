// The fixture of the tests that drive the real Tessun.exe window by mouse
// clicks where the screen shows the buttons (read by OCR): screenshots until
// a view shows, clicks until the view they lead to shows. Screenshots are
// kept in the build folder's "screenshots" folder, named "sections-*.png".
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/process/ProcessTestSupport.h"
#include "tests/process/WindowProbe.h"
#include "tests/ui/ScreenText.h"

namespace tessun::test {

using namespace std::chrono_literals;
using Seen = std::function<bool(const ScreenText&)>;

inline Seen showing(const std::string& phrase) {
    return [phrase](const ScreenText& shown) { return shown.shows(phrase); };
}

class WindowSections : public ::testing::Test {
protected:
    ~WindowSections() override {
        std::printf("clicks: %d, of them repeated because the window did not see them: %d\n", clicks_,
                    repeats_);
    }

    // Takes screenshots of the window until OCR reads what `seen` wants on
    // one, which stays as the screenshot `name`; the text read, or empty
    // after `limit`.
    std::optional<ScreenText> lookFor(const Seen& seen, const std::string& name,
                                      std::chrono::milliseconds limit) {
        const fs::path file = screenshotFile("sections-" + name);
        std::optional<ScreenText> read;
        waitUntil(
            [&] {
                restPointer();
                std::string error;
                if (!probe::screenshot(window_, file, &error)) {
                    lastError_ = error;
                    return false;
                }
                read = ScreenText::read(file, &error);
                lastError_ = error;
                return read && seen(*read);
            },
            limit);
        lastRead_ = read ? read->text() : std::string("nothing");
        return read && seen(*read) ? read : std::nullopt;
    }

    std::optional<ScreenText> waitForView(const Seen& seen, const std::string& what,
                                          const std::string& name) {
        auto shown = lookFor(seen, name, 30s);
        if (!shown) {
            ADD_FAILURE() << "never shown: " << what << " " << lastError_ << "; OCR read last:\n"
                          << lastRead_;
        }
        return shown;
    }

    // Clicks at (x, y) until the view that the click leads to shows. A user
    // whose click did nothing clicks again, and so does this (twice at most,
    // counted and printed).
    std::optional<ScreenText> clickFor(int x, int y, const Seen& seen, const std::string& what,
                                       const std::string& name) {
        for (int attempt = 1; attempt <= 3; ++attempt) {
            ++clicks_;
            if (!probe::click(window_, x, y)) {
                ADD_FAILURE() << "the click at " << x << "," << y << " could not be sent";
                return std::nullopt;
            }
            if (auto shown = lookFor(seen, name, attempt < 3 ? 8s : 30s)) {
                return shown;
            }
            ++repeats_;
        }
        ADD_FAILURE() << "never shown after clicking for it: " << what << " " << lastError_
                      << "; OCR read last:\n"
                      << lastRead_;
        return std::nullopt;
    }

    // Clicks the middle of the words `label` as the screen `shown` has them.
    std::optional<ScreenText> pressFor(const ScreenText& shown, const std::string& label, const Seen& seen,
                                       const std::string& what, const std::string& name) {
        const auto box = shown.find(label);
        if (!box) {
            ADD_FAILURE() << "no \"" << label << "\" on screen; OCR read:\n" << shown.text();
            return std::nullopt;
        }
        return clickFor(box->centreX(), box->centreY(), seen, what, name);
    }

    // Taps the middle of the words `label` once (press and release reach the
    // window together) and waits for the view the tap leads to.
    std::optional<ScreenText> tapFor(const ScreenText& shown, const std::string& label, const Seen& seen,
                                     const std::string& name) {
        const auto box = shown.find(label);
        if (!box) {
            ADD_FAILURE() << "no \"" << label << "\" on screen; OCR read:\n" << shown.text();
            return std::nullopt;
        }
        if (!probe::tap(window_, box->centreX(), box->centreY())) {
            ADD_FAILURE() << "the tap on \"" << label << "\" could not be sent";
            return std::nullopt;
        }
        auto after = lookFor(seen, name, 30s);
        if (!after) {
            ADD_FAILURE() << "a tap on \"" << label << "\" did nothing " << lastError_ << "; OCR read last:\n"
                          << lastRead_;
        }
        return after;
    }

    // The pointer rests in the empty top right corner of the panel, where it
    // highlights no control.
    void restPointer() {
        if (const auto rect = probe::clientRectOnScreen(window_)) {
            SetCursorPos(rect->x + rect->width - 6, rect->y + 6);
        }
    }

    TempDir temp_{"tessun-sections"};
    ProgramFolder folder_;
    HWND window_ = nullptr;

private:
    std::string lastRead_;
    std::string lastError_;
    int clicks_ = 0;
    int repeats_ = 0;
};

} // namespace tessun::test
