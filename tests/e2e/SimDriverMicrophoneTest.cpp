// The simulated driver trained from a real microphone: it captures the
// virtual microphone with the project's capture library, trains from what it
// hears, and lists and follows the machine's capture devices.
#include <winsock2.h>
#include <windows.h>

#include <cmath>
#include <numeric>

#include <gtest/gtest.h>
#include <httplib.h>

#include "sim/offline/OfflineDetection.h"
#include "detection/NoiseDetector.h"
#include "tests/e2e/E2eSupport.h"
#include "tests/support/TempDir.h"

namespace tessun::e2e {
namespace {

using json = nlohmann::json;

// Apart from the product's ports and from the driver tests' range.
constexpr int kPort = 28515;

std::optional<std::string> deviceIdNamed(const DriverControl& driver, const std::string& name) {
    const auto devices = driver.get("/devices");
    if (!devices) {
        return std::nullopt;
    }
    for (const json& device : (*devices)["devices"]) {
        if (device.value("name", "") == name) {
            return device.value("id", "");
        }
    }
    return std::nullopt;
}

float correlation(const std::vector<float>& a, const std::vector<float>& b) {
    const std::size_t n = std::min(a.size(), b.size());
    double ma = 0, mb = 0;
    for (std::size_t i = 0; i < n; ++i) {
        ma += a[i];
        mb += b[i];
    }
    ma /= n;
    mb /= n;
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < n; ++i) {
        ab += (a[i] - ma) * (b[i] - mb);
        aa += (a[i] - ma) * (a[i] - ma);
        bb += (b[i] - mb) * (b[i] - mb);
    }
    return static_cast<float>(ab / std::sqrt(aa * bb));
}

class SimDriverMicrophone : public ::testing::Test {
protected:
    void SetUp() override {
        mic = Microphone::fromEnvironment();
        if (!mic) {
            GTEST_SKIP() << "no virtual microphone (run through scripts/test.sh)";
        }
        ASSERT_TRUE(std::filesystem::exists(fixture("cover_train")))
            << "the fixtures are built with the project";
    }

    std::unique_ptr<test::SimDriverProgram> startDriver(const std::wstring& extra) {
        auto driver = std::make_unique<test::SimDriverProgram>(
            kPort, std::vector<std::wstring>{L"--microphone", quoted(mic->micName()), extra},
            temp / "driver.txt");
        EXPECT_TRUE(driver->started());
        EXPECT_TRUE(driver->waitUntilUp(milliseconds(30000))) << driver->output();
        return driver;
    }

    std::optional<Microphone> mic;
    test::TempDir temp{"tessun-e2e-simmic"};
    DriverControl control{kPort};
};

TEST_F(SimDriverMicrophone, TrainsFromWhatTheMicrophoneHears) {
    const auto profile = temp / "training_data.bin";
    auto driver = startDriver(L"--training-file " + quoted(profile.wstring()));
    const auto micId = deviceIdNamed(control, "Tessun Test Mic");
    ASSERT_TRUE(micId) << "the driver lists the machine's capture devices";
    EXPECT_EQ(control.get("/state")->value("audio_device_id", ""), *micId);
    EXPECT_TRUE(control.microphone()->value("capturing", false));

    // Nothing is heard yet: a training collects nothing until the cover plays.
    ASSERT_TRUE(control.post("/training/start", json::object()));
    Sleep(300);
    EXPECT_EQ(control.get("/training/progress")->value("samples_collected", -1), 0);

    Clock::time_point playedAt;
    ASSERT_TRUE(mic->play("cover_train", &playedAt));
    const Clock::time_point playedOut = Clock::now();
    json progress;
    ASSERT_TRUE(waitUntil(
        [&] {
            progress = control.get("/training/progress").value_or(json::object());
            return progress.value("state", "") == "ready";
        },
        milliseconds(15000)))
        << progress.dump();
    EXPECT_EQ(progress.value("samples_collected", 0), progress.value("target", -1));
    ASSERT_TRUE(control.post("/training/finalize", json{{"confirm", true}}));

    // The profile is the covered sound's: close to one trained offline from
    // the same file.
    auto heard = detection::createNoiseDetector(48000, 2048);
    ASSERT_TRUE(heard->loadTrainingData(profile));
    const auto sound = offline::readWav(fixture("cover_train"));
    ASSERT_TRUE(sound);
    const auto offlineProfile = temp / "offline.bin";
    ASSERT_TRUE(offline::trainProfile(*sound, 100, offline::OfflineOptions{}, offlineProfile));
    auto offline = detection::createNoiseDetector(48000, 2048);
    ASSERT_TRUE(offline->loadTrainingData(offlineProfile));
    EXPECT_GT(correlation(heard->profile().spectrum, offline->profile().spectrum), 0.95f);
    const float ratio = heard->profile().energyThreshold / offline->profile().energyThreshold;
    EXPECT_GT(ratio, 0.67f);
    EXPECT_LT(ratio, 1.5f);

    // The cover's onset was noticed at the microphone, after the file's lead
    // silence had begun to play and before the file had been played out.
    const auto onsets = control.microphone()->value("onsets_us", std::vector<std::int64_t>{});
    ASSERT_FALSE(onsets.empty());
    EXPECT_GT(onsets.front(), steadyMicros(playedAt));
    EXPECT_LT(onsets.front(), steadyMicros(playedOut));
}

TEST_F(SimDriverMicrophone, ListsFollowsAndLosesCaptureDevices) {
    // Wine lists a process's endpoints once, at its first listing: the second
    // microphone is there before the driver starts.
    const int second = mic->addMicrophone("tessun_e2e_second_mic", "Tessun Second Mic");
    ASSERT_GE(second, 0);
    auto driver = startDriver(L"");
    const auto secondId = deviceIdNamed(control, "Tessun Second Mic");
    ASSERT_TRUE(secondId);

    httplib::Client client("127.0.0.1", kPort);
    const auto put =
        client.Put("/settings", json{{"audio", {{"deviceId", *secondId}}}}.dump(), "application/json");
    ASSERT_TRUE(put);
    EXPECT_EQ(put->status, 200);
    EXPECT_TRUE(waitUntil([&] { return control.get("/state")->value("audio_device_id", "") == *secondId; },
                          milliseconds(5000)));
    const auto unknown = client.Put("/settings", json{{"audio", {{"deviceId", "{no such device}"}}}}.dump(),
                                    "application/json");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 400);

    // The device it captures from goes away: the driver reports it missing.
    ASSERT_TRUE(mic->removeModule(second));
    EXPECT_TRUE(waitUntil([&] { return control.get("/state")->value("audio_device_state", "") == "missing"; },
                          milliseconds(5000)));
}

} // namespace
} // namespace tessun::e2e
