#include "sim/driver/SyntheticMicrophone.h"

#include <cmath>

namespace tessun::sim {

std::vector<float> SyntheticMicrophone::coveredBlock(std::size_t count) {
    std::vector<float> block(count);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    for (float& sample : block) {
        lowPassed_ += 0.08f * (noise(random_) - lowPassed_);
        const float hum = 0.02f * std::sin(phase_);
        phase_ += 2.0f * 3.14159265f * 120.0f / static_cast<float>(sampleRate_);
        if (phase_ > 6.2831853f) {
            phase_ -= 6.2831853f;
        }
        sample = 0.9f * lowPassed_ + hum;
    }
    return block;
}

} // namespace tessun::sim
