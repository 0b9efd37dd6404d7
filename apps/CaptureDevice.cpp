// The capture's device: which device the program wants, switching the capture
// to a device with a detector for its rate, and the watch that follows what
// the system reports (a wanted device that becomes active, a stream that
// opened later than its device was chosen). Main thread.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "apps/TessunApp.h"
#include "common/Log.h"
#include "common/TextEncoding.h"

namespace tessun::apps {

namespace {

// The capture device the program prefers, matched in the endpoint's name.
constexpr wchar_t kPreferredDeviceName[] = L"Ormund";

// Ranks of the wanted devices, best first; a capture without a device ranks
// below all of them.
constexpr int kPreferredRank = 0; // the preferred name, or the user's choice
constexpr int kConfiguredRank = 1;
constexpr int kFirstListedRank = 2;
constexpr int kNoDeviceRank = 3;

bool isPreferred(const audio::AudioDeviceInfo& device) {
    return device.name.find(kPreferredDeviceName) != std::wstring::npos;
}

const audio::AudioDeviceInfo* findListed(const std::vector<audio::AudioDeviceInfo>& listed,
                                         const std::wstring& id) {
    for (const audio::AudioDeviceInfo& device : listed) {
        if (device.id == id) {
            return &device;
        }
    }
    return nullptr;
}

bool isListed(const std::vector<audio::AudioDeviceInfo>& listed, const std::wstring& id) {
    return findListed(listed, id) != nullptr;
}

std::wstring nameOf(const std::vector<audio::AudioDeviceInfo>& listed, const std::wstring& id) {
    const audio::AudioDeviceInfo* device = findListed(listed, id);
    return device && !device->name.empty() ? device->name : id;
}

} // namespace

std::vector<TessunApp::WantedDevice>
TessunApp::wantedDevices(const std::vector<audio::AudioDeviceInfo>& listed, bool listedOnly) const {
    std::vector<WantedDevice> wanted;
    if (chosenDevice_) {
        if (!listedOnly || isListed(listed, *chosenDevice_)) {
            wanted.push_back({*chosenDevice_, kPreferredRank});
        }
        return wanted;
    }
    // Every device whose name holds the preferred name, in list order; then
    // the configured device (known to the system even while it is not active,
    // when it was connected before); then the first listed device.
    for (const audio::AudioDeviceInfo& device : listed) {
        if (isPreferred(device)) {
            wanted.push_back({device.id, kPreferredRank});
        }
    }
    const std::wstring configured = configManager ? configManager->config().audio.deviceId : std::wstring();
    if (!configured.empty() && (!listedOnly || isListed(listed, configured))) {
        wanted.push_back({configured, kConfiguredRank});
    }
    if (!listed.empty()) {
        wanted.push_back({listed.front().id, kFirstListedRank});
    }
    return wanted;
}

int TessunApp::currentDeviceRank() const {
    const audio::AudioDeviceInfo current = audioCapture->currentDevice();
    if (current.id.empty()) {
        return kNoDeviceRank;
    }
    if (chosenDevice_) {
        return current.id == *chosenDevice_ ? kPreferredRank : kNoDeviceRank;
    }
    if (isPreferred(current)) {
        return kPreferredRank;
    }
    if (configManager && current.id == configManager->config().audio.deviceId) {
        return kConfiguredRank;
    }
    return kFirstListedRank;
}

bool TessunApp::switchCaptureDevice(const std::wstring& deviceId) {
    audio::IAudioCapture& capture = *audioCapture;
    // Running also covers a capture that waits for its endpoint.
    const bool wasRunning = capture.isRunning();
    // Stopping joins the capture thread, which takes audioMutex for every
    // block: never under that lock.
    capture.stop();
    if (!capture.selectDevice(deviceId)) {
        // The capture keeps its previous endpoint; so does the detector.
        if (wasRunning) {
            std::lock_guard<std::mutex> lock(audioMutex);
            capture.resume();
        }
        return false;
    }
    const std::uint32_t rate = capture.currentDevice().sampleRate;
    // Restarted under the lock, after the rebuild, so that the first new block
    // sees the new detector. A device without a rate yet (not active) keeps
    // the previous detector until its stream opens (watchCapture).
    std::lock_guard<std::mutex> lock(audioMutex);
    if (rate != 0) {
        detector = makeDetector(rate, true);
        profileTrained = detector->isTrained();
    }
    detectorRate_ = rate;
    capture.start(); // a device that cannot be opened now is kept and opened once it can
    return true;
}

bool TessunApp::chooseCaptureDevice(const std::wstring& deviceId) {
    chosenDevice_ = deviceId;
    restartDeviceLooks();
    return switchCaptureDevice(deviceId);
}

void TessunApp::restartDeviceLooks() {
    lastDeviceLook_ = steadyNow();
    deviceLookBackoff_.reset();
    deviceLookBackoff_.record(false); // the next look after the back-off's first wait
}

void TessunApp::watchCapture() {
    if (!audioCapture) {
        return;
    }
    // A stream that opened after its device was chosen (the device was not
    // ready, or would not open): its blocks need a detector for their rate.
    const std::uint32_t rate = audioCapture->streamRate();
    if (rate != 0 && rate != detectorRate_) {
        std::unique_ptr<detection::INoiseDetector> made = makeDetector(rate, true);
        std::lock_guard<std::mutex> lock(audioMutex);
        detector = std::move(made);
        detectorRate_ = rate;
        profileTrained = detector->isTrained();
    }

    const int currentRank = currentDeviceRank();
    if (currentRank == kPreferredRank) {
        return; // nothing better to wait for
    }
    // The endpoints are listed only when the system reported one available,
    // or on the back-off's schedule (a system that sends no notice).
    const std::uint64_t arrivals = audioCapture->endpointArrivals();
    const auto now = steadyNow();
    if (arrivals == seenArrivals_ &&
        !deviceLookBackoff_.due(now, lastDeviceLook_, std::chrono::milliseconds(0))) {
        return;
    }
    seenArrivals_ = arrivals;
    lastDeviceLook_ = now;
    const std::vector<audio::AudioDeviceInfo> listed = audioCapture->enumerateDevices();
    for (const WantedDevice& wanted : wantedDevices(listed, true)) {
        if (wanted.rank >= currentRank) {
            break;
        }
        common::logInfo("Audio device ", common::wideToUtf8(nameOf(listed, wanted.id)),
                        " is available; moving the capture to it");
        if (switchCaptureDevice(wanted.id)) {
            restartDeviceLooks();
            return;
        }
    }
    deviceLookBackoff_.record(false);
}

} // namespace tessun::apps
