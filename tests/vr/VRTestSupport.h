#pragma once

// Shared helpers of the VR tests: short forms for the simulated runtime's call
// record.

#include "sim/vrruntime/SimulatedRuntime.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessun::test {

// The simulated runtime's calls since its selection, as "function(args)" texts.
inline std::vector<std::string> callTexts() {
    std::vector<std::string> texts;
    for (const auto& call : vrruntime::sim::recordedCalls()) {
        texts.push_back(call.text());
    }
    return texts;
}

inline std::size_t countCalls(const std::string& function) {
    const auto calls = vrruntime::sim::recordedCalls();
    return static_cast<std::size_t>(std::count_if(
        calls.begin(), calls.end(), [&](const auto& call) { return call.function == function; }));
}

} // namespace tessun::test
