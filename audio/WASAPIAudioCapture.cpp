#include "audio/WASAPIAudioCapture.h"

// The property key's definition lives in no import library: define it here.
#include <initguid.h>
#include <functiondiscoverykeys_devpkey.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <system_error>
#include <utility>

#include "audio/WaveFormat.h"
#include "common/Log.h"

namespace tessun::audio {

using common::ComRef;
using common::CoTaskMem;
using common::logError;
using common::logInfo;
using common::LogLevel;
using common::logWarn;
using common::PropVariant;

namespace {

// The stream's buffer: one second, in 100-nanosecond units.
constexpr REFERENCE_TIME kStreamBufferDuration = 10'000'000;
// How long the capture thread waits for the engine's signal at a time.
constexpr DWORD kWaitTimeoutMs = 100;
// How long a stream's calls may keep failing before its endpoint counts as lost.
constexpr std::chrono::seconds kFailureLimit{1};
// How long a reopened stream must deliver samples without failing again before
// its episode counts as over: a failure that comes back sooner is the same
// trouble, and its next reopen waits for the back-off.
constexpr std::chrono::seconds kRecoveredAfter{5};
// The longest wait between two attempts to open a waiting endpoint.
constexpr std::chrono::milliseconds kLongestRetry{30'000};

// HRESULTs are logged as signed decimal numbers.
std::int32_t code(HRESULT result) {
    return static_cast<std::int32_t>(result);
}

std::string withCode(const char* text, HRESULT result) {
    return std::string(text) + std::to_string(code(result));
}

// What the user can do about a stream that the system refuses.
std::string advice(HRESULT result) {
    if (result == E_ACCESSDENIED) {
        return ": microphone access is blocked in Windows' privacy settings; allow desktop apps to use "
               "the microphone (Settings > Privacy & security > Microphone)";
    }
    if (result == AUDCLNT_E_DEVICE_IN_USE) {
        return ": another program is using the microphone in exclusive mode; capture starts once it "
               "lets go of it";
    }
    return {};
}

} // namespace

std::string deviceNameNarrow(const std::wstring& name) {
    std::string narrow;
    narrow.reserve(name.size());
    for (const wchar_t unit : name) {
        narrow.push_back(static_cast<char>(static_cast<std::uint16_t>(unit) & 0x7F));
    }
    return narrow;
}

std::unique_ptr<IAudioCapture> createAudioCapture() {
    return std::make_unique<WASAPIAudioCapture>();
}

WASAPIAudioCapture::WASAPIAudioCapture() {
    // Without the event the capture thread still notices a stop or a loss
    // within its 100 ms wait.
    wakeEvent_.reset(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    comInitialized_ = SUCCEEDED(init);
    // RPC_E_CHANGED_MODE: the thread is already in a single-threaded apartment
    // (code loaded into the process, an overlay or an input method, joined it
    // first). COM is usable there; the capture goes on in it and leaves it to
    // whoever entered it.
    if (!comInitialized_ && init != RPC_E_CHANGED_MODE) {
        return;
    }
    const HRESULT created = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                             __uuidof(IMMDeviceEnumerator), enumerator_.putVoid());
    if (FAILED(created)) {
        enumerator_.reset();
        logError("Failed to create device enumerator: ", code(created));
        return;
    }
    try {
        notificationClient_ = ComRef<DeviceNotificationClient>(
            new DeviceNotificationClient([this](const std::wstring& id) { onDeviceLost(id); },
                                         [this](const std::wstring& id) { onDeviceAvailable(id); }));
    } catch (const std::exception&) {
        return; // without notifications a loss still shows through the stream
    }
    // A failed registration leaves loss detection to the stream.
    enumerator_->RegisterEndpointNotificationCallback(notificationClient_.get());
}

WASAPIAudioCapture::~WASAPIAudioCapture() {
    stop();
    if (enumerator_ && notificationClient_) {
        enumerator_->UnregisterEndpointNotificationCallback(notificationClient_.get());
        notificationClient_.reset();
    }
    enumerator_.reset();
    device_.reset();
    if (comInitialized_) {
        CoUninitialize();
    }
}

AudioDeviceInfo WASAPIAudioCapture::getDeviceInfo(IMMDevice* endpoint) {
    AudioDeviceInfo info;
    if (!endpoint) {
        return info;
    }
    CoTaskMem<WCHAR> id;
    if (SUCCEEDED(endpoint->GetId(id.put())) && id) {
        info.id = id.get();
    }
    ComRef<IPropertyStore> properties;
    if (SUCCEEDED(endpoint->OpenPropertyStore(STGM_READ, properties.put())) && properties) {
        PropVariant name;
        if (SUCCEEDED(properties->GetValue(PKEY_Device_FriendlyName, name.get())) &&
            (*name).vt == VT_LPWSTR && (*name).pwszVal) {
            info.name = (*name).pwszVal;
        }
    }
    ComRef<IAudioClient> client;
    if (SUCCEEDED(endpoint->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client.putVoid())) &&
        client) {
        CoTaskMem<WAVEFORMATEX> format;
        if (SUCCEEDED(client->GetMixFormat(format.put())) && format) {
            info.sampleRate = format->nSamplesPerSec;
            info.channels = format->nChannels;
            info.bitsPerSample = format->wBitsPerSample;
        }
    }
    return info;
}

std::vector<AudioDeviceInfo> WASAPIAudioCapture::enumerateDevices() {
    std::vector<AudioDeviceInfo> devices;
    if (!enumerator_) {
        return devices;
    }
    ComRef<IMMDeviceCollection> collection;
    if (FAILED(enumerator_->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, collection.put())) ||
        !collection) {
        return devices;
    }
    UINT count = 0;
    if (FAILED(collection->GetCount(&count))) {
        count = 0;
    }
    std::wstring defaultId;
    ComRef<IMMDevice> defaultEndpoint;
    if (SUCCEEDED(enumerator_->GetDefaultAudioEndpoint(eCapture, eConsole, defaultEndpoint.put())) &&
        defaultEndpoint) {
        CoTaskMem<WCHAR> id;
        if (SUCCEEDED(defaultEndpoint->GetId(id.put())) && id) {
            defaultId = id.get();
        }
    }
    for (UINT i = 0; i < count; ++i) {
        ComRef<IMMDevice> item;
        if (FAILED(collection->Item(i, item.put())) || !item) {
            continue;
        }
        AudioDeviceInfo info = getDeviceInfo(item.get());
        info.isDefault = !defaultId.empty() && info.id == defaultId;
        devices.push_back(std::move(info));
    }
    return devices;
}

