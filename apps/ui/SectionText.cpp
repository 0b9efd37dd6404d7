#include "apps/ui/SectionText.h"

#include <cstdio>

namespace tessun::apps::ui {

long long ageInSeconds(std::chrono::system_clock::time_point now, std::chrono::system_clock::time_point at) {
    // duration_cast truncates toward zero.
    return std::chrono::duration_cast<std::chrono::seconds>(now - at).count();
}

std::string lastTriggerText(long long ageSeconds) {
    char text[64] = {};
    if (ageSeconds < 5) {
        std::snprintf(text, sizeof(text), "Last trigger: just now");
    } else if (ageSeconds < 60) {
        std::snprintf(text, sizeof(text), "Last trigger: %lld s ago", ageSeconds);
    } else if (ageSeconds < 3600) {
        std::snprintf(text, sizeof(text), "Last trigger: %lld m ago", ageSeconds / 60);
    } else if (ageSeconds < 86400) {
        std::snprintf(text, sizeof(text), "Last trigger: %lld h ago", ageSeconds / 3600);
    } else {
        std::snprintf(text, sizeof(text), "Last trigger: %lld d ago", ageSeconds / 86400);
    }
    return text;
}

StateLine stateLine(const std::string& detectionState) {
    StateLine line;
    if (detectionState == "triggered") {
        line.tone = Tone::Green;
    } else if (detectionState == "cooldown") {
        line.tone = Tone::Orange;
    }
    if (detectionState.empty()) {
        line.text = "-";
        return line;
    }
    line.text = detectionState;
    // Only a to z are raised: any other first byte, UTF-8 lead bytes among
    // them, is shown as the driver sent it.
    char& first = line.text.front();
    if (first >= 'a' && first <= 'z') {
        first = static_cast<char>(first - 'a' + 'A');
    }
    return line;
}

const char* audioDeviceWarning(const std::string& audioDeviceState) {
    if (audioDeviceState == "permission_denied") {
        return "Mic access blocked - open Windows mic settings";
    }
    if (audioDeviceState == "missing") {
        return "Audio device unavailable - Re-pick device";
    }
    return nullptr;
}

int deviceIndex(const std::vector<steamvr::DeviceEntry>& devices, const std::string& configuredId) {
    if (configuredId.empty()) {
        return 0;
    }
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (devices[i].id == configuredId) {
            return static_cast<int>(i);
        }
    }
    return 0;
}

bool levelIsStale(bool driverLoaded, std::chrono::steady_clock::time_point now,
                  std::chrono::steady_clock::time_point lastLevelPoll) {
    return driverLoaded && now - lastLevelPoll > std::chrono::seconds(1);
}

Indicator indicator(bool triggered, bool detecting, int detectElapsedMs, int detectionTimeMs) {
    Indicator result;
    if (triggered) {
        result.state = IndicatorState::Triggered;
        result.label = "TRIGGERED";
    } else if (detecting) {
        char label[128] = {};
        std::snprintf(label, sizeof(label), "DETECTING... (%d ms / %d ms)", detectElapsedMs, detectionTimeMs);
        result.state = IndicatorState::Detecting;
        result.label = label;
    } else {
        result.label = "NOT DETECTED";
    }
    return result;
}

float collectedFraction(std::size_t samplesCollected, std::size_t target) {
    if (target == 0) {
        return 0.0f;
    }
    return static_cast<float>(samplesCollected) / static_cast<float>(target);
}

std::string collectedOverlay(std::size_t samplesCollected, std::size_t target) {
    char text[64] = {};
    std::snprintf(text, sizeof(text), "%zu/%zu samples", samplesCollected, target);
    return text;
}

} // namespace tessun::apps::ui
