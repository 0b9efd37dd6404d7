// The outputs on the standard error stream: the start-up console logger and
// the standard-error log output.
#include "common/LogOutputs.h"
#include "tests/support/TempDir.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using namespace tessun::common;

namespace {

// Sends the process's standard error stream (descriptor 2) into a file for
// its lifetime, and gives the lines written to it.
class StandardErrorCapture {
public:
    StandardErrorCapture() {
        std::cerr.flush();
        std::fflush(stderr);
        saved_ = _dup(2);
        const int file =
            _wopen(path_.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
        EXPECT_GE(saved_, 0);
        EXPECT_GE(file, 0);
        if (saved_ >= 0 && file >= 0) {
            EXPECT_EQ(_dup2(file, 2), 0);
        }
        if (file >= 0) {
            _close(file);
        }
    }
    ~StandardErrorCapture() { restore(); }
    StandardErrorCapture(const StandardErrorCapture&) = delete;
    StandardErrorCapture& operator=(const StandardErrorCapture&) = delete;

    // Everything written so far, as lines without their line ends.
    std::vector<std::string> lines() {
        std::cerr.flush();
        std::fflush(stderr);
        std::istringstream text(tessun::test::readBytes(path_));
        std::vector<std::string> out;
        for (std::string line; std::getline(text, line);) {
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            out.push_back(line);
        }
        return out;
    }

private:
    void restore() {
        if (saved_ >= 0) {
            std::cerr.flush();
            std::fflush(stderr);
            _dup2(saved_, 2);
            _close(saved_);
            saved_ = -1;
        }
    }

    tessun::test::TempDir dir_{"tessun-stderr"};
    std::filesystem::path path_ = dir_ / L"stderr.txt";
    int saved_ = -1;
};

const std::regex kStamp(R"(\[\d\d:\d\d:\d\d\.\d\d\d\] )");

// The line without its time stamp; the stamp's shape is checked on the way.
std::string withoutStamp(const std::string& line) {
    std::smatch match;
    if (!std::regex_search(line, match, kStamp) || match.position(0) != 0) {
        ADD_FAILURE() << "no time stamp: " << line;
        return line;
    }
    return match.suffix().str();
}

} // namespace

TEST(StdoutLogSink, WritesEachLineToStandardError) {
    StandardErrorCapture capture;
    auto sink = createStdoutLogSink();
    sink->write(LogLevel::Info, "first");
    sink->write(LogLevel::Error, "second");
    sink->write(LogLevel::Debug, "every level: the logger filters, not the output");

    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(withoutStamp(lines[0]), "[INFO] first");
    EXPECT_EQ(withoutStamp(lines[1]), "[ERROR] second");
    EXPECT_EQ(withoutStamp(lines[2]), "[DEBUG] every level: the logger filters, not the output");
}

TEST(ConsoleLogger, WritesWhatPassesItsLevelToStandardError) {
    StandardErrorCapture capture;
    ConsoleLogger logger;
    EXPECT_EQ(logger.getLevel(), LogLevel::Info);
    logger.log(LogLevel::Trace, "trace");
    logger.log(LogLevel::Debug, "debug");
    logger.log(LogLevel::Info, "info");
    logger.log(LogLevel::Warn, "warn");

    logger.setLevel(LogLevel::Error);
    EXPECT_EQ(logger.getLevel(), LogLevel::Error);
    logger.log(LogLevel::Warn, "dropped");
    logger.log(LogLevel::Error, "error");
    logger.log(LogLevel::Fatal, "fatal");

    logger.setLevel(LogLevel::Trace);
    logger.log(LogLevel::Trace, "now trace");

    const auto lines = capture.lines();
    std::vector<std::string> shown;
    for (const auto& line : lines) {
        shown.push_back(withoutStamp(line));
    }
    EXPECT_EQ(shown, (std::vector<std::string>{"[INFO] info", "[WARN] warn", "[ERROR] error", "[FATAL] fatal",
                                               "[TRACE] now trace"}));
}
