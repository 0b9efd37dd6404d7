// The first-launch balloon, its flag on the way to the driver, and the shell
// seam that shows it.
#include <winsock2.h>

#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apps/Tray.h"
#include "core/ConfigManager.h"
#include "sim/driver/SimDriver.h"
#include "common/win/UniqueHandle.h"
#include "steamvr/DriverApi.h"
#include "tests/driver/DriverTestSupport.h"
#include "tests/driver/SavedSettings.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace tessun::test {
namespace {

using namespace tessun::apps;

constexpr int kPort = test::kFirstPort; // the driver tests' range, apart from the product's ports

class RecordingShell : public IShellNotifySeam {
public:
    explicit RecordingShell(bool accept) : accept_(accept) {}
    bool showBalloon(const wchar_t* title, const wchar_t* text) override {
        balloons.push_back({title, text});
        return accept_;
    }
    std::vector<std::pair<std::wstring, std::wstring>> balloons;

private:
    bool accept_;
};

// The log lines of the balloon and its flag, as "LEVEL message" (the driver client logs its connecting too).
std::vector<std::string> balloonLines(const LogCapture& log) {
    std::vector<std::string> lines;
    for (const auto& record : log.records()) {
        if (record.message.find("balloon") != std::string::npos) {
            lines.push_back(std::string(common::levelToString(record.level)) + " " + record.message);
        }
    }
    return lines;
}

// A store over its own folder whose load found config.json as `content` says
// (null: no file), without pausing for a file that cannot be read.
class LoadedStore {
public:
    explicit LoadedStore(const char* content, bool held = false) {
        core::ConfigFileReading reading;
        reading.wait = [](std::chrono::milliseconds) {};
        store = std::make_unique<core::ConfigManagerImpl>(dir_.path(), std::move(reading));
        common::UniqueHandle holder;
        if (content != nullptr) {
            test::writeBytes(store->configFilePath(), content);
        }
        if (held) {
            holder.reset(CreateFileW(store->configFilePath().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
            EXPECT_TRUE(holder.valid());
        }
        store->load();
    }
    std::unique_ptr<core::IConfigManager> store;

private:
    test::TempDir dir_{"tessun-balloon"};
};

class FirstLaunchBalloon : public ::testing::Test {
protected:
    void startDriver(nlohmann::json settings = nullptr) {
        sim::SimDriverOptions options;
        options.settings = std::move(settings);
        driver_.reset(); // its port first
        driver_ = test::startSimDriver(kPort, options);
    }

    std::unique_ptr<steamvr::IDriverApi> connectedClient() {
        auto client = steamvr::createDriverApi("127.0.0.1", kPort, kPort + 10);
        EXPECT_TRUE(test::connectWithRetry(*client));
        return client;
    }

    std::size_t requests(const char* method) const {
        return test::countRequests(*driver_, method, "/settings");
    }

    std::unique_ptr<sim::SimDriver> driver_;
};

// The balloon itself asks the driver nothing: the driver is told once it is
// connected (FirstLaunchDriverWrite). A config file that could not be read
// may well hold the flag, so that start is no first start.
TEST_F(FirstLaunchBalloon, OnlyTheFirstStartHiddenInTheTrayShowsIt) {
    startDriver();
    const struct {
        const char* name;
        bool minimized;
        const char* config; // config.json, null: none
        bool held;          // held open without sharing by another program
        bool shellAccepts;
        bool withDriver;
        std::size_t balloons;
        const char* line; // the one line expected at INFO or WARN, or null for none
    } cases[] = {
        {"normal start", false, nullptr, false, true, true, 0, nullptr},
        {"already shown once", true, R"({"shownTrayNotification": true})", false, true, true, 0, nullptr},
        {"first hidden start", true, nullptr, false, true, true, 1,
         "INFO tray balloon fired (first silent launch)"},
        {"first hidden start, config without the flag", true, R"({"shownTrayNotification": false})", false,
         true, true, 1, "INFO tray balloon fired (first silent launch)"},
        {"shell refuses", true, nullptr, false, false, true, 1,
         "WARN tray balloon suppressed by Shell (Focus Assist?)"},
        {"no driver client", true, nullptr, false, true, false, 1,
         "INFO tray balloon fired (first silent launch)"},
        {"config held by another program", true, R"({"shownTrayNotification": true})", true, true, true, 0,
         nullptr},
        {"corrupt config, set aside for the defaults", true, "{", false, true, true, 1,
         "INFO tray balloon fired (first silent launch)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoadedStore config(c.config, c.held);
        const bool flagBefore = config.store->config().shownTrayNotification;
        FirstLaunchDriverWrite write;
        RecordingShell shell(c.shellAccepts);
        const std::size_t before = driver_->receivedRequests().size();
        LogCapture log(common::LogLevel::Info);

        first_launch_balloon(shell, config.store.get(), c.minimized, c.withDriver ? &write : nullptr);

        ASSERT_EQ(shell.balloons.size(), c.balloons);
        if (c.balloons == 1) {
            EXPECT_EQ(shell.balloons[0].first, L"Tessun");
            EXPECT_EQ(shell.balloons[0].second, L"Running in the system tray. Click the icon to open.");
        }
        EXPECT_EQ(config.store->config().shownTrayNotification, flagBefore || c.balloons == 1);
        EXPECT_EQ(write.pending(), c.balloons == 1 && c.withDriver);
        EXPECT_EQ(driver_->receivedRequests().size(), before) << "nothing is asked of the driver at once";
        const auto lines = balloonLines(log);
        if (c.line == nullptr) {
            EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
        } else {
            EXPECT_EQ(lines, std::vector<std::string>{c.line});
        }
    }
}

// The flag goes to the driver on the driver's own settings: they are read,
// the flag set in them, and written back, so that none of them is replaced by
// the program's record. The program then takes the driver's values of what
// it only passes on.
TEST_F(FirstLaunchBalloon, TheDriverIsToldTheFlagOnItsOwnSettings) {
    startDriver(driversOwnSettings());
    LoadedStore config(nullptr);
    core::AppConfig& live = config.store->config();
    live.audio.deviceNamePattern = L"Pattern";
    live.detection.fftSize = 1024;
    live.training.dataFile = "mine.bin";
    live.training.lastTrainedTimestamp =
        std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    FirstLaunchDriverWrite write;
    RecordingShell shell(true);
    first_launch_balloon(shell, config.store.get(), true, &write);
    auto client = connectedClient();
    LogCapture log(common::LogLevel::Info);

    write.attempt(*client, *config.store, std::chrono::steady_clock::time_point(std::chrono::seconds(100)));

    EXPECT_FALSE(write.pending());
    EXPECT_TRUE(log.messages(common::LogLevel::Warn).empty()) << ::testing::PrintToString(log.messages());
    EXPECT_EQ(requests("GET"), 1u);
    ASSERT_EQ(requests("PUT"), 1u);
    nlohmann::json expected = driversOwnSettings();
    expected["shownTrayNotification"] = true;
    const auto put = driver_->receivedRequests().back();
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(nlohmann::json::parse(put.body, nullptr, false), expected) << put.body;
    EXPECT_EQ(driver_->settingsDocument(), expected);

    EXPECT_EQ(live.audio.deviceId, L"{0.0.1.00000000}.{9a4e2c7b-1d3f-4b8a-8e22-5f0d7c9b1a02}");
    EXPECT_EQ(live.audio.bufferSizeMs, 20);
    EXPECT_EQ(live.detection.sensitivity, 0.5f);
    EXPECT_EQ(live.detection.minDurationMs, 550);
    EXPECT_EQ(live.detection.cooldownMs, 700);
    EXPECT_EQ(live.steamvr.customActionBinding, "/actions/main/in/tap");
    EXPECT_FALSE(live.steamvr.dashboardClickEnabled);
    EXPECT_TRUE(live.shownTrayNotification);
    // What the program builds detectors from and reads profiles by, and its own fields, stay.
    EXPECT_EQ(live.detection.fftSize, 1024);
    EXPECT_EQ(live.training.dataFile, "mine.bin");
    EXPECT_EQ(live.audio.deviceNamePattern, L"Pattern");
    EXPECT_EQ(live.training.lastTrainedTimestamp,
              std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
    EXPECT_EQ(live.version, 1);

    // Done: later passes ask nothing more.
    write.attempt(*client, *config.store, std::chrono::steady_clock::time_point(std::chrono::hours(1)));
    EXPECT_EQ(requests("GET"), 1u);
    EXPECT_EQ(requests("PUT"), 1u);
}

TEST_F(FirstLaunchBalloon, ADriverThatKeepsTheFlagAlreadyIsNotAskedAgain) {
    nlohmann::json settings = driversOwnSettings();
    settings["shownTrayNotification"] = true;
    startDriver(settings);
    LoadedStore config(nullptr);
    FirstLaunchDriverWrite write;
    write.request();
    auto client = connectedClient();

    write.attempt(*client, *config.store, std::chrono::steady_clock::time_point(std::chrono::seconds(100)));

    EXPECT_FALSE(write.pending());
    EXPECT_EQ(requests("GET"), 1u);
    EXPECT_EQ(requests("PUT"), 0u);
    EXPECT_EQ(driver_->settingsDocument(), settings);
    EXPECT_EQ(config.store->config().detection.minDurationMs, 550);
    EXPECT_TRUE(config.store->config().shownTrayNotification);
}

// A failed read or write leaves the flag set for this run and is tried again
// after a pause that grows with each failure, never on every pass; once the
// driver takes the flag, nothing more is sent.
TEST_F(FirstLaunchBalloon, ADriverThatRefusesTheFlagIsAskedAgainLater) {
    const struct {
        const char* name;
        const char* method;
        int status;
        const char* warning;
    } cases[] = {
        {"settings not read", "GET", 500,
         "WARN first_launch_balloon: GET /settings failed; flag still flipped in-memory"},
        {"validation refused", "PUT", 400,
         "WARN first_launch_balloon: PUT /settings non-Ok (status=1); flag still flipped in-memory"},
        {"driver failure", "PUT", 500,
         "WARN first_launch_balloon: PUT /settings non-Ok (status=3); flag still flipped in-memory"},
    };
    using std::chrono::seconds;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startDriver(driversOwnSettings());
        driver_->forceReply(test::forcedStatus(
            c.method, "/settings", c.status,
            R"({"error":"validation_failed","field":"audio.deviceId","reason":"unknown capture device"})"));
        LoadedStore config(nullptr);
        FirstLaunchDriverWrite write;
        write.request();
        config.store->config().shownTrayNotification = true;
        auto client = connectedClient();
        const std::chrono::steady_clock::time_point start(seconds(1000));
        const auto attemptsAt = [&](std::chrono::steady_clock::time_point now) {
            const std::size_t before = requests("GET");
            write.attempt(*client, *config.store, now);
            return requests("GET") - before;
        };
        LogCapture log(common::LogLevel::Info);

        EXPECT_EQ(attemptsAt(start), 1u);
        EXPECT_EQ(balloonLines(log), std::vector<std::string>{c.warning});
        EXPECT_TRUE(write.pending());
        EXPECT_TRUE(config.store->config().shownTrayNotification);
        EXPECT_TRUE(config.store->config().audio.deviceId.empty()) << "nothing adopted";
        // Again after 5 s, then after 10 s; not before.
        EXPECT_EQ(attemptsAt(start + seconds(4)), 0u);
        EXPECT_EQ(attemptsAt(start + seconds(5)), 1u);
        EXPECT_EQ(attemptsAt(start + seconds(14)), 0u);
        EXPECT_EQ(attemptsAt(start + seconds(15)), 1u);
        EXPECT_EQ(balloonLines(log).size(), 3u);

        driver_->clearForcedReplies();
        EXPECT_EQ(attemptsAt(start + seconds(35)), 1u);
        EXPECT_FALSE(write.pending());
        EXPECT_EQ(driver_->settingsDocument().value("shownTrayNotification", false), true);
        EXPECT_EQ(attemptsAt(start + seconds(3600)), 0u);
    }
}

// A window of its own (not the program's class), so that the shell has an icon to show balloons on.
class IconWindow {
public:
    IconWindow() {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof(windowClass);
        windowClass.lpfnWndProc = DefWindowProcW;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = L"TessunBalloonTest";
        RegisterClassExW(&windowClass);
        window = CreateWindowExW(0, L"TessunBalloonTest", L"", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10, nullptr,
                                 nullptr, GetModuleHandleW(nullptr), nullptr);
    }
    ~IconWindow() { DestroyWindow(window); }
    HWND window = nullptr;
};

TEST(ShellBalloon, TheShellShowsItOnAnAddedIconAndTheRecordIsLeftAsItWas) {
    IconWindow owner;
    ASSERT_NE(owner.window, nullptr);
    NOTIFYICONDATAW record{};
    addTrayIcon(record, owner.window);
    ASSERT_EQ(record.cbSize, sizeof(NOTIFYICONDATAW));
    EXPECT_EQ(record.uFlags, static_cast<UINT>(NIF_MESSAGE | NIF_ICON | NIF_TIP));
    EXPECT_EQ(std::wstring(record.szTip), L"Tessun");

    ProductionShellNotifySeam shell(&record);
    EXPECT_TRUE(shell.showBalloon(kBalloonTitle, kBalloonText));
    EXPECT_EQ(record.uFlags, static_cast<UINT>(NIF_MESSAGE | NIF_ICON | NIF_TIP));
    EXPECT_EQ(record.szInfo[0], L'\0');
    EXPECT_EQ(record.szInfoTitle[0], L'\0');

    ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &record));
    EXPECT_FALSE(shell.showBalloon(kBalloonTitle, kBalloonText)) << "the icon is gone";
}

TEST(ShellBalloon, TextsLongerThanTheRecordsFieldsAreCutWithoutTouchingTheNextField) {
    NOTIFYICONDATAW record{};
    record.cbSize = sizeof(NOTIFYICONDATAW); // no window: the shell refuses, the record is still filled first
    record.uTimeout = 0x5a5a5a5a;            // the field right after the balloon text
    ProductionShellNotifySeam shell(&record);
    const std::wstring longTitle(500, L'T');
    const std::wstring longText(5000, L'x');
    EXPECT_FALSE(shell.showBalloon(longTitle.c_str(), longText.c_str()));
    EXPECT_EQ(record.uTimeout, 0x5a5a5a5au);
    EXPECT_FALSE(shell.showBalloon(nullptr, nullptr));
    EXPECT_EQ(record.uFlags, 0u);
}

} // namespace
} // namespace tessun::test
