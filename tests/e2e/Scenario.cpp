/*
 * Drives Tessun's window and the simulated driver for end-to-end scenarios. ProgramWindow finds
 * buttons by their pixels: it screenshots the window to a scratch PNG, flood-fills regions in
 * button colours and sorts their bounding boxes, so callers pick a button by its size and its
 * position among buttons of that size. trainThroughWindow combines those clicks with playback into
 * the microphone and the driver's training state, then waits for the program's log to show a
 * reload. playAndCountTaps gives the measured taps of a fixture, and offlineTaps gives the
 * expected count. ProgramSession owns the program and driver child processes and the per-user
 * configuration folder.
 */
#include "tests/e2e/Scenario.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <shlobj.h>

#include "audio/AudioCapture.h"
#include "sim/offline/OfflineDetection.h"
#include "common/TextEncoding.h"
#include "tests/process/WindowProbe.h"

namespace tessun::e2e {

namespace probe = test::probe;
using json = nlohmann::json;

namespace {

// The colours of an enabled button of the window's dark style: normal,
// hovered and pressed, over the panel's background.
bool isButtonColour(unsigned rgb) {
    static const unsigned kColours[] = {0x244670, 0x4296FA, 0x0F87FA};
    const int r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
    for (const unsigned c : kColours) {
        const int cr = (c >> 16) & 0xFF, cg = (c >> 8) & 0xFF, cb = c & 0xFF;
        // Each channel may differ by up to 12 from a listed colour. A pixel 12 off in every
        // channel still matches, but one that is 13 off in any single channel is rejected.
        if (std::abs(r - cr) <= 12 && std::abs(g - cg) <= 12 && std::abs(b - cb) <= 12) {
            return true;
        }
    }
    return false;
}

} // namespace

std::optional<ProgramWindow> ProgramWindow::find(milliseconds limit) {
    const HWND window = probe::findMainWindow(limit);
    if (!window) {
        return std::nullopt;
    }
    return ProgramWindow(window);
}

bool ProgramWindow::screenshot(const std::filesystem::path& png, std::string* error) const {
    return probe::screenshot(window_, png, error);
}

std::vector<ButtonRect> ProgramWindow::buttons(const std::filesystem::path& scratchPng) const {
    std::vector<ButtonRect> found;
    if (!probe::screenshot(window_, scratchPng)) {
        return found;
    }
    const auto image = probe::loadImage(scratchPng);
    if (!image) {
        return found;
    }
    const int w = image->width, h = image->height;
    // One flag per pixel, so each pixel joins at most one region and the outer scan skips pixels
    // that are already filled.
    std::vector<char> seen(static_cast<std::size_t>(w) * h, 0);
    std::vector<std::pair<int, int>> stack;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const std::size_t at = static_cast<std::size_t>(y) * w + x;
            if (seen[at] || !isButtonColour(image->pixel(x, y))) {
                continue;
            }
            // One connected region of button colour: the label's pixels are
            // inside it, its border holds it together.
            int minX = x, maxX = x, minY = y, maxY = y;
            // An explicit stack instead of recursion keeps a large region from exhausting the call
            // stack.
            stack.assign(1, {x, y});
            seen[at] = 1;
            while (!stack.empty()) {
                const auto [px, py] = stack.back();
                stack.pop_back();
                minX = std::min(minX, px);
                maxX = std::max(maxX, px);
                minY = std::min(minY, py);
                maxY = std::max(maxY, py);
                // Only the four direct neighbours are followed, so two regions that touch only
                // diagonally stay separate.
                const int nx[4] = {px + 1, px - 1, px, px};
                const int ny[4] = {py, py, py + 1, py - 1};
                for (int k = 0; k < 4; ++k) {
                    if (nx[k] < 0 || ny[k] < 0 || nx[k] >= w || ny[k] >= h) {
                        continue;
                    }
                    const std::size_t n = static_cast<std::size_t>(ny[k]) * w + nx[k];
                    if (!seen[n] && isButtonColour(image->pixel(nx[k], ny[k]))) {
                        seen[n] = 1;
                        stack.push_back({nx[k], ny[k]});
                    }
                }
            }
            // The bounds are inclusive, so a region spanning x 10 to 25 has a width of 16.
            const ButtonRect rect{minX, minY, maxX - minX + 1, maxY - minY + 1};
            // Regions smaller than 16 by 12 are dropped, which filters out small specks of
            // matching colour.
            if (rect.width >= 16 && rect.height >= 12) {
                found.push_back(rect);
            }
        }
    }
    // Sorting by top edge, then by left edge, makes clickButton's index count same-sized buttons
    // in reading order. Boxes whose tops differ by a single pixel are still ordered by y.
    std::sort(found.begin(), found.end(),
              [](const ButtonRect& a, const ButtonRect& b) { return a.y != b.y ? a.y < b.y : a.x < b.x; });
    return found;
}

