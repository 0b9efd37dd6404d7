#include "apps/DriverReads.h"

#include <utility>

namespace tessun::apps {

DriverReadThread::~DriverReadThread() {
    stop();
}

void DriverReadThread::post(std::function<void()> read) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
        return;
    }
    queue_.push_back(std::move(read));
    if (!thread_.joinable()) {
        thread_ = std::thread([this] { run(); });
    }
    changed_.notify_all();
}

void DriverReadThread::waitIdle() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return queue_.empty() && !reading_; });
}

void DriverReadThread::stop() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        dropped.swap(queue_);
        changed_.notify_all();
    }
    dropped.clear(); // outside the lock: dropping a read breaks its promise
    if (thread_.joinable()) {
        thread_.join();
    }
}

void DriverReadThread::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) {
            return; // stopping
        }
        std::function<void()> read = std::move(queue_.front());
        queue_.pop_front();
        reading_ = true;
        lock.unlock();
        read();
        read = nullptr;
        lock.lock();
        reading_ = false;
        changed_.notify_all();
    }
}

} // namespace tessun::apps