bool WASAPIAudioCapture::selectDeviceByPattern(const std::wstring& pattern) {
    for (const AudioDeviceInfo& info : enumerateDevices()) {
        if (info.name.find(pattern) != std::wstring::npos) {
            return selectDevice(info.id);
        }
    }
    logWarn("No device found matching pattern");
    return false;
}

bool WASAPIAudioCapture::selectDevice(const std::wstring& deviceId) {
    if (!enumerator_) {
        return false;
    }
    stop();
    ComRef<IMMDevice> endpoint;
    const HRESULT found = enumerator_->GetDevice(deviceId.c_str(), endpoint.put());
    if (FAILED(found) || !endpoint) {
        logError("Failed to get device: ", code(FAILED(found) ? found : E_POINTER));
        return false;
    }
    AudioDeviceInfo info = getDeviceInfo(endpoint.get());
    {
        std::lock_guard<std::mutex> lock(selectionMutex_);
        device_ = std::move(endpoint);
        selectedDevice_ = std::move(info);
        deviceLost_ = false;
        openPending_ = false;
        reopenRequested_ = false;
        streamRate_ = 0;
        // A new selection starts without trouble.
        reportedCauses_.clear();
        troubled_ = false;
    }
    reopens_ = 0;
    openedAt_.reset();
    retries_ = 0;
    logInfo("Selected audio device: ", deviceNameNarrow(selectedDevice_.name));
    return true;
}

AudioDeviceInfo WASAPIAudioCapture::currentDevice() const {
    std::lock_guard<std::mutex> lock(selectionMutex_);
    return selectedDevice_;
}

void WASAPIAudioCapture::onDeviceLost(const std::wstring& deviceId) {
    {
        std::lock_guard<std::mutex> lock(selectionMutex_);
        if (deviceId != selectedDevice_.id) {
            return;
        }
        ++lossCount_; // an opening under way does not count
        if (openPending_) {
            return; // never opened: the capture thread still waits for it
        }
        deviceLost_ = true;
        reportLocked(LogLevel::Warn, "Audio device disconnected");
    }
    if (wakeEvent_) {
        SetEvent(wakeEvent_.get()); // the capture thread releases the stream at once
    }
}

