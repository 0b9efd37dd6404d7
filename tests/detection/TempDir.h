/*
 * Scratch-file helpers for tests: TempDir creates a uniquely named directory under the system temp
 * folder and deletes it recursively on destruction, and writeBytes and readBytes move raw bytes to
 * and from a file in binary mode.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace tessun::testing {

// A fresh directory under the system temp folder, removed with its contents.
class TempDir {
public:
    TempDir() {
        // The atomic counter keeps names distinct when two instances read the same clock value,
        // even across threads.
        static std::atomic<unsigned> counter{0};
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        path_ = std::filesystem::temp_directory_path() /
                ("tessun-detection-" + std::to_string(stamp) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps remove_all from throwing out of the destructor; a failed
        // removal is ignored.
        std::filesystem::remove_all(path_, ec);
    }
    // Copying is disabled so that no two objects delete the same directory.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline void writeBytes(const std::filesystem::path& path, const std::vector<unsigned char>& bytes) {
    // trunc discards earlier contents, so a path reused across cases leaves no stale tail.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<unsigned char> readBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace tessun::testing
