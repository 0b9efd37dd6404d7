/*
 * Makes per-test folders under the system's temporary folder and reads or writes whole files,
 * reporting failures through gtest's ADD_FAILURE so the current test fails but goes on. A
 * TempDir's name joins its label, the process id and a counter shared by every TempDir of the
 * process. Its destructor clears each entry's attributes before removing the tree, so read-only
 * files do not stop the removal.
 */
#include "tests/support/TempDir.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <system_error>

#include <gtest/gtest.h>

namespace tessun::test {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view label) {
    static std::atomic<unsigned> counter{0};
    const fs::path base = fs::temp_directory_path();
    const std::string prefix = std::string(label) + "-" + std::to_string(GetCurrentProcessId()) + "-";
    for (;;) {
        path_ = base / (prefix + std::to_string(counter++));
        std::error_code ec;
        // create_directory returns false without an error when the name already exists, which
        // sends the loop to the next counter value; any other failure sets ec.
        if (fs::create_directory(path_, ec)) {
            return;
        }
        if (ec) {
            ADD_FAILURE() << "cannot create a temporary folder under " << base.u8string() << ": "
                          << ec.message();
            // path_ keeps the name that could not be made; the destructor then finds nothing there
            // and ignores its errors through ec.
            return;
        }
        // The name is taken (left over from an earlier process with the same id): try the next.
    }
}

TempDir::~TempDir() {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(path_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Read-only entries would make remove_all fail, so every attribute is reset to normal
        // first.
        SetFileAttributesW(it->path().c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    fs::remove_all(path_, ec);
}

std::vector<std::wstring> TempDir::entriesOf(const fs::path& dir) {
    std::vector<std::wstring> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().wstring());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        ADD_FAILURE() << "cannot open " << path.u8string();
        return {};
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeBytes(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        ADD_FAILURE() << "cannot write " << path.u8string();
    }
}

} // namespace tessun::test