bool ProgramWindow::clickButton(int width, int height, const std::filesystem::path& scratchPng,
                                milliseconds limit, std::size_t index) const {
    std::optional<ButtonRect> target;
    // Each poll takes a fresh screenshot, so a button that appears or changes while waiting is
    // still found.
    const bool shown = waitUntil(
        [&] {
            std::size_t seen = 0;
            for (const ButtonRect& b : buttons(scratchPng)) {
                // Sizes match within 2 pixels. seen++ runs only after the size test passes, so
                // index counts matching buttons only. Asked for 120x30 with index 1 among A
                // (120x30), B (60x20) and C (121x31), the lambda skips A (seen becomes 1), ignores
                // B and picks C.
                if (std::abs(b.width - width) <= 2 && std::abs(b.height - height) <= 2 && seen++ == index) {
                    target = b;
                    return true;
                }
            }
            return false;
        },
        limit);
    if (!shown) {
        return false;
    }
    // Setting TESSUN_E2E_TRACE to any value logs each click's target.
    if (std::getenv("TESSUN_E2E_TRACE")) {
        std::fprintf(stderr, "click %dx%d #%zu at (%d, %d)\n", width, height, index, target->centerX(),
                     target->centerY());
    }
    return probe::click(window_, target->centerX(), target->centerY());
}

bool ProgramWindow::chooseDevice(std::size_t index, const std::filesystem::path& scratchPng) const {
    // The list's arrow is the only small square in the button colour.
    std::optional<ButtonRect> arrow;
    for (const ButtonRect& b : buttons(scratchPng)) {
        // The arrow is the first box, in reading order, that is narrower than 30 and square within
        // 2 pixels.
        if (b.width < 30 && std::abs(b.width - b.height) <= 2) {
            arrow = b;
            break;
        }
    }
    if (!arrow) {
        return false;
    }
    if (!probe::click(window_, arrow->x - 100, arrow->centerY())) {
        return false;
    }
    // Half a second for the list to open, because the entry positions below assume it is already
    // open.
    Sleep(500);
    if (std::getenv("TESSUN_E2E_TRACE")) {
        probe::screenshot(window_, programFolder() / L"e2e-device-list.png");
        std::fprintf(stderr, "device list opened at y %d, picking entry %zu\n", arrow->centerY(), index);
    }
    // The entries open below the list, one line (17 pixels) each.
    const int entryY = arrow->centerY() + 24 + 17 * static_cast<int>(index);
    // For entry 2 with the arrow centred at y 40, the click lands at (60, 40 + 24 + 34 = 98).
    return probe::click(window_, 60, entryY);
}

std::vector<std::string> logLines(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        // The file is read in binary mode, so the carriage return of a CRLF ending is stripped
        // here.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(line);
    }
    return lines;
}

std::size_t countLines(const std::filesystem::path& file, const std::string& fragment) {
    std::size_t n = 0;
    for (const std::string& line : logLines(file)) {
        // Counts lines that contain the fragment, not occurrences: a line that holds it twice
        // counts once.
        n += line.find(fragment) != std::string::npos ? 1 : 0;
    }
    return n;
}