void WASAPIAudioCapture::onDeviceAvailable(const std::wstring& deviceId) {
    ++endpointArrivals_;
    {
        std::lock_guard<std::mutex> lock(selectionMutex_);
        if (deviceId != selectedDevice_.id || !(deviceLost_ || openPending_)) {
            return;
        }
        reopenRequested_ = true;
    }
    if (wakeEvent_) {
        SetEvent(wakeEvent_.get());
    }
}

bool WASAPIAudioCapture::report(LogLevel level, const std::string& message) {
    std::lock_guard<std::mutex> lock(selectionMutex_);
    return reportLocked(level, message);
}

bool WASAPIAudioCapture::reportLocked(LogLevel level, const std::string& message) {
    troubled_ = true;
    if (std::find(reportedCauses_.begin(), reportedCauses_.end(), message) != reportedCauses_.end()) {
        return false;
    }
    reportedCauses_.push_back(message);
    common::logMessage(level, message);
    return true;
}

void WASAPIAudioCapture::reportOpenFailure(const OpenFailure& failure, OpenKind kind) {
    std::string message;
    LogLevel level = LogLevel::Error;
    switch (failure.step) {
    case OpenFailure::Step::NotActive:
        level = LogLevel::Warn;
        message = "Audio device is not available (unplugged, disabled or not present); capture starts once "
                  "it is";
        break;
    case OpenFailure::Step::Activate:
        message = withCode("Failed to activate audio client: ", failure.result);
        break;
    case OpenFailure::Step::MixFormat:
        message = withCode("Failed to get mix format: ", failure.result);
        break;
    case OpenFailure::Step::UnsupportedFormat:
        message = kind == OpenKind::Reopen ? "Audio device returned with an unsupported audio format"
                                           : "Unsupported audio format";
        break;
    case OpenFailure::Step::RateChanged:
        message = "Audio device returned at " + std::to_string(failure.rate) + " Hz instead of " +
                  std::to_string(mixSampleRate_.load()) + " Hz; select it again to capture from it";
        break;
    case OpenFailure::Step::Initialize:
        message = withCode("Failed to initialize audio client: ", failure.result);
        break;
    case OpenFailure::Step::CreateEvent:
        message = "Failed to create capture event";
        break;
    case OpenFailure::Step::SetEventHandle:
        message = withCode("Failed to set event handle: ", failure.result);
        break;
    case OpenFailure::Step::GetService:
        message = withCode("Failed to get capture client: ", failure.result);
        break;
    case OpenFailure::Step::Start:
        message = withCode("Failed to start audio client: ", failure.result);
        break;
    }
    report(level, message + advice(failure.result));
}

bool WASAPIAudioCapture::start() {
    if (running_) {
        // The capture thread owns the stream, and opens a waiting endpoint
        // itself: nothing is opened here. An endpoint not opened yet had its
        // cause logged already.
        return !openPending_ && checkNotLost();
    }
    if (!device_) {
        logError("No device selected");
        return false;
    }
    if (!checkNotLost()) {
        return false;
    }

    if (const std::optional<OpenFailure> failure = openStream(OpenKind::Start)) {
        reportOpenFailure(*failure, OpenKind::Start);
        // The endpoint is kept: the capture thread opens it once the system
        // reports it available, or at the next attempt of the back-off (a
        // program that lets go of its exclusive hold sends no notice).
        openPending_ = true;
        backOff();
        if (!startCaptureThread()) {
            openPending_ = false;
        }
        return false;
    }
    noteFirstOpen();

    // deviceLost_ is left alone: a loss reported while the stream was being
    // opened stands, and the capture thread deals with it.
    if (!startCaptureThread()) {
        return false;
    }
    logInfo("Audio capture started (output: mono float32)");
    return checkNotLost();
}

bool WASAPIAudioCapture::resume() {
    if (running_ || !deviceLost_ || !device_) {
        return start();
    }
    // Stopped while its endpoint was lost: the capture thread waits for the
    // endpoint and reopens it, as after a loss during capture.
    startCaptureThread();
    return false;
}

bool WASAPIAudioCapture::checkNotLost() const {
    if (deviceLost_) {
        logError("Device has been disconnected");
        return false;
    }
    return true;
}

bool WASAPIAudioCapture::startCaptureThread() {
    running_ = true;
    try {
        captureThread_ = std::thread(&WASAPIAudioCapture::captureThreadMain, this);
    } catch (const std::system_error& error) {
        running_ = false;
        logError("Failed to start capture thread: ", error.what());
        releaseStream();
        return false;
    }
    return true;
}

