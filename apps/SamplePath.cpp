// The road from a block of microphone samples to the driver's tap. Runs on
// the capture thread.
#include "apps/TessunApp.h"

#include <algorithm>
#include <cmath>

#include "common/Log.h"

namespace tessun::apps {

namespace {

constexpr float kDbFloor = -60.0f;
constexpr float kLevelScale = 10.0f;
// Least spacing of two "TRIGGERED" displays.
constexpr std::chrono::milliseconds kTriggerDisplaySpacing{300};

float toDb(float value) {
    if (value <= 0.0f) {
        return kDbFloor;
    }
    return std::max(kDbFloor, 20.0f * std::log10(value));
}

} // namespace

void TessunApp::onAudioSamples(const float* samples, std::size_t count) {
    // The capture never delivers an empty packet; should one come, there is
    // nothing to measure and nothing to analyse.
    if (samples == nullptr || count == 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(audioMutex);

    float sumSquares = 0.0f;
    for (std::size_t i = 0; i < count; ++i) {
        sumSquares += samples[i] * samples[i];
    }
    const float rms = std::sqrt(sumSquares / static_cast<float>(count));
    inputLevel = std::min(1.0f, rms * kLevelScale);
    inputLevelDb = toDb(rms);

    // Without a detector (no usable device yet) the block is treated as
    // untrained: its level shows, nothing is analysed.
    if (!detector || !detector->isTrained()) {
        confidence = 0.0f;
        flatness = 0.0f;
        energy = 0.0f;
        energyDb = kDbFloor;
        detecting = false;
        detectActive = false;
        triggered = false;
        detectElapsedMs = 0;
        profileTrained = false;
        return;
    }

    const detection::DetectionResult result = detector->analyze(samples, count);
    confidence = result.confidence;
    flatness = result.flatness;
    energy = result.energy;
    energyDb = toDb(result.energy);
    detecting = result.detected;

    if (result.detected) {
        if (!detectActive) {
            detectStart = steadyNow();
            detectActive = true;
        }
        const auto t = steadyNow();
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(t - detectStart).count();
        detectElapsedMs = static_cast<int>(elapsed);
        const auto sinceLastTrigger =
            std::chrono::duration_cast<std::chrono::milliseconds>(t - lastTriggerTime);
        if (elapsed >= detectionTimeMs && !triggered && sinceLastTrigger >= kTriggerDisplaySpacing &&
            !triggerLatched) {
            triggered = true;
            lastTriggerTime = t;
            triggerLatched = true;
        }
    } else {
        detectActive = false;
        triggered = false;
        detectElapsedMs = 0;
        triggerLatched = false;
    }

    // Whole milliseconds since the previous analysed block; the remainder is dropped.
    const auto t2 = steadyNow();
    const auto delta = std::chrono::duration_cast<std::chrono::milliseconds>(t2 - lastUpdate);
    lastUpdate = t2;
    if (stateMachine) {
        // May call onStateMachineTrigger from inside.
        stateMachine->update(result.detected ? 1.0f : 0.0f, delta);
    }

    profileTrained = detector->isTrained();
}

void TessunApp::onStateMachineTrigger() {
    onTrigger();
}

void TessunApp::onTrigger() {
    if (!driverClient || !driverClient->isConnected()) {
        common::logDebug("onTrigger: driver not connected, skipping");
        return;
    }
    if (driverClient->isDetectionActive()) {
        common::logDebug("onTrigger: driver_detection_active=true, suppressing");
        return;
    }
    if (driverClient->tap()) {
        return;
    }
    common::logWarn("onTrigger failed: ", driverClient->getLastError());
}

} // namespace tessun::apps
