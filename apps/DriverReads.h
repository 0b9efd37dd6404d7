// The driver poll's periodic reads, made on a thread of their own so that a
// slow answer never holds up the window: the main thread hands a read over
// when it is due and takes its answer on a later pass, once it has come.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace tessun::apps {

// One thread that makes the reads handed to it one at a time, in the order
// they came, so that the driver meets them one after another as before. The
// thread starts with the first read.
class DriverReadThread {
public:
    DriverReadThread() = default;
    ~DriverReadThread();
    DriverReadThread(const DriverReadThread&) = delete;
    DriverReadThread& operator=(const DriverReadThread&) = delete;

    // Queues `read`; nothing happens after stop.
    void post(std::function<void()> read);
    // Waits until every read handed over so far has been made.
    void waitIdle();
    // Lets the read under way finish, drops those not begun (their answers
    // never come) and ends the thread. Only the first call acts.
    void stop();

private:
    void run();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> queue_;
    bool reading_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

// A read of one kind: at most one is under way at a time, and its answer is
// taken once. Main thread only.
template <typename Answer>
class PendingRead {
public:
    // Hands `read` to `thread`. Call only when not pending().
    void start(DriverReadThread& thread, std::function<std::optional<Answer>()> read) {
        auto task = std::make_shared<std::packaged_task<std::optional<Answer>()>>(std::move(read));
        answer_ = task->get_future();
        thread.post([task] { (*task)(); });
    }

    // A read was handed over and its answer has not been taken yet.
    bool pending() const { return answer_.valid(); }

    // The answer of a read that has finished (itself empty when no usable
    // answer came), once; empty while the read is under way or none was made.
    std::optional<std::optional<Answer>> take() {
        if (!answer_.valid() || answer_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            return std::nullopt;
        }
        try {
            return answer_.get();
        } catch (const std::future_error&) {
            return std::optional<Answer>(); // dropped unmade at shutdown
        }
    }

    // The read under way no longer matters: its answer will not be taken.
    void forget() { answer_ = {}; }

private:
    std::future<std::optional<Answer>> answer_;
};

} // namespace tessun::apps
