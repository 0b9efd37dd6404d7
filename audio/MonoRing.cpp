#include "audio/MonoRing.h"

#include <algorithm>

namespace tessun::audio {

void MonoRing::reset(std::size_t capacity) {
    storage.assign(capacity, 0.0f);
    head = 0;
    count = 0;
}

void MonoRing::setCapacity(std::size_t capacity) {
    if (capacity == storage.size()) {
        return;
    }
    std::vector<float> held;
    take(held);
    reset(capacity);
    append(held.data(), held.size());
}

void MonoRing::append(const float* samples, std::size_t n) {
    const std::size_t cap = storage.size();
    if (cap == 0 || n == 0) {
        return;
    }
    if (n >= cap) {
        // Only the newest `cap` samples survive.
        std::copy(samples + (n - cap), samples + n, storage.begin());
        head = 0;
        count = cap;
        return;
    }
    std::size_t tail = (head + count) % cap;
    const std::size_t first = std::min(n, cap - tail);
    std::copy(samples, samples + first, storage.begin() + static_cast<std::ptrdiff_t>(tail));
    std::copy(samples + first, samples + n, storage.begin());
    const std::size_t total = count + n;
    if (total > cap) {
        head = (head + (total - cap)) % cap;
        count = cap;
    } else {
        count = total;
    }
}

bool MonoRing::take(std::vector<float>& out) {
    if (count == 0) {
        return false;
    }
    const std::size_t cap = storage.size();
    const std::size_t first = std::min(count, cap - head);
    out.resize(count);
    std::copy_n(storage.begin() + static_cast<std::ptrdiff_t>(head), first, out.begin());
    std::copy_n(storage.begin(), count - first, out.begin() + static_cast<std::ptrdiff_t>(first));
    head = 0;
    count = 0;
    return true;
}

} // namespace tessun::audio
