// The simulated driver's own microphone sound, used when no real microphone is
// named: a covered microphone as low-passed noise with a little hum, well above
// the detector's silence floor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace tessun::sim {

class SyntheticMicrophone {
public:
    explicit SyntheticMicrophone(std::uint32_t sampleRate) : sampleRate_(sampleRate) {}

    // `count` samples of the covered microphone.
    std::vector<float> coveredBlock(std::size_t count);

private:
    std::uint32_t sampleRate_;
    std::mt19937 random_{20261214u};
    float lowPassed_ = 0.0f;
    float phase_ = 0.0f;
};

} // namespace tessun::sim
