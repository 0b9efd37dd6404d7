// Decoding of the driver's answers: which values are taken, which refuse the
// answer and which optional members are left out, and that the problem names
// the member. Pure functions: no server needed.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "steamvr/DriverAnswers.h"
#include "steamvr/DriverSettings.h"

namespace tessun::steamvr {
namespace {

using nlohmann::json;

enum class Answer { Health, State, Devices, Level, Progress, Settings };

// Whether a record came out, and the problem text.
std::pair<bool, std::string> decodeAs(Answer answer, const json& document) {
    const auto outcome = [](const auto& decoded) {
        return std::make_pair(decoded.record.has_value(), decoded.problem);
    };
    switch (answer) {
    case Answer::Health:
        return outcome(decodeHealth(document));
    case Answer::State:
        return outcome(decodeState(document));
    case Answer::Devices:
        return outcome(decodeDevices(document));
    case Answer::Level:
        return outcome(decodeTelemetryLevel(document));
    case Answer::Progress:
        return outcome(decodeTrainingProgress(document));
    case Answer::Settings:
    default:
        return outcome(settingsFromJson(document));
    }
}

json withMember(const char* key, json value) {
    json object = json::object();
    object[key] = std::move(value);
    return object;
}

struct RefusalCase {
    const char* name;
    Answer answer;
    json document;
    const char* problem; // the problem begins with this: the member's path and what is wrong
};

TEST(DriverAnswers, UnusableValuesRefuseTheAnswerAndNameTheMember) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const RefusalCase cases[] = {
        // Counts.
        {"negative count", Answer::Progress, json::parse(R"({"samples_collected":-1})"),
         "samples_collected: -1 is out of range (0 to 18446744073709551615)"},
        {"huge count", Answer::Progress, json::parse(R"({"samples_collected":1e20})"),
         "samples_collected: 1e+20 is out of range"},
        {"just past the largest count", Answer::Progress,
         json::parse(R"({"samples_collected":18446744073709551616})"),
         "samples_collected: 1.8446744073709552e+19 is out of range"},
        {"negative float count", Answer::Progress, json::parse(R"({"target":-1.0})"),
         "target: -1.0 is out of range"},
        {"fractional count", Answer::Progress, json::parse(R"({"target":2.5})"),
         "target: 2.5 is not a whole number"},
        {"count as text", Answer::Progress, json::parse(R"({"target":"many"})"),
         "target: expected a number, got string"},
        {"count as null", Answer::Progress, json::parse(R"({"target":null})"),
         "target: expected a number, got null"},
        {"count as boolean", Answer::Progress, json::parse(R"({"target":true})"),
         "target: expected a number, got boolean"},
        {"non-finite count", Answer::Progress, withMember("target", nan), "target: not a finite number"},
        {"state as number", Answer::Progress, json::parse(R"({"state":5})"),
         "state: expected a string, got number"},
        // Floats.
        {"level beyond a float", Answer::Level, json::parse(R"({"rms_normalized":1e39})"),
         "rms_normalized: 1e+39 is out of the range of a float"},
        {"level far below a float", Answer::Level, json::parse(R"({"dbfs":-1e39})"),
         "dbfs: -1e+39 is out of the range"},
        {"infinite level", Answer::Level, withMember("dbfs", -inf), "dbfs: not a finite number"},
        {"NaN level", Answer::Level, withMember("rms_normalized", nan),
         "rms_normalized: not a finite number"},
        {"level as text", Answer::Level, json::parse(R"({"dbfs":"loud"})"),
         "dbfs: expected a number, got string"},
        // Booleans and strings.
        {"flag as number", Answer::Health, json::parse(R"({"driver_audio_enabled":1})"),
         "driver_audio_enabled: expected a boolean, got number"},
        {"state flag as text", Answer::State, json::parse(R"({"driver_loaded":"yes"})"),
         "driver_loaded: expected a boolean, got string"},
        {"detection state as number", Answer::State, json::parse(R"({"detection_state":5})"),
         "detection_state: expected a string, got number"},
        {"device element not an object", Answer::Devices, json::parse(R"({"devices":[1]})"),
         "devices[0]: expected an object, got number"},
        {"device name as number", Answer::Devices, json::parse(R"({"devices":[{"id":"a"},{"name":5}]})"),
         "devices[1].name: expected a string, got number"},
        // Documents that are not objects.
        {"health array", Answer::Health, json::parse("[1,2]"), "the answer: expected an object, got array"},
        {"progress string", Answer::Progress, json("ready"), "the answer: expected an object, got string"},
        {"settings array", Answer::Settings, json::parse("[1,2]"),
         "the answer: expected an object, got array"},
        // The settings document.
        {"FFT size 1e10", Answer::Settings, json::parse(R"({"detection":{"fftSize":1e10}})"),
         "detection.fftSize: 10000000000.0 is out of range (-2147483648 to 2147483647)"},
        {"version 1e10", Answer::Settings, json::parse(R"({"version":1e10})"),
         "version: 10000000000.0 is out of range"},
        {"buffer 1e10", Answer::Settings, json::parse(R"({"audio":{"bufferSizeMs":1e10}})"),
         "audio.bufferSizeMs: 10000000000.0 is out of range"},
        {"device identifier as number", Answer::Settings, json::parse(R"({"audio":{"deviceId":5}})"),
         "audio.deviceId: expected a string, got number"},
        {"minimum duration -1e10", Answer::Settings, json::parse(R"({"detection":{"minDurationMs":-1e10}})"),
         "detection.minDurationMs: -10000000000.0 is out of range"},
        {"cooldown 3e9", Answer::Settings, json::parse(R"({"detection":{"cooldownMs":3e9}})"),
         "detection.cooldownMs: 3000000000.0 is out of range"},
        {"cooldown one past the largest int", Answer::Settings,
         json::parse(R"({"detection":{"cooldownMs":2147483648}})"),
         "detection.cooldownMs: 2147483648 is out of range"},
        {"cooldown one below the smallest int", Answer::Settings,
         json::parse(R"({"detection":{"cooldownMs":-2147483649}})"),
         "detection.cooldownMs: -2147483649 is out of range"},
        {"sensitivity 1e39", Answer::Settings, json::parse(R"({"detection":{"sensitivity":1e39}})"),
         "detection.sensitivity: 1e+39 is out of the range of a float"},
        {"fractional FFT size", Answer::Settings, json::parse(R"({"detection":{"fftSize":2048.5}})"),
         "detection.fftSize: 2048.5 is not a whole number"},
        {"FFT size as text", Answer::Settings, json::parse(R"({"detection":{"fftSize":"big"}})"),
         "detection.fftSize: expected a number, got string"},
        {"binding as null", Answer::Settings, json::parse(R"({"steamvr":{"customActionBinding":null}})"),
         "steamvr.customActionBinding: expected a string, got null"},
        {"tray flag as number", Answer::Settings, json::parse(R"({"shownTrayNotification":1})"),
         "shownTrayNotification: expected a boolean, got number"},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [taken, problem] = decodeAs(c.answer, c.document);
        EXPECT_FALSE(taken);
        EXPECT_EQ(problem.rfind(c.problem, 0), 0u) << problem;
    }
}

TEST(DriverAnswers, WholeNumbersInRangeAreTakenInEitherForm) {
    const auto progress = decodeTrainingProgress(
        json::parse(R"({"samples_collected":18446744073709551615,"target":2048.0,"thresholds_preview":)"
                    R"({"spectral_profile_summary":{"size":9007199254740992.0,"mean":-3.4e38}}})"));
    ASSERT_TRUE(progress.record) << progress.problem;
    EXPECT_TRUE(progress.problem.empty());
    EXPECT_EQ(progress.record->samplesCollected, std::numeric_limits<std::size_t>::max());
    EXPECT_EQ(progress.record->target, 2048u);
    ASSERT_TRUE(progress.record->thresholdsPreview);
    EXPECT_EQ(progress.record->thresholdsPreview->spectralProfileSummary.size, std::size_t{1} << 53);
    EXPECT_EQ(progress.record->thresholdsPreview->spectralProfileSummary.mean, -3.4e38f);

    const auto settings = settingsFromJson(json::parse(
        R"({"version":-0.0,"detection":{"fftSize":2147483647,"minDurationMs":-2147483648,"cooldownMs":300.0,)"
        R"("sensitivity":1}})"));
    ASSERT_TRUE(settings.record) << settings.problem;
    EXPECT_EQ(settings.record->version, 0);
    EXPECT_EQ(settings.record->detection.fftSize, 2147483647);
    EXPECT_EQ(settings.record->detection.minDurationMs, -2147483647 - 1);
    EXPECT_EQ(settings.record->detection.cooldownMs, 300);
    EXPECT_EQ(settings.record->detection.sensitivity, 1.0f);

    const auto level = decodeTelemetryLevel(json::parse(R"({"rms_normalized":1,"dbfs":-12.5})"));
    ASSERT_TRUE(level.record);
    EXPECT_EQ(level.record->rmsNormalized, 1.0f);
    EXPECT_EQ(level.record->dbfs, -12.5f);
}

TEST(DriverAnswers, MissingMembersTakeTheirValueWhenMissing) {
    const auto state = decodeState(json::object());
    ASSERT_TRUE(state.record);
    EXPECT_EQ(state.record->detectionState, "idle");
    EXPECT_EQ(state.record->audioDeviceState, "ok");
    EXPECT_FALSE(state.record->lastTriggerAt);

    const auto progress =
        decodeTrainingProgress(json::parse(R"({"state":"ready","thresholds_preview":{"sensitivity":0.5}})"));
    ASSERT_TRUE(progress.record);
    EXPECT_EQ(progress.record->samplesCollected, 0u);
    EXPECT_EQ(progress.record->target, 100u);
    ASSERT_TRUE(progress.record->thresholdsPreview);
    EXPECT_EQ(progress.record->thresholdsPreview->sensitivity, 0.5f);
    EXPECT_EQ(progress.record->thresholdsPreview->spectralProfileSummary.size, 0u);

    const auto level = decodeTelemetryLevel(json::object());
    ASSERT_TRUE(level.record);
    EXPECT_EQ(level.record->dbfs, -60.0f);

    const auto health = decodeHealth(json::object());
    ASSERT_TRUE(health.record);
    EXPECT_TRUE(health.record->reachable);

    for (const char* shape : {R"({"devices":{}})", R"([{"id":"a"}])", R"({"other":1})"}) {
        SCOPED_TRACE(shape);
        const auto devices = decodeDevices(json::parse(shape));
        ASSERT_TRUE(devices.record);
        EXPECT_TRUE(devices.record->empty());
    }
}

// An optional member that cannot be used is left out; the answer stands.
struct OptionalCase {
    const char* name;
    Answer answer;
    json document;
    const char* problem; // nullptr: left out silently, as an absent member
};

TEST(DriverAnswers, UnusableOptionalMembersAreLeftOut) {
    const OptionalCase cases[] = {
        {"preview count below zero", Answer::Progress,
         json::parse(R"({"thresholds_preview":{"sensitivity":0.5,"spectral_profile_summary":{"size":-3}}})"),
         "thresholds_preview.spectral_profile_summary.size: -3 is out of range"},
        {"preview sensitivity beyond a float", Answer::Progress,
         json::parse(R"({"thresholds_preview":{"sensitivity":1e39}})"),
         "thresholds_preview.sensitivity: 1e+39 is out of the range of a float"},
        {"preview threshold as text", Answer::Progress,
         json::parse(R"({"thresholds_preview":{"energy_threshold":"high"}})"),
         "thresholds_preview.energy_threshold: expected a number, got string"},
        {"preview not an object", Answer::Progress, json::parse(R"({"thresholds_preview":3})"), nullptr},
        {"trigger time past what the clock holds", Answer::State,
         json::parse(R"({"last_trigger_at":"2263-01-01T00:00:00Z"})"),
         "last_trigger_at: 2263-01-01T00:00:00Z is later than the clock can hold; left out"},
        {"trigger time in the year 3000", Answer::State,
         json::parse(R"({"last_trigger_at":"3000-12-31T23:59:59Z"})"),
         "last_trigger_at: 3000-12-31T23:59:59Z is later than the clock can hold"},
        {"trigger time past the calendar conversion", Answer::State,
         json::parse(R"({"last_trigger_at":"3001-01-01T00:00:00Z"})"), nullptr},
        {"trigger time with a fraction", Answer::State,
         json::parse(R"({"last_trigger_at":"2024-05-01T10:00:00.250Z"})"), nullptr},
        {"trigger time as number", Answer::State, json::parse(R"({"last_trigger_at":5})"), nullptr},
        {"last error as number", Answer::State, json::parse(R"({"last_error":5})"), nullptr},
        {"last error as null", Answer::Progress, json::parse(R"({"last_error":null})"), nullptr},
    };
    for (const OptionalCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [taken, problem] = decodeAs(c.answer, c.document);
        EXPECT_TRUE(taken) << problem;
        if (c.problem) {
            EXPECT_EQ(problem.rfind(c.problem, 0), 0u) << problem;
        } else {
            EXPECT_EQ(problem, "");
        }
    }
    EXPECT_FALSE(decodeTrainingProgress(
                     json::parse(R"({"thresholds_preview":{"spectral_profile_summary":{"size":-3}}})"))
                     .record->thresholdsPreview);
    EXPECT_FALSE(
        decodeState(json::parse(R"({"last_trigger_at":"2263-01-01T00:00:00Z"})")).record->lastTriggerAt);
}

TEST(DriverAnswers, TheLatestTriggerTimeTheClockHoldsIsKept) {
    const auto state = decodeState(json::parse(R"({"last_trigger_at":"2262-04-11T23:47:16Z"})"));
    ASSERT_TRUE(state.record);
    EXPECT_EQ(state.problem, "");
    ASSERT_TRUE(state.record->lastTriggerAt);
    EXPECT_EQ(
        std::chrono::duration_cast<std::chrono::seconds>(state.record->lastTriggerAt->time_since_epoch())
            .count(),
        9223372036);
}

} // namespace
} // namespace tessun::steamvr