bool trainThroughWindow(const ProgramWindow& window, const DriverControl& driver, Microphone& mic,
                        const std::filesystem::path& programLog, const std::filesystem::path& scratchPng,
                        std::string* failure, TrainingClicks* clicks) {
    TrainingClicks taken;
    // Always returns false, so each failing step can end with return fail(...) and leave its
    // reason in failure.
    const auto fail = [failure](const std::string& text) {
        if (failure) {
            *failure = text;
        }
        return false;
    };
    // Through the test controls: the driver's own progress route may be told
    // to lose answers, which are the program's to lose.
    const auto progressState = [&driver] {
        const auto progress = driver.get("/sim/training");
        // An unreachable route reads as an empty state, which none of the waits below accepts.
        return progress ? progress->value("state", "") : std::string();
    };
    // Counted before training, so a load line already in the log cannot satisfy the reload wait
    // below.
    const std::size_t loadsBefore = countLines(programLog, "Loaded training data from:");

    // "Train Pattern" is enabled once the program has found the driver.
    taken.train = window.clickButtonUntil(Buttons::kTrainWidth, Buttons::kTrainHeight, 0, scratchPng,
                                          [&] { return progressState() == "collecting"; });
    // Copied out after each click step, so a caller sees the clicks taken even when a later step
    // fails.
    if (clicks) {
        *clicks = taken;
    }
    if (taken.train == 0) {
        return fail("\"Train Pattern\" did not start a training (state " + progressState() + ")");
    }
    // The training cover is played only once the state reads collecting.
    if (!mic.play("cover_train")) {
        return fail("could not play cover_train into the microphone");
    }
    if (!waitUntil([&] { return progressState() == "ready"; }, milliseconds(15000))) {
        return fail("the training did not become ready (state " + progressState() + ")");
    }
    // The ready view: "Confirm & Save", the one button of its size.
    taken.confirm = window.clickButtonUntil(Buttons::kConfirmWidth, Buttons::kConfirmHeight, 0, scratchPng,
                                            [&] { return progressState() == "finalized"; });
    if (clicks) {
        *clicks = taken;
    }
    if (taken.confirm == 0) {
        return fail("\"Confirm & Save\" did not finalize the training (state " + progressState() + ")");
    }
    // Only a count above the one taken before training shows that the program loaded the new
    // profile.
    if (!waitUntil([&] { return countLines(programLog, "Loaded training data from:") > loadsBefore; },
                   milliseconds(10000))) {
        return fail("the program did not reload the profile");
    }
    return true;
}

SoundOutcome playAndCountTaps(Microphone& mic, const DriverControl& driver, const std::string& name,
                              std::size_t expectedTaps, milliseconds settle) {
    SoundOutcome outcome;
    outcome.name = name;
    outcome.expectedTaps = expectedTaps;
    Clock::time_point started;
    // A failed play is recorded in played, but the settle sleep and the counting still run.
    outcome.played = mic.play(name, &started);
    Sleep(static_cast<DWORD>(settle.count()));
    // Only taps received at or after the start of playback count for this sound, so taps from
    // earlier sounds are left out without clearing the driver's log.
    const std::int64_t from = steadyMicros(started);
    std::vector<std::int64_t> mine;
    for (const std::int64_t t : driver.tapTimes()) {
        if (t >= from) {
            mine.push_back(t);
        }
    }
    outcome.taps = mine.size();
    // The earliest onset the driver reports after the start is the reference. With onsets 1.20 s
    // and 1.65 s after the start and a tap at 1.35 s, the latency is 150 ms.
    std::optional<std::int64_t> onset;
    if (const auto microphone = driver.microphone()) {
        for (const std::int64_t t : microphone->value("onsets_us", std::vector<std::int64_t>{})) {
            if (t >= from && (!onset || t < *onset)) {
                onset = t;
            }
        }
    }
    outcome.onsetHeard = onset.has_value();
    // Without a heard onset no latencies are recorded, even when taps were counted.
    if (onset) {
        for (const std::int64_t t : mine) {
            outcome.tapLatenciesMs.push_back(static_cast<double>(t - *onset) / 1000.0);
        }
    }
    return outcome;
}

namespace {

constexpr UINT kTrayExit = 203; // the tray menu's "Exit"

std::filesystem::path userConfigDir() {
    wchar_t appdata[MAX_PATH] = {};
    SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, 0, appdata);
    // clear and useMicrophone read and write config.json, training_data.bin and tessun.log in this
    // folder.
    return std::filesystem::path(appdata) / L"Tessun";
}

} // namespace

