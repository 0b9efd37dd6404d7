// The first-launch balloon and the shell seam that shows it.
#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apps/Tray.h"
#include "core/ConfigManager.h"
#include "sim/driver/SimDriver.h"
#include "steamvr/DriverApi.h"
#include "tests/driver/DriverTestSupport.h"
#include "tests/support/LogCapture.h"

namespace tessun::test {
namespace {

using namespace tessun::apps;

constexpr int kPort = 28415; // the driver tests' range, apart from the product's ports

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

// The log lines of the balloon itself, as "LEVEL message" (the driver client logs its connecting too).
std::vector<std::string> balloonLines(const LogCapture& log) {
    std::vector<std::string> lines;
    for (const auto& record : log.records()) {
        if (record.message.find("balloon") != std::string::npos) {
            lines.push_back(std::string(common::levelToString(record.level)) + " " + record.message);
        }
    }
    return lines;
}

class FirstLaunchBalloon : public ::testing::Test {
protected:
    void SetUp() override {
        sim::SimDriverOptions options;
        options.port = kPort;
        driver_ = std::make_unique<sim::SimDriver>(options);
        ASSERT_TRUE(driver_->start());
    }

    std::size_t settingsRequests() const {
        std::size_t count = 0;
        for (const auto& request : driver_->receivedRequests()) {
            count += request.method == "PUT" && request.path == "/settings";
        }
        return count;
    }

    std::unique_ptr<sim::SimDriver> driver_;
};

TEST_F(FirstLaunchBalloon, OnlyTheFirstStartHiddenInTheTrayShowsIt) {
    const struct {
        const char* name;
        bool minimized;
        bool alreadyShown;
        bool shellAccepts;
        bool withDriver;
        std::size_t balloons;
        std::size_t settingsRequests;
        const char* line; // the one line expected at INFO or WARN, or null for none
    } cases[] = {
        {"normal start", false, false, true, true, 0, 0, nullptr},
        {"already shown once", true, true, true, true, 0, 0, nullptr},
        {"first hidden start", true, false, true, true, 1, 1,
         "INFO tray balloon fired (first silent launch)"},
        {"shell refuses", true, false, false, true, 1, 1,
         "WARN tray balloon suppressed by Shell (Focus Assist?)"},
        {"no driver client", true, false, true, false, 1, 0, "INFO tray balloon fired (first silent launch)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = core::createConfigManager();
        config->config().shownTrayNotification = c.alreadyShown;
        auto client = steamvr::createDriverApi("127.0.0.1", kPort, kPort + 10);
        ASSERT_TRUE(connectWithRetry(*client)); // no request connects by itself
        RecordingShell shell(c.shellAccepts);
        const std::size_t before = settingsRequests();
        LogCapture log(common::LogLevel::Info);

        first_launch_balloon(shell, config.get(), c.minimized, c.withDriver ? client.get() : nullptr);

        ASSERT_EQ(shell.balloons.size(), c.balloons);
        if (c.balloons == 1) {
            EXPECT_EQ(shell.balloons[0].first, L"Tessun");
            EXPECT_EQ(shell.balloons[0].second, L"Running in the system tray. Click the icon to open.");
        }
        EXPECT_EQ(config->config().shownTrayNotification, c.alreadyShown || c.balloons == 1);
        EXPECT_EQ(settingsRequests() - before, c.settingsRequests);
        const auto lines = balloonLines(log);
        if (c.line == nullptr) {
            EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
        } else {
            EXPECT_EQ(lines, std::vector<std::string>{c.line});
        }
    }
}

TEST_F(FirstLaunchBalloon, TheDriverIsToldTheFlag) {
    auto config = core::createConfigManager();
    auto client = steamvr::createDriverApi("127.0.0.1", kPort, kPort + 10);
    ASSERT_TRUE(connectWithRetry(*client));
    RecordingShell shell(true);
    first_launch_balloon(shell, config.get(), true, client.get());
    ASSERT_EQ(settingsRequests(), 1u);
    EXPECT_EQ(driver_->settingsDocument().value("shownTrayNotification", false), true);
}

TEST_F(FirstLaunchBalloon, ADriverThatRefusesTheSettingsLeavesTheFlagSetForThisRun) {
    const struct {
        const char* name;
        int port;
        int forcedStatus; // 0: none
        const char* warning;
    } cases[] = {
        {"validation refused", kPort, 400,
         "WARN first_launch_balloon: PUT /settings non-Ok (status=1); flag still flipped in-memory"},
        {"driver failure", kPort, 500,
         "WARN first_launch_balloon: PUT /settings non-Ok (status=3); flag still flipped in-memory"},
        {"no driver listening", kPort + 20, 0,
         "WARN first_launch_balloon: PUT /settings non-Ok (status=2); flag still flipped in-memory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        driver_->clearForcedReplies();
        if (c.forcedStatus != 0) {
            sim::ForcedReply reply;
            reply.method = "PUT";
            reply.path = "/settings";
            reply.status = c.forcedStatus;
            reply.body = R"({"error":"validation_failed","field":"detection.cooldownMs","reason":"x"})";
            driver_->forceReply(reply);
        }
        auto config = core::createConfigManager();
        auto client = steamvr::createDriverApi("127.0.0.1", c.port, c.port);
        if (c.port == kPort) {
            ASSERT_TRUE(connectWithRetry(*client));
        }
        RecordingShell shell(true);
        LogCapture log(common::LogLevel::Info);

        first_launch_balloon(shell, config.get(), true, client.get());

        EXPECT_TRUE(config->config().shownTrayNotification);
        EXPECT_EQ(balloonLines(log),
                  (std::vector<std::string>{c.warning, "INFO tray balloon fired (first silent launch)"}));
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
