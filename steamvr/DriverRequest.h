#pragma once

// One HTTP request of the driver client, bounded as a whole: it never takes
// longer than its connection timeout plus its read timeout, and never reads
// an answer body larger than kMaxAnswerBody.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tessun::steamvr {

// Connection and read timeouts of one request. The request's deadline is
// their sum, counted from the moment it begins.
struct RequestTimeouts {
    std::chrono::milliseconds connect;
    std::chrono::milliseconds read;

    constexpr std::chrono::milliseconds deadline() const { return connect + read; }
};

// The largest answer body the client reads (64 KiB); the driver's answers
// are a few hundred bytes.
inline constexpr std::size_t kMaxAnswerBody = 64 * 1024;

// Aborts requests that pass their deadline. Each request arms it before it
// begins and disarms it when it ends; a request still running at its
// deadline is aborted from the watchdog's own thread (and again every 50 ms
// until it ends). The thread starts with the first request and ends with the
// watchdog.
class RequestWatchdog {
public:
    RequestWatchdog() = default;
    ~RequestWatchdog();
    RequestWatchdog(const RequestWatchdog&) = delete;
    RequestWatchdog& operator=(const RequestWatchdog&) = delete;

    struct Entry;
    using Ticket = std::shared_ptr<Entry>;

    // Calls `abort` at `deadline` unless disarmed first. Null when the
    // watchdog cannot run (its thread could not be started).
    Ticket arm(std::chrono::steady_clock::time_point deadline, std::function<void()> abort);
    // After it returns, `abort` is never called again. True when it was called.
    bool disarm(const Ticket& ticket);

private:
    void run();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::list<Ticket> armed_;
    bool stopping_ = false;
    std::thread thread_;
};

enum class Method { Get, Post, Put };

// One request's outcome.
struct Exchange {
    enum class Outcome {
        Answered,       // a whole answer within the deadline and the size limit
        Refused,        // the connection could not be opened (refused, unreachable)
        ConnectTimeout, // the connection did not open within its timeout
        Failed,         // any other transport failure, a read timeout among them
        TimedOut,       // the deadline passed before the answer was complete
        TooLarge,       // the answer's body exceeds kMaxAnswerBody
    };
    Outcome outcome = Outcome::Failed;
    int status = 0;   // when answered
    std::string body; // when answered

    bool answered() const { return outcome == Outcome::Answered; }
};

// Sends one request on a fresh HTTP client (no keep-alive, no redirects; a
// connection that the port refuses fails at once, see SocketControl.h).
// POST and PUT carry the content type "application/json", also with an empty
// body. `watchdog` may be null: the answer's body is still checked against
// the deadline and the limit as it arrives. Never throws.
Exchange sendRequest(const std::string& host, int port, Method method, const char* path,
                     const std::string& body, RequestTimeouts timeouts, RequestWatchdog* watchdog);

// What a request that was cut off says in a last-error text:
// "no complete answer within 500 ms" or "answer larger than 65536 bytes".
std::string cutOffText(const Exchange& exchange, RequestTimeouts timeouts);

} // namespace tessun::steamvr