ProgramSession::ProgramSession(std::filesystem::path workDir)
    : work_(std::move(workDir)), configDir_(userConfigDir()) {
    // Each session starts with no leftover configuration, profile or log in that folder.
    clear();
}

ProgramSession::~ProgramSession() {
    stopProgram();
    stopDriver();
}

void ProgramSession::clear() {
    std::error_code ignored;
    // Errors are ignored, so a missing file or a missing folder is not a failure.
    for (const wchar_t* name : {L"config.json", L"training_data.bin", L"tessun.log"}) {
        std::filesystem::remove(configDir_ / name, ignored);
    }
    std::filesystem::create_directories(configDir_, ignored);
}

bool ProgramSession::useMicrophone(const std::wstring& name) {
    std::string id;
    const auto capture = audio::createAudioCapture();
    // When several devices share the name, the last one found wins.
    for (const audio::AudioDeviceInfo& device : capture->enumerateDevices()) {
        if (device.name == name) {
            id = common::wideToUtf8(device.id);
        }
    }
    if (id.empty()) {
        return false;
    }
    // Overwrites config.json with only the device setting, dropping any other settings it held.
    std::ofstream(configDir_ / L"config.json") << json{{"audio", {{"deviceId", id}}}}.dump(4);
    return true;
}

bool ProgramSession::installProfile() {
    const auto sound = offline::readWav(fixture("cover_train"));
    // Builds the profile offline from the same cover_train fixture that window training plays, so
    // no clicks are needed.
    return sound && offline::trainProfile(*sound, 100, offline::OfflineOptions{}, profile());
}

bool ProgramSession::startDriver(const std::wstring& microphone, const std::wstring& extra) {
    driver_ = std::make_unique<test::SimDriverProgram>(
        control_.port(), std::vector<std::wstring>{L"--microphone", quoted(microphone), extra},
        work_ / "driver.txt");
    return driver_->started() && driver_->waitUntilUp(milliseconds(30000));
}

void ProgramSession::stopDriver() {
    // Only a running driver is asked to shut down, with up to 10 s to do so; the object is
    // released either way.
    if (driver_ && driver_->running()) {
        driver_->shutdown(milliseconds(10000));
    }
    driver_.reset();
}

bool ProgramSession::startProgram(const std::wstring& arguments,
                                  const std::map<std::wstring, std::wstring>& environment) {
    ChildProcess::Options options;
    options.arguments = {arguments};
    options.environment = environment;
    options.workingFolder = programFolder();
    program_ = std::make_unique<ChildProcess>(programFolder() / L"Tessun.exe", options, work_ / "tessun.txt");
    return program_->started();
}

HWND ProgramSession::windowHandle(milliseconds limit) const {
    return probe::findMainWindow(limit);
}

void ProgramSession::stopProgram() {
    if (program_ && program_->running()) {
        if (const HWND window = probe::findMainWindow()) {
            // Exit is requested through the tray menu's command. If no window is found, the
            // session only waits up to 15 s for the process to end.
            probe::post(window, WM_COMMAND, kTrayExit, 0);
        }
        program_->waitForExit(milliseconds(15000));
    }
    program_.reset();
}

bool ProgramSession::programFindsDriver(milliseconds limit) const {
    return waitUntil(
        [&] {
            // The program counts as having found the driver once any request to /health appears in
            // the driver's log.
            for (const json& request : control_.requests()) {
                if (request.value("path", "") == "/health") {
                    return true;
                }
            }
            return false;
        },
        limit);
}

std::optional<std::size_t> offlineTaps(const std::string& name, const std::filesystem::path& profile,
                                       int minDurationMs, int cooldownMs) {
    const auto sound = offline::readWav(fixture(name));
    if (!sound) {
        return std::nullopt;
    }
    offline::OfflineOptions options;
    options.minDurationMs = minDurationMs;
    options.cooldownMs = cooldownMs;
    bool trained = false;
    const offline::OfflineResult result = offline::runOffline(*sound, profile, options, &trained);
    // An unusable profile gives nullopt rather than zero taps, so it cannot pass for a sound that
    // should give no taps.
    if (!trained) {
        return std::nullopt;
    }
    return result.tapTimesMs.size();
}

} // namespace tessun::e2e