std::optional<WASAPIAudioCapture::OpenFailure> WASAPIAudioCapture::openStream(OpenKind kind) {
    const auto fail = [this](OpenFailure::Step step, HRESULT result, std::uint32_t rate = 0) {
        releaseStream();
        return std::optional<OpenFailure>(OpenFailure{step, result, rate});
    };

    // An endpoint that is not active cannot stream; the system reports it
    // when it becomes active.
    DWORD state = 0;
    if (FAILED(device_->GetState(&state)) || state != DEVICE_STATE_ACTIVE) {
        return fail(OpenFailure::Step::NotActive, S_OK);
    }
    HRESULT hr = device_->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, audioClient_.putVoid());
    if (FAILED(hr) || !audioClient_) {
        return fail(OpenFailure::Step::Activate, FAILED(hr) ? hr : E_POINTER);
    }
    {
        CoTaskMem<WAVEFORMATEX> format;
        hr = audioClient_->GetMixFormat(format.put());
        if (FAILED(hr) || !format) {
            return fail(OpenFailure::Step::MixFormat, FAILED(hr) ? hr : E_POINTER);
        }
        if (kind != OpenKind::Reopen) {
            mixSampleRate_ = format->nSamplesPerSec;
            outputChannels_ = 1;
        } else if (format->nSamplesPerSec != mixSampleRate_) {
            // The callback's blocks are analysed at the rate the capture
            // started with; another rate needs a new selection.
            return fail(OpenFailure::Step::RateChanged, S_OK, format->nSamplesPerSec);
        }
        deviceChannels_ = format->nChannels;
        sampleFormat_ = detectSampleFormat(format.get());
        if (kind == OpenKind::Start) {
            logInfo("Audio format: ", format->nSamplesPerSec, " Hz, ", format->nChannels, " channels, ",
                    format->wBitsPerSample, " bits");
        }
        // The packet walk reads channels * sample size bytes per frame; a
        // format whose frames are laid out otherwise cannot be read safely.
        const bool layoutMatches =
            deviceChannels_ > 0 && format->nBlockAlign == bytesPerSample(sampleFormat_) * deviceChannels_;
        if (sampleFormat_ == SampleFormat::Unknown || !layoutMatches) {
            return fail(OpenFailure::Step::UnsupportedFormat, S_OK);
        }
        hr = audioClient_->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK,
                                      kStreamBufferDuration, 0, format.get(), nullptr);
    }
    if (FAILED(hr)) {
        return fail(OpenFailure::Step::Initialize, hr);
    }

    captureEvent_.reset(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    if (!captureEvent_) {
        return fail(OpenFailure::Step::CreateEvent, S_OK);
    }
    hr = audioClient_->SetEventHandle(captureEvent_.get());
    if (FAILED(hr)) {
        return fail(OpenFailure::Step::SetEventHandle, hr);
    }
    hr = audioClient_->GetService(__uuidof(IAudioCaptureClient), captureClient_.putVoid());
    if (FAILED(hr) || !captureClient_) {
        return fail(OpenFailure::Step::GetService, FAILED(hr) ? hr : E_POINTER);
    }
    if (kind != OpenKind::Reopen) {
        std::lock_guard<std::mutex> lock(bufferMutex_);
        sampleBuffer_.setCapacity(mixSampleRate_);
    }
    hr = audioClient_->Start();
    if (FAILED(hr)) {
        return fail(OpenFailure::Step::Start, hr);
    }
    return std::nullopt;
}

void WASAPIAudioCapture::noteFirstOpen() {
    streamRate_ = mixSampleRate_.load();
    std::lock_guard<std::mutex> lock(selectionMutex_);
    // An endpoint selected while it was not active had no format to read.
    selectedDevice_.sampleRate = mixSampleRate_;
    selectedDevice_.channels = deviceChannels_;
    selectedDevice_.bitsPerSample = static_cast<std::uint16_t>(bytesPerSample(sampleFormat_) * 8);
}

void WASAPIAudioCapture::releaseStream() {
    if (audioClient_) {
        audioClient_->Stop(); // also on a client that never started: the result does not matter
    }
    captureEvent_.reset();
    captureClient_.reset();
    audioClient_.reset();
    failingSince_.reset();
}

void WASAPIAudioCapture::stop() {
    if (!running_) {
        return;
    }
    running_ = false;
    // Only the wake-up event is signalled here: the stream's event may be
    // replaced by the capture thread while it reopens a lost endpoint.
    if (wakeEvent_) {
        SetEvent(wakeEvent_.get());
    }
    if (captureThread_.joinable()) {
        captureThread_.join();
    }
    releaseStream();
    openPending_ = false; // a later start tries the endpoint again
    logInfo("Audio capture stopped");
}

