#include "common/LogOutputs.h"

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <system_error>

namespace tessun::common {

namespace {

// One lock per writer class, shared by all its instances.
std::mutex& consoleLoggerMutex() {
    static std::mutex mutex;
    return mutex;
}

std::mutex& stdoutSinkMutex() {
    static std::mutex mutex;
    return mutex;
}

std::mutex& fileSinkMutex() {
    static std::mutex mutex;
    return mutex;
}

std::string stampLine(LogLevel level, std::string_view message) {
    return formatLogLine(std::chrono::system_clock::now(), level, message);
}

void writeToStandardError(LogLevel level, std::string_view message) {
    const std::string line = stampLine(level, message);
    std::cerr << line << std::endl;
}

} // namespace

const char* levelToString(LogLevel level) {
    switch (level) {
    case LogLevel::Trace:
        return "TRACE";
    case LogLevel::Debug:
        return "DEBUG";
    case LogLevel::Info:
        return "INFO";
    case LogLevel::Warn:
        return "WARN";
    case LogLevel::Error:
        return "ERROR";
    case LogLevel::Fatal:
        return "FATAL";
    }
    return "UNKNOWN";
}

std::string formatLogLine(std::chrono::system_clock::time_point now, LogLevel level,
                          std::string_view message) {
    using namespace std::chrono;
    const std::time_t time = system_clock::to_time_t(time_point_cast<seconds>(now));
    const auto ms =
        static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000 + 1000) % 1000;

    std::tm tmBuf{};
#ifdef _WIN32
    localtime_s(&tmBuf, &time);
#else
    localtime_r(&time, &tmBuf);
#endif

    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "[%02d:%02d:%02d.%03d] [", tmBuf.tm_hour, tmBuf.tm_min, tmBuf.tm_sec,
                  ms);

    std::string line;
    line.reserve(32 + message.size());
    line += stamp;
    line += levelToString(level);
    line += "] ";
    line.append(message.data(), message.size());
    return line;
}

void ConsoleLogger::log(LogLevel level, std::string_view message) {
    if (static_cast<std::int32_t>(level) < static_cast<std::int32_t>(minLevel_)) {
        return;
    }
    std::lock_guard<std::mutex> lock(consoleLoggerMutex());
    writeToStandardError(level, message);
}

MultiSinkLogger::MultiSinkLogger(std::vector<std::shared_ptr<ILogSink>> sinksIn)
    : sinks_(std::move(sinksIn)) {}

void MultiSinkLogger::log(LogLevel level, std::string_view message) {
    if (static_cast<std::int32_t>(level) < static_cast<std::int32_t>(minLevel_)) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& sink : sinks_) {
        if (sink) {
            sink->write(level, message);
        }
    }
}

void StdoutLogSink::write(LogLevel level, std::string_view message) {
    std::lock_guard<std::mutex> lock(stdoutSinkMutex());
    writeToStandardError(level, message);
}

FileLogSink::FileLogSink(std::filesystem::path pathIn) : path_(std::move(pathIn)) {
    const auto parent = path_.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec); // a failure shows as failing opens later
    }
}

void FileLogSink::write(LogLevel level, std::string_view message) {
    std::lock_guard<std::mutex> lock(fileSinkMutex());
    std::string line = stampLine(level, message);
    line += '\n';

    // FILE_APPEND_DATA alone makes every write go to the current end of the
    // file, also when another process appends to it between our lines.
    HANDLE file =
        CreateFileW(path_.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return; // the line is lost for this output only
    }
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const DWORD chunk = static_cast<DWORD>(left > 0x40000000u ? 0x40000000u : left);
        DWORD written = 0;
        if (!WriteFile(file, data, chunk, &written, nullptr) || written == 0) {
            break;
        }
        data += written;
        left -= written;
    }
    CloseHandle(file);
}

std::shared_ptr<ILogSink> createFileLogSink(std::filesystem::path path) {
    return std::make_shared<FileLogSink>(std::move(path));
}

std::shared_ptr<ILogSink> createStdoutLogSink() {
    return std::make_shared<StdoutLogSink>();
}

std::shared_ptr<ILogger> createMultiSinkLogger(std::vector<std::shared_ptr<ILogSink>> sinks) {
    return std::make_shared<MultiSinkLogger>(std::move(sinks));
}

} // namespace tessun::common
