// File fixtures shared by the test executables.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tessun::test {

// A fresh, empty folder under the system's temporary folder, unique to this
// process and object; removed with everything in it, read-only files included.
class TempDir {
public:
    explicit TempDir(std::string_view label = "tessun");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

    // Names of the entries directly inside the folder, sorted.
    std::vector<std::wstring> entries() const { return entriesOf(path_); }
    static std::vector<std::wstring> entriesOf(const std::filesystem::path& dir);

private:
    std::filesystem::path path_;
};

// Whole-file reads and writes in binary mode; a failure fails the current test.
std::string readBytes(const std::filesystem::path& path);
void writeBytes(const std::filesystem::path& path, std::string_view bytes);

} // namespace tessun::test
