#include "audio/MonoRing.h"

#include <algorithm>

namespace tessun::audio {

void MonoRing::reset(std::size_t capacity) {
    storage_.assign(capacity, 0.0f);
    head_ = 0;
    count_ = 0;
}

void MonoRing::setCapacity(std::size_t capacity) {
    if (capacity == storage_.size()) {
        return;
    }
    std::vector<float> held;
    take(held);
    reset(capacity);
    append(held.data(), held.size());
}

void MonoRing::append(const float* samples, std::size_t n) {
    const std::size_t cap = storage_.size();
    if (cap == 0 || n == 0) {
        return;
    }
    if (n >= cap) {
        // Only the newest `cap` samples survive.
        std::copy(samples + (n - cap), samples + n, storage_.begin());
        head_ = 0;
        count_ = cap;
        return;
    }
    std::size_t tail = (head_ + count_) % cap;
    const std::size_t first = std::min(n, cap - tail);
    std::copy(samples, samples + first, storage_.begin() + static_cast<std::ptrdiff_t>(tail));
    std::copy(samples + first, samples + n, storage_.begin());
    const std::size_t total = count_ + n;
    if (total > cap) {
        head_ = (head_ + (total - cap)) % cap;
        count_ = cap;
    } else {
        count_ = total;
    }
}

bool MonoRing::take(std::vector<float>& out) {
    if (count_ == 0) {
        return false;
    }
    const std::size_t cap = storage_.size();
    const std::size_t first = std::min(count_, cap - head_);
    out.resize(count_);
    std::copy_n(storage_.begin() + static_cast<std::ptrdiff_t>(head_), first, out.begin());
    std::copy_n(storage_.begin(), count_ - first, out.begin() + static_cast<std::ptrdiff_t>(first));
    head_ = 0;
    count_ = 0;
    return true;
}

} // namespace tessun::audio
