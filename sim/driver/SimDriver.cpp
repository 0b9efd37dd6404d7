// The simulated driver's public object: start, stop and the in-process controls.
#include "sim/driver/SimDriverImpl.h"

#include <functional>
#include <string>
#include <utility>

#include "common/Log.h"

namespace tessun::sim {

namespace {

// The port that `bind` takes: the configured one, or else the first of the
// range that it can bind. 0, after an error line, when there is none.
int bindPort(const SimDriverOptions& options, const std::function<bool(int)>& bind) {
    if (options.port != 0) {
        if (bind(options.port)) {
            return options.port;
        }
    } else {
        for (int candidate = options.portMin; candidate <= options.portMax; ++candidate) {
            if (bind(candidate)) {
                return candidate;
            }
        }
    }
    common::logError("Simulated driver could not listen on ", options.host, " port ",
                     options.port != 0
                         ? std::to_string(options.port)
                         : std::to_string(options.portMin) + "-" + std::to_string(options.portMax));
    return 0;
}

} // namespace

SimDriver::SimDriver(SimDriverOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

SimDriver::~SimDriver() {
    stop();
}

bool SimDriver::start() {
    if (impl_->server || impl_->silent) {
        return impl_->boundPort != 0;
    }
    const auto& options = impl_->options;
    if (options.unresponsive) {
        impl_->silent = std::make_unique<SilentListener>();
        impl_->boundPort =
            bindPort(options, [this](int port) { return impl_->silent->listen(impl_->options.host, port); });
        if (impl_->boundPort == 0) {
            impl_->silent.reset();
            return false;
        }
        common::logInfo("Simulated Tessun driver listening on ", options.host, ":", impl_->boundPort,
                        " (unresponsive: no request is ever answered)");
        return true;
    }
    if (!options.microphone.empty() && !impl_->mic) {
        impl_->mic = std::make_unique<MicrophoneInput>(
            options.microphone,
            [this](const float* samples, std::size_t count) { impl_->onMicrophoneBlock(samples, count); });
        if (!impl_->mic->start(std::chrono::seconds(10))) {
            impl_->mic.reset();
            return false;
        }
        const std::uint32_t rate = impl_->mic->current().sampleRate;
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->micSampleRate = rate != 0 ? rate : kSampleRate;
    }
    impl_->server = std::make_unique<httplib::Server>();
    impl_->installRoutes();
    impl_->boundPort = bindPort(
        options, [this](int port) { return impl_->server->bind_to_port(impl_->options.host, port); });
    if (impl_->boundPort == 0) {
        impl_->server.reset();
        return false;
    }

    impl_->serverThread = std::thread([this] {
        impl_->server->listen_after_bind();
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->finished = true;
        impl_->changed.notify_all();
    });
    // stop() only acts on a running server, so wait for the loop to start.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!impl_->server->is_running() && Clock::now() < deadline) {
        std::unique_lock<std::mutex> lock(impl_->mutex);
        if (impl_->finished) {
            break;
        }
        impl_->changed.wait_for(lock, std::chrono::milliseconds(1));
    }
    // Answer one request of our own before reporting the server as started, so
    // that a client's first probe, with its 100 ms timeouts, never races the
    // start-up of the server's threads.
    httplib::Client self(options.host, impl_->boundPort);
    self.set_connection_timeout(std::chrono::seconds(1));
    self.set_read_timeout(std::chrono::seconds(1));
    for (int attempt = 0; attempt < 5; ++attempt) {
        const auto answer = self.Get("/sim/ping");
        if (answer && answer->status == 200) {
            break;
        }
    }
    common::logInfo("Simulated Tessun driver listening on ", options.host, ":", impl_->boundPort);
    return true;
}

void SimDriver::wait() {
    if (!impl_->server && !impl_->silent) {
        return;
    }
    std::unique_lock<std::mutex> lock(impl_->mutex);
    impl_->changed.wait(lock, [this] { return impl_->finished; });
}

void SimDriver::stop() {
    std::lock_guard<std::mutex> joinLock(impl_->joinMutex);
    if (impl_->silent) {
        impl_->silent.reset();
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->stopping = true;
        impl_->finished = true; // no server thread to say so
        impl_->changed.notify_all();
        return;
    }
    if (!impl_->server) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->stopping = true;
        impl_->changed.notify_all();
    }
    impl_->server->stop();
    if (impl_->serverThread.joinable()) {
        impl_->serverThread.join();
    }
    impl_->mic.reset(); // joins the capture; its callback takes the driver's mutex
}

int SimDriver::port() const {
    return impl_->boundPort;
}

void SimDriver::forceReply(ForcedReply reply) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->forced.push_back(std::move(reply));
}

void SimDriver::clearForcedReplies() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->forced.clear();
}

void SimDriver::setAudioEnabled(bool enabled) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->audioEnabled = enabled;
}

void SimDriver::setDetectionActive(bool active) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->detectionActive = active;
}

void SimDriver::setMicrophoneSilent(bool silent) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->microphoneSilent = silent;
}

void SimDriver::setLastError(std::optional<std::string> text) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->lastError = std::move(text);
}

std::vector<ReceivedRequest> SimDriver::receivedRequests() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return {impl_->received.begin(), impl_->received.end()};
}

std::size_t SimDriver::tapCount() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->taps;
}

nlohmann::json SimDriver::settingsDocument() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->settings;
}

} // namespace tessun::sim
