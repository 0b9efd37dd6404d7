// The most recent samples of a stream, up to a fixed capacity.
//
// A circular buffer: appending never moves the samples already held, so that
// keeping the last second costs the same for every packet. Not locked: the
// capture guards it with its own mutex.
#pragma once

#include <cstddef>
#include <vector>

namespace tessun::audio {

class MonoRing {
public:
    MonoRing() = default;

    // Drops every sample and keeps at most `capacity` from now on (0 keeps none).
    void reset(std::size_t capacity);
    // Keeps at most `capacity` from now on, and of the held samples the newest
    // that fit.
    void setCapacity(std::size_t capacity);
    // Appends `count` samples; when more than the capacity are held, the
    // oldest are dropped so that exactly the capacity remains.
    void append(const float* samples, std::size_t count);
    // Replaces `out`'s contents with the held samples, oldest first, and
    // empties the ring. False, with `out` untouched, when the ring is empty.
    bool take(std::vector<float>& out);

    std::size_t size() const { return count_; }
    std::size_t capacity() const { return storage_.size(); }

private:
    std::vector<float> storage_;
    std::size_t head_ = 0;  // index of the oldest sample
    std::size_t count_ = 0; // samples held
};

} // namespace tessun::audio
