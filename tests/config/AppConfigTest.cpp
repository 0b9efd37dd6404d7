// The configuration record as a value.
#include <gtest/gtest.h>

#include "core/AppConfig.h"
#include "tests/config/ConfigTestSupport.h"

namespace tessun::core {
namespace {

TEST(AppConfig, DefaultRecordIsTheDefaultConfiguration) {
    const AppConfig c;
    EXPECT_EQ(c.version, 1);
    EXPECT_EQ(c.audio.deviceNamePattern, L"Ormund");
    EXPECT_TRUE(c.audio.deviceId.empty());
    EXPECT_EQ(c.audio.bufferSizeMs, 10);
    EXPECT_EQ(c.detection.sensitivity, 0.7f);
    EXPECT_EQ(c.detection.minDurationMs, 300);
    EXPECT_EQ(c.detection.cooldownMs, 300);
    EXPECT_EQ(c.detection.fftSize, 2048);
    EXPECT_TRUE(c.steamvr.dashboardClickEnabled);
    EXPECT_TRUE(c.steamvr.customActionBinding.empty());
    EXPECT_EQ(c.training.dataFile, "training_data.bin");
    EXPECT_FALSE(c.training.lastTrainedTimestamp.has_value());
    EXPECT_FALSE(c.shownTrayNotification);
}

TEST(AppConfig, CopiesAreIndependentAndAssignmentReplacesEveryField) {
    AppConfig source = test::nonDefaultConfig();
    AppConfig copy = source;
    copy.audio.deviceId = L"another";
    copy.detection.fftSize = 1000; // the type itself enforces no range
    EXPECT_EQ(source.audio.deviceId, test::nonDefaultConfig().audio.deviceId);
    EXPECT_EQ(copy.detection.fftSize, 1000);

    source = copy;
    test::expectSameConfig(source, copy);

    AppConfig moved = std::move(copy);
    test::expectSameConfig(moved, source);
}

} // namespace
} // namespace tessun::core
