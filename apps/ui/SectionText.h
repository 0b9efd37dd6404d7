// Texts and choices of the main window's sections that need no drawing: the
// last-trigger age, the state line, the device combo's index, the audio-device
// warning, the stale level mark and the detection indicator. Free of the
// interface library and of <windows.h>, so that they can be checked alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "steamvr/DriverTypes.h"

namespace tessun::apps::ui {

// The colours the window uses for texts and the indicator.
enum class Tone { White, Green, Orange, Red };

// Whole seconds from `at` to `now`, truncated toward zero; negative when `at`
// lies in the future.
long long ageInSeconds(std::chrono::system_clock::time_point now, std::chrono::system_clock::time_point at);

// The whole "Last trigger: ..." line for a trigger `ageSeconds` old.
std::string lastTriggerText(long long ageSeconds);

// The driver's detection state as the state line shows it, and its colour.
struct StateLine {
    std::string text;
    Tone tone = Tone::White;
};
StateLine stateLine(const std::string& detectionState);

// The warning drawn beside "Re-pick device" for the driver's audio-device
// state; nullptr when the state needs none.
const char* audioDeviceWarning(const std::string& audioDeviceState);

// The combo's index for the configured device id (UTF-8): the first entry with
// that id, or 0 when the id is empty or not listed.
int deviceIndex(const std::vector<steamvr::DeviceEntry>& devices, const std::string& configuredId);

// The driver's level is stale when the driver counts as loaded and its last
// level read began more than a second ago.
bool levelIsStale(bool driverLoaded, std::chrono::steady_clock::time_point now,
                  std::chrono::steady_clock::time_point lastLevelPoll);

// The big indicator at the bottom of the window.
enum class IndicatorState { NotDetected, Detecting, Triggered };
struct Indicator {
    IndicatorState state = IndicatorState::NotDetected;
    std::string label;
};
Indicator indicator(bool triggered, bool detecting, int detectElapsedMs, int detectionTimeMs);

// Collected share of a training, 0 when the target is 0.
float collectedFraction(std::size_t samplesCollected, std::size_t target);
// The overlay of the collecting bar.
std::string collectedOverlay(std::size_t samplesCollected, std::size_t target);

} // namespace tessun::apps::ui
