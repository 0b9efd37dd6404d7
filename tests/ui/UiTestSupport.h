// Shared pieces of the window tests: a configuration store kept in a
// temporary folder, a fixture with an application object, the headless
// interface and (when asked) the simulated driver in this process.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "apps/TessunApp.h"
#include "core/ConfigManager.h"
#include "sim/driver/SimDriver.h"
#include "tests/support/TempDir.h"
#include "tests/ui/UiHarness.h"

namespace tessun::uitest {

// The production store, with its folder moved into `folder`.
class FolderConfigManager : public core::IConfigManager {
public:
    explicit FolderConfigManager(std::filesystem::path folder) : folder_(std::move(folder)) {}

    bool loadFrom(const std::filesystem::path& path) override { return store_.loadFrom(path); }
    bool saveTo(const std::filesystem::path& path) override { return store_.saveTo(path); }
    bool load() override { return store_.loadFrom(configFilePath()); }
    bool save() override { return store_.saveTo(configFilePath()); }
    core::AppConfig& config() override { return store_.config(); }
    const core::AppConfig& config() const override { return store_.config(); }
    void resetToDefaults() override { store_.resetToDefaults(); }
    std::filesystem::path configDirectory() const override { return folder_; }
    std::filesystem::path configFilePath() const override { return folder_ / L"config.json"; }
    std::filesystem::path trainingDataPath() const override {
        return folder_ / std::filesystem::path(store_.config().training.dataFile);
    }

private:
    std::filesystem::path folder_;
    core::ConfigManagerImpl store_;
};

// The colour as the frame's vertices carry it.
ImU32 packed(const ImVec4& colour);
inline const ImVec4 kGreen{0.0f, 1.0f, 0.0f, 1.0f};
inline const ImVec4 kOrange{1.0f, 0.5f, 0.0f, 1.0f};
inline const ImVec4 kRed{0.86f, 0.2f, 0.2f, 1.0f};
inline const ImVec4 kWhite{1.0f, 1.0f, 1.0f, 1.0f};

// An application object with a configuration store in a temporary folder,
// drawn by a headless interface. The driver is started on request.
class WindowTest : public ::testing::Test {
protected:
    WindowTest();
    ~WindowTest() override;

    // Starts the simulated driver in this process (profile written into the
    // temporary folder), connects the application's client to it and marks
    // the driver as loaded, as the poll does once it answers.
    void startDriver(sim::SimDriverOptions options = {});

    Frame frame() { return ui.frame(draw); }
    Frame click(const std::string& label) { return ui.click(draw, label); }
    Frame hover(const std::string& label) { return ui.hover(draw, label); }

    test::TempDir folder{"tessun-ui"};
    std::unique_ptr<sim::SimDriver> driver;
    apps::TessunApp app;
    UiHarness ui;
    UiHarness::Draw draw;
};

} // namespace tessun::uitest
