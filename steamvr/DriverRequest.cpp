#include "steamvr/DriverRequest.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>
#include <utility>

#include <httplib.h>

#include "steamvr/SocketControl.h"

namespace tessun::steamvr {

namespace {

using Clock = std::chrono::steady_clock;

// A request that outlives its abort (it had not reached its socket yet) is
// aborted again after this long.
constexpr std::chrono::milliseconds kAbortRepeat(50);

constexpr const char* kContentType = "application/json";

const char* methodName(Method method) {
    switch (method) {
    case Method::Post:
        return "POST";
    case Method::Put:
        return "PUT";
    case Method::Get:
    default:
        return "GET";
    }
}

// A Content-Length value (decimal digits) that is at most kMaxAnswerBody.
bool fitsTheLimit(const std::string& length) {
    std::size_t value = 0;
    for (const char c : length) {
        if (c < '0' || c > '9') {
            return true; // not a length: the body is counted as it arrives
        }
        value = value * 10 + static_cast<std::size_t>(c - '0');
        if (value > kMaxAnswerBody) {
            return false;
        }
    }
    return true;
}

} // namespace

// ---------------------------------------------------------------- watchdog

struct RequestWatchdog::Entry {
    Clock::time_point deadline;
    std::function<void()> abort;
    std::mutex mutex; // held while abort runs; guards done and fired
    bool done = false;
    bool fired = false;
};

RequestWatchdog::~RequestWatchdog() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

RequestWatchdog::Ticket RequestWatchdog::arm(Clock::time_point deadline, std::function<void()> abort) {
    auto entry = std::make_shared<Entry>();
    entry->deadline = deadline;
    entry->abort = std::move(abort);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!thread_.joinable()) {
            try {
                thread_ = std::thread(&RequestWatchdog::run, this);
            } catch (const std::system_error&) {
                return nullptr;
            }
        }
        armed_.push_back(entry);
    }
    changed_.notify_all();
    return entry;
}

bool RequestWatchdog::disarm(const Ticket& ticket) {
    if (!ticket) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        armed_.remove(ticket);
    }
    std::lock_guard<std::mutex> lock(ticket->mutex); // waits for an abort in progress
    ticket->done = true;
    return ticket->fired;
}

void RequestWatchdog::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        if (armed_.empty()) {
            changed_.wait(lock);
            continue;
        }
        const auto earliest =
            std::min_element(armed_.begin(), armed_.end(),
                             [](const Ticket& a, const Ticket& b) { return a->deadline < b->deadline; });
        if (Clock::now() < (*earliest)->deadline) {
            changed_.wait_until(lock, (*earliest)->deadline);
            continue;
        }
        const Ticket due = *earliest;
        // Aborted again later if the request is still running then.
        due->deadline = Clock::now() + kAbortRepeat;
        lock.unlock();
        {
            std::lock_guard<std::mutex> entryLock(due->mutex);
            if (!due->done) {
                due->fired = true;
                try {
                    due->abort();
                } catch (...) {
                    // An abort that fails leaves the request to its own timeouts.
                }
            }
        }
        lock.lock();
    }
}

// ---------------------------------------------------------------- request

Exchange sendRequest(const std::string& host, int port, Method method, const char* path,
                     const std::string& body, RequestTimeouts timeouts, RequestWatchdog* watchdog) {
    Exchange exchange;
    const Clock::time_point deadline = Clock::now() + timeouts.deadline();
    try {
        httplib::Client client(host, port);
        client.set_connection_timeout(timeouts.connect);
        client.set_read_timeout(timeouts.read);
        client.set_keep_alive(false);
        client.set_follow_location(false);
        // The driver is on the loopback host: a port without a listener fails at once.
        client.set_socket_options([](socket_t socket) { setRefusalFailsAtOnce(socket); });

        httplib::Request request;
        request.method = methodName(method);
        request.path = path;
        if (method != Method::Get) {
            request.set_header("Content-Type", kContentType);
            request.body = body;
        }

        bool tooLarge = false;
        bool late = false;
        std::string answer;
        // A Content-Length over the limit is refused before any of the body is read.
        request.response_handler = [&tooLarge](const httplib::Response& response) {
            if (response.has_header("Content-Length") &&
                !fitsTheLimit(response.get_header_value("Content-Length"))) {
                tooLarge = true;
                return false;
            }
            return true;
        };
        request.content_receiver = [&](const char* data, std::size_t size, std::uint64_t, std::uint64_t) {
            if (answer.size() + size > kMaxAnswerBody) {
                tooLarge = true;
                return false;
            }
            if (Clock::now() >= deadline) {
                late = true;
                return false;
            }
            answer.append(data, size);
            return true;
        };

        // Disarmed on every way out, before the client goes.
        struct Arming {
            RequestWatchdog* watchdog;
            RequestWatchdog::Ticket ticket;
            ~Arming() { disarm(); }
            bool disarm() {
                const bool fired = watchdog && watchdog->disarm(ticket);
                ticket.reset();
                return fired;
            }
        } arming{watchdog, watchdog ? watchdog->arm(deadline, [&client] { client.stop(); }) : nullptr};
        const httplib::Result result = client.send(request);
        const bool aborted = arming.disarm();

        if (tooLarge) {
            exchange.outcome = Exchange::Outcome::TooLarge;
        } else if (late || aborted || (!result && Clock::now() >= deadline)) {
            exchange.outcome = Exchange::Outcome::TimedOut;
        } else if (result) {
            exchange.outcome = Exchange::Outcome::Answered;
            exchange.status = result->status;
            exchange.body = std::move(answer);
        } else if (result.error() == httplib::Error::Connection) {
            exchange.outcome = Exchange::Outcome::Refused;
        } else if (result.error() == httplib::Error::ConnectionTimeout) {
            exchange.outcome = Exchange::Outcome::ConnectTimeout;
        } else {
            exchange.outcome = Exchange::Outcome::Failed;
        }
    } catch (const std::exception&) {
        exchange = Exchange{};
    }
    return exchange;
}

std::string cutOffText(const Exchange& exchange, RequestTimeouts timeouts) {
    if (exchange.outcome == Exchange::Outcome::TooLarge) {
        return "answer larger than " + std::to_string(kMaxAnswerBody) + " bytes";
    }
    return "no complete answer within " + std::to_string(timeouts.deadline().count()) + " ms";
}

} // namespace tessun::steamvr
