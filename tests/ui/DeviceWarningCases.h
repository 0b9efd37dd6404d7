// What the "Audio Device" section warns of for each state of the capture
// device that the driver reports: the same cases for the text alone and for
// the drawn section.
#pragma once

namespace tessun::test {

struct DeviceWarningCase {
    const char* state;
    const char* warning; // nullptr: no warning, no "Re-pick device" button
};

inline constexpr DeviceWarningCase kDeviceWarningCases[] = {
    {"missing", "Audio device unavailable - Re-pick device"},
    {"permission_denied", "Mic access blocked - open Windows mic settings"},
    {"ok", nullptr},
    {"", nullptr},
    {"disabled", nullptr},
    {"Missing", nullptr}, // the states are matched as the driver writes them
};

} // namespace tessun::test