bool WASAPIAudioCapture::isCapturing() const {
    return running_ && !deviceLost_ && !openPending_;
}

bool WASAPIAudioCapture::isRunning() const {
    return running_;
}

bool WASAPIAudioCapture::takeBufferedSamples(std::vector<float>& samples) {
    std::lock_guard<std::mutex> lock(bufferMutex_);
    return sampleBuffer_.take(samples);
}

void WASAPIAudioCapture::setSampleCallback(SampleCallback callback) {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    sampleCallback_ = std::move(callback);
}

std::uint32_t WASAPIAudioCapture::sampleRate() const {
    return mixSampleRate_;
}

std::uint16_t WASAPIAudioCapture::channelCount() const {
    return outputChannels_;
}

std::uint32_t WASAPIAudioCapture::streamRate() const {
    return streamRate_;
}

std::uint64_t WASAPIAudioCapture::endpointArrivals() const {
    return endpointArrivals_;
}

void WASAPIAudioCapture::waitForWakeUp(std::chrono::milliseconds timeout) {
    const DWORD ms = static_cast<DWORD>(std::max<std::int64_t>(0, timeout.count()));
    if (wakeEvent_) {
        WaitForSingleObject(wakeEvent_.get(), ms);
    } else {
        Sleep(std::min<DWORD>(ms, kWaitTimeoutMs));
    }
}

