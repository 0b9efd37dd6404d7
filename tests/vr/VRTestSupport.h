#pragma once

// Shared helpers of the VR tests: a logger that keeps every line, and short
// forms for the simulated runtime's call record.

#include "common/Log.h"
#include "sim/vrruntime/SimulatedRuntime.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessun::vrtest {

class CapturingLogger final : public common::ILogger {
public:
    struct Line {
        common::LogLevel level;
        std::string text;
    };

    void log(common::LogLevel level, std::string_view message) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(Line{level, std::string(message)});
    }
    void setLevel(common::LogLevel) override {}
    common::LogLevel getLevel() const override { return common::LogLevel::Trace; }

    std::vector<Line> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

    bool contains(common::LogLevel level, const std::string& text) {
        const auto all = lines();
        return std::any_of(all.begin(), all.end(),
                           [&](const Line& line) { return line.level == level && line.text == text; });
    }

private:
    std::mutex mutex_;
    std::vector<Line> lines_;
};

// Installs a CapturingLogger for the lifetime of the object.
class ScopedLogCapture {
public:
    ScopedLogCapture() : previous_(common::getLogger()), logger_(std::make_shared<CapturingLogger>()) {
        common::setLogger(logger_);
    }
    ~ScopedLogCapture() { common::setLogger(previous_); }
    ScopedLogCapture(const ScopedLogCapture&) = delete;
    ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;
    CapturingLogger& operator*() { return *logger_; }
    CapturingLogger* operator->() { return logger_.get(); }

private:
    std::shared_ptr<common::ILogger> previous_;
    std::shared_ptr<CapturingLogger> logger_;
};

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

} // namespace tessun::vrtest
