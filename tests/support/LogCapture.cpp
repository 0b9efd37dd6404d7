#include "tests/support/LogCapture.h"

#include "common/LogOutputs.h"
#include "common/LoggerSlot.h"

#include <algorithm>

namespace tessun::test {

using common::LogLevel;

void RecordingSink::write(LogLevel level, std::string_view message) {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back({level, std::string(message)});
}

std::vector<LogRecord> RecordingSink::records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
}

void RecordingSink::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
}

LogCapture::LogCapture(LogLevel minimum)
    : previous_(common::getLogger()), sink_(std::make_shared<RecordingSink>()) {
    auto logger = common::createMultiSinkLogger({sink_});
    logger->setLevel(minimum);
    common::setLogger(std::move(logger));
}

LogCapture::~LogCapture() {
    common::setLogger(previous_);
}

std::vector<std::string> LogCapture::messages() const {
    std::vector<std::string> out;
    for (auto& record : records()) {
        out.push_back(std::move(record.message));
    }
    return out;
}

std::vector<std::string> LogCapture::messages(LogLevel level) const {
    std::vector<std::string> out;
    for (auto& record : records()) {
        if (record.level == level) {
            out.push_back(std::move(record.message));
        }
    }
    return out;
}

std::size_t LogCapture::count(std::string_view text) const {
    const auto all = records();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const LogRecord& r) { return r.message == text; }));
}

std::size_t LogCapture::countStartingWith(std::string_view prefix) const {
    const auto all = records();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const LogRecord& r) {
        return std::string_view(r.message).substr(0, prefix.size()) == prefix;
    }));
}

std::size_t LogCapture::countStartingWith(LogLevel level, std::string_view prefix) const {
    const auto all = records();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const LogRecord& r) {
        return r.level == level && std::string_view(r.message).substr(0, prefix.size()) == prefix;
    }));
}

bool LogCapture::contains(LogLevel level, std::string_view text) const {
    const auto all = records();
    return std::any_of(all.begin(), all.end(),
                       [&](const LogRecord& r) { return r.level == level && r.message == text; });
}

} // namespace tessun::test
