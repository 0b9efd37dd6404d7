#include "common/Logger.h"
#include "tests/support/TempDir.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

using namespace tessun::common;
namespace fs = std::filesystem;

namespace {

class FileLogSinkTest : public ::testing::Test {
protected:
    static std::string readAll(const fs::path& path) { return tessun::test::readBytes(path); }

    // Opens the file as another program would, with the given sharing.
    static HANDLE openWithSharing(const fs::path& path, DWORD share) {
        return CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    }

    tessun::test::TempDir temp{"tessun-log"};
    const fs::path dir = temp / L"logs";
};

const std::regex kLine(R"(\[\d\d:\d\d:\d\d\.\d\d\d\] \[[A-Z]+\] .*)");

} // namespace

TEST_F(FileLogSinkTest, CreatesDirectoriesAndAppendsLinesWithSingleLineFeeds) {
    const fs::path path = dir / L"nested" / L"deeper" / L"tessun.log";
    auto sink = createFileLogSink(path);
    EXPECT_TRUE(fs::is_directory(path.parent_path()));
    EXPECT_FALSE(fs::exists(path));

    sink->write(LogLevel::Info, "first");
    sink->write(LogLevel::Warn, "second\n");
    sink->write(LogLevel::Error, "");

    const std::string text = readAll(path);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    std::istringstream lines(text);
    std::string line;
    std::vector<std::string> all;
    while (std::getline(lines, line)) {
        all.push_back(line);
    }
    ASSERT_EQ(all.size(), 4u) << text;
    EXPECT_TRUE(std::regex_match(all[0], kLine));
    EXPECT_EQ(all[0].substr(15), "[INFO] first");
    EXPECT_EQ(all[1].substr(15), "[WARN] second");
    EXPECT_EQ(all[2], "");
    EXPECT_EQ(all[3].substr(15), "[ERROR] ");

    // A second output on the same file appends, never truncates.
    createFileLogSink(path)->write(LogLevel::Info, "again");
    EXPECT_EQ(readAll(path).substr(0, text.size()), text);
}

TEST_F(FileLogSinkTest, SurvivesReadersDeletionAndMissingDirectory) {
    const fs::path path = dir / L"tessun.log";
    auto sink = createFileLogSink(path);
    sink->write(LogLevel::Info, "one");

    // A reader that shares reading and writing does not stop the lines.
    HANDLE reader = openWithSharing(path, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    sink->write(LogLevel::Info, "two");
    CloseHandle(reader);
    EXPECT_NE(readAll(path).find("] two\n"), std::string::npos);

    // A holder that denies writing loses that line only; the next one arrives.
    HANDLE exclusive = openWithSharing(path, FILE_SHARE_READ);
    ASSERT_NE(exclusive, INVALID_HANDLE_VALUE);
    sink->write(LogLevel::Info, "lost");
    CloseHandle(exclusive);
    sink->write(LogLevel::Info, "three");
    std::string text = readAll(path);
    EXPECT_EQ(text.find("lost"), std::string::npos);
    EXPECT_NE(text.find("] three\n"), std::string::npos);

    // Deleted between two lines: the next line creates a new file.
    ASSERT_TRUE(fs::remove(path));
    sink->write(LogLevel::Info, "four");
    text = readAll(path);
    EXPECT_EQ(text.find("one"), std::string::npos);
    EXPECT_NE(text.find("] four\n"), std::string::npos);

    // The directory removed: lines are lost until it exists again.
    fs::remove_all(dir);
    sink->write(LogLevel::Info, "gone");
    EXPECT_FALSE(fs::exists(dir));
    fs::create_directories(dir);
    sink->write(LogLevel::Info, "back");
    EXPECT_NE(readAll(path).find("] back\n"), std::string::npos);
    EXPECT_EQ(readAll(path).find("gone"), std::string::npos);
}

TEST_F(FileLogSinkTest, DeletableWhileTheProgramWrites) {
    // Another program (a file manager, a clean-up tool) deletes the log between
    // two of our lines: the delete succeeds and the next line starts a new file.
    const fs::path path = dir / L"tessun.log";
    auto sink = createFileLogSink(path);
    sink->write(LogLevel::Info, "before");
    ASSERT_TRUE(DeleteFileW(path.c_str())) << "error " << GetLastError();
    ASSERT_FALSE(fs::exists(path));

    sink->write(LogLevel::Info, "after");
    const std::string text = readAll(path);
    EXPECT_EQ(text.find("before"), std::string::npos);
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\[\d\d:\d\d:\d\d\.\d\d\d\] \[INFO\] after\n)"))) << text;
}

TEST_F(FileLogSinkTest, UnopenablePathIsSilent) {
    fs::create_directories(dir / L"a-directory");
    auto sink = createFileLogSink(dir / L"a-directory");
    sink->write(LogLevel::Error, "nowhere"); // a directory cannot be opened as the log: no fault
    EXPECT_TRUE(fs::is_directory(dir / L"a-directory"));
}

TEST_F(FileLogSinkTest, NonAsciiPathIsUsedAsIs) {
    const fs::path path = dir / L"\u00e9t\u00e9 \u65e5\u672c" / L"tessun.log";
    createFileLogSink(path)->write(LogLevel::Info, "wide");
    EXPECT_NE(readAll(path).find("] wide\n"), std::string::npos);
}

TEST_F(FileLogSinkTest, ConcurrentMessagesNeverInterleave) {
    const fs::path path = dir / L"tessun.log";
    auto logger = createMultiSinkLogger({createFileLogSink(path)});
    constexpr int kThreads = 8;
    constexpr int kPerThread = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                logger->log(LogLevel::Info, "thread " + std::to_string(t) + " message " + std::to_string(i) +
                                                " " + std::string(64, 'a' + t));
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }

    std::istringstream lines(readAll(path));
    std::string line;
    std::set<std::string> seen;
    const std::regex shape(R"(\[\d\d:\d\d:\d\d\.\d\d\d\] \[INFO\] thread (\d) message (\d+) ([a-z]{64}))");
    while (std::getline(lines, line)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
        EXPECT_EQ(m[3].str(), std::string(64, static_cast<char>('a' + std::stoi(m[1].str()))));
        seen.insert(m[1].str() + "/" + m[2].str());
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread));
}
