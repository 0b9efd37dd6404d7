#include "tests/ui/UiTestSupport.h"

#include "steamvr/IDriverApi.h"

namespace tessun::uitest {

ImU32 packed(const ImVec4& colour) {
    return ImGui::ColorConvertFloat4ToU32(colour);
}

WindowTest::WindowTest() {
    app.configManager = std::make_unique<FolderConfigManager>(folder.path());
    draw = [this] { app.renderUI(); };
}

WindowTest::~WindowTest() {
    if (app.audioCapture) {
        app.audioCapture->stop();
    }
    app.driverClient.reset();
    if (driver) {
        driver->stop();
    }
}

void WindowTest::startDriver(sim::SimDriverOptions options) {
    if (options.profileDirectory.empty() && options.trainingFile.empty()) {
        options.profileDirectory = folder.path();
    }
    driver = std::make_unique<sim::SimDriver>(options);
    ASSERT_TRUE(driver->start());
    app.driverClient = steamvr::createDriverApi("127.0.0.1", driver->port(), driver->port());
    ASSERT_EQ(app.driverClient->connect(), steamvr::ConnectResult::Connected);
    app.driverLoaded = true;
    app.steamvrRunning = true;
    app.driverAudioEnabled = options.audioEnabled;
}

} // namespace tessun::uitest
