// The main window's sections, drawn in order by TessunApp::renderUI inside
// its one panel. Each draws what follows its heading; all run on the main
// thread inside the frame.
#pragma once

#include <imgui.h>

#include "apps/TessunApp.h"
#include "apps/ui/SectionText.h"

namespace tessun::apps::ui {

inline const ImVec4 kGreen{0.0f, 1.0f, 0.0f, 1.0f};
inline const ImVec4 kOrange{1.0f, 0.5f, 0.0f, 1.0f};
inline const ImVec4 kRed{0.86f, 0.2f, 0.2f, 1.0f};
inline const ImVec4 kWhite{1.0f, 1.0f, 1.0f, 1.0f};

inline const ImVec4& colourOf(Tone tone) {
    switch (tone) {
    case Tone::Green:
        return kGreen;
    case Tone::Orange:
        return kOrange;
    case Tone::Red:
        return kRed;
    case Tone::White:
    default:
        return kWhite;
    }
}

// A button of at least `size` that is also wide and tall enough for its whole
// label (the label and the frame's padding) in the font in use, so that no
// label is cut. A width or height of 0 or less keeps Dear ImGui's meaning
// (fit the label; fill the room left). True when it was pressed.
bool button(const char* label, const ImVec2& size);

// Shown over a control that is greyed out while the driver is not loaded.
inline constexpr const char* kDriverNotLoadedTooltip = "Driver not loaded - settings cannot be changed";

void drawStatus(TessunApp& app);
void drawDriverHealth(TessunApp& app);
void drawAudioDevice(TessunApp& app);
void drawSettings(TessunApp& app);
void drawTraining(TessunApp& app);
void drawAudioLevels(TessunApp& app);

} // namespace tessun::apps::ui