std::chrono::steady_clock::time_point WASAPIAudioCapture::now() const {
    return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void WASAPIAudioCapture::captureThreadMain() {
    const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    while (running_) {
        if (deviceLost_ || openPending_) {
            if (audioClient_) {
                // The first pass after a loss: let go of the dead stream. The
                // first loss of an episode is tried again at once (an engine
                // restart leaves the endpoint active); a failure that came back
                // soon after a reopen waits for the back-off.
                releaseStream();
                if (openedAt_) {
                    backOff();
                } else {
                    nextAttempt_ = now();
                }
            }
            if (reopenRequested_.exchange(false) || now() >= nextAttempt_) {
                if (openWaitingEndpoint()) {
                    continue;
                }
                backOff();
            }
            // Woken at once by a stop or a notice; otherwise the clock is read
            // again at least every wait's time-out.
            const auto untilAttempt =
                std::chrono::duration_cast<std::chrono::milliseconds>(nextAttempt_ - now()) +
                std::chrono::milliseconds(1);
            waitForWakeUp(std::min(untilAttempt, std::chrono::milliseconds(kWaitTimeoutMs)));
            continue;
        }

        DWORD wait = WAIT_FAILED;
        if (wakeEvent_) {
            const HANDLE events[] = {captureEvent_.get(), wakeEvent_.get()};
            wait = WaitForMultipleObjects(2, events, FALSE, kWaitTimeoutMs);
        } else {
            wait = WaitForSingleObject(captureEvent_.get(), kWaitTimeoutMs);
        }
        if (!running_ || deviceLost_) {
            continue;
        }
        if (wait == WAIT_FAILED) {
            Sleep(kWaitTimeoutMs); // never spin on a broken wait
            continue;
        }
        // A time-out drains too: an endpoint that has gone may stop signalling,
        // and the drain's calls are what report it.
        processAvailablePackets();
    }
    if (SUCCEEDED(com)) {
        CoUninitialize();
    }
}

void WASAPIAudioCapture::backOff() {
    const std::chrono::milliseconds first = reopenInterval_.load();
    const std::chrono::milliseconds longest = std::max(first, kLongestRetry);
    std::chrono::milliseconds delay = first;
    for (int i = 0; i < retries_ && delay < longest; ++i) {
        delay *= 2;
    }
    delay = std::min(delay, longest);
    nextAttempt_ = now() + delay;
    if (delay < longest && delay.count() > 0) {
        ++retries_;
    }
}

bool WASAPIAudioCapture::openWaitingEndpoint() {
    std::uint64_t lossesBefore = 0;
    {
        std::lock_guard<std::mutex> lock(selectionMutex_);
        lossesBefore = lossCount_;
    }
    // The endpoint stays selected while it waits: only selectDevice, which
    // stops this thread first, replaces it.
    const OpenKind kind = openPending_ ? OpenKind::First : OpenKind::Reopen;
    if (const std::optional<OpenFailure> failure = openStream(kind)) {
        reportOpenFailure(*failure, kind);
        return false;
    }
    bool opened = false;
    {
        std::lock_guard<std::mutex> lock(selectionMutex_);
        if (lossCount_ == lossesBefore) {
            deviceLost_ = false;
            opened = true;
        }
    }
    if (!opened) {
        releaseStream(); // lost again while the stream was being opened
        return false;
    }
    openedAt_ = now();
    deliveredSinceTrouble_ = false;
    if (kind == OpenKind::First) {
        noteFirstOpen();
        openPending_ = false;
        logInfo("Audio format: ", mixSampleRate_.load(), " Hz, ", deviceChannels_, " channels, ",
                bytesPerSample(sampleFormat_) * 8, " bits");
        logInfo("Audio capture started (output: mono float32)");
    } else {
        ++reopens_;
    }
    return true;
}

bool WASAPIAudioCapture::markLost() {
    std::lock_guard<std::mutex> lock(selectionMutex_);
    if (deviceLost_) {
        return false;
    }
    deviceLost_ = true;
    ++lossCount_;
    return true;
}

void WASAPIAudioCapture::noteStreamFailure(HRESULT result) {
    if (result == AUDCLNT_E_DEVICE_INVALIDATED) {
        if (markLost()) {
            report(LogLevel::Warn, "Audio device invalidated during capture");
        }
        return;
    }
    // Another failure may pass (the drain is tried again on the next signal or
    // time-out); one that lasts is a stream that will not recover by itself.
    const std::chrono::steady_clock::time_point at = now();
    if (!failingSince_) {
        failingSince_ = at;
        deliveredSinceTrouble_ = false;
        report(LogLevel::Warn, withCode("Audio stream failed during capture: ", result));
    } else if (at - *failingSince_ >= kFailureLimit) {
        markLost(); // the capture thread releases the stream and reopens the endpoint
    }
}

void WASAPIAudioCapture::noteDrainThrough() {
    failingSince_.reset();
    if (!troubled_ || !deliveredSinceTrouble_ || deviceLost_) {
        return;
    }
    if (openedAt_ && now() - *openedAt_ < kRecoveredAfter) {
        return; // too soon after the reopen: the failure may come back
    }
    {
        std::lock_guard<std::mutex> lock(selectionMutex_);
        reportedCauses_.clear();
        troubled_ = false;
    }
    if (reopens_ > 0) {
        logInfo("Audio device reconnected; capture resumed after ", reopens_,
                reopens_ == 1 ? " reopen" : " reopens");
    }
    reopens_ = 0;
    openedAt_.reset();
    retries_ = 0;
}

void WASAPIAudioCapture::processAvailablePackets() {
    for (;;) {
        UINT32 packetLength = 0;
        HRESULT hr = captureClient_->GetNextPacketSize(&packetLength);
        if (FAILED(hr)) {
            noteStreamFailure(hr);
            return;
        }
        if (packetLength == 0) {
            // Some engines keep answering "no packet" on a stream whose endpoint
            // has gone; the padding query reports the invalidation.
            UINT32 padding = 0;
            hr = audioClient_->GetCurrentPadding(&padding);
            if (FAILED(hr)) {
                noteStreamFailure(hr);
            } else {
                noteDrainThrough();
            }
            return;
        }

        BYTE* data = nullptr;
        UINT32 numFrames = 0;
        DWORD flags = 0;
        hr = captureClient_->GetBuffer(&data, &numFrames, &flags, nullptr, nullptr);
        if (FAILED(hr)) {
            noteStreamFailure(hr);
            return;
        }

        monoBlock_.assign(numFrames, 0.0f);
        if (!(flags & AUDCLNT_BUFFERFLAGS_SILENT) && data) {
            convertToMono(sampleFormat_, data, numFrames, deviceChannels_, monoBlock_.data());
        }
        {
            std::lock_guard<std::mutex> lock(bufferMutex_);
            sampleBuffer_.append(monoBlock_.data(), monoBlock_.size());
        }
        if (numFrames > 0) {
            deliveredSinceTrouble_ = true;
            std::lock_guard<std::mutex> lock(callbackMutex_);
            if (sampleCallback_) {
                try {
                    sampleCallback_(monoBlock_.data(), monoBlock_.size());
                } catch (const std::exception& error) {
                    logError("Sample callback failed: ", error.what());
                } catch (...) {
                    logError("Sample callback failed");
                }
            }
        }

        hr = captureClient_->ReleaseBuffer(numFrames);
        if (FAILED(hr)) {
            noteStreamFailure(hr);
            return;
        }
    }
}

} // namespace tessun::audio
