// OpenVR's path registry, openvrpaths.vrpath: the runtime folder it names, or
// why it names none.

#include "steamvr/VRPathRegistry.h"

#include "tests/support/SteamVRStandIn.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tessun::steamvr {
namespace {

namespace fs = std::filesystem;
using Status = VRPathRegistry::Status;

TEST(VRPathRegistry, FilesAsSteamVRAndOthersWriteThem) {
    test::TempDir local("tessun-vrpath");
    // readVRPathRegistry finds the registry under LOCALAPPDATA, so pointing it at the temp folder
    // makes the expected path below the one it must report.
    test::ScopedLocalAppData env(local.path().wstring());
    const fs::path file = local.path() / L"openvr" / L"openvrpaths.vrpath";
    const fs::path steamvr = L"C:\\Program Files (x86)\\Steam\\steamapps\\common\\SteamVR";
    // Non-ASCII letters, spaces and parentheses check that the runtime path comes back unchanged
    // through writing and parsing.
    const fs::path unusual = L"D:\\Spiele (alt)\\Bibliothèque 測試\\SteamVR";

    struct Case {
        const char* label;
        std::optional<std::string> text; // empty: no file
        Status status;
        fs::path runtime;       // Found
        // A nullptr skips the error check. An empty prefix matches any error, because rfind("", 0)
        // is 0, so the non-UTF-8 case checks only its status.
        const char* errorStart; // Unreadable: how the reason begins
    };
    const Case cases[] = {
        {"as SteamVR's set-up writes it", test::openVRPathsText(steamvr), Status::Found, steamvr, nullptr},
        {"non-ASCII letters, spaces and parentheses", test::openVRPathsText(unusual), Status::Found, unusual,
         nullptr},
        {"two runtimes: the first counts",
         R"({"runtime": ["C:\\First", "C:\\Second"], "external_drivers": null})", Status::Found, L"C:\\First",
         nullptr},
        {"one value, then other text", R"({"runtime": ["C:\\SteamVR"]} trailing)", Status::Found,
         L"C:\\SteamVR", nullptr},
        {"no file", std::nullopt, Status::FileMissing, {}, nullptr},
        {"empty", "", Status::Unreadable, {}, "[json.exception.parse_error"},
        {"not JSON", "runtime = C:\\SteamVR", Status::Unreadable, {}, "[json.exception.parse_error"},
        {"runtime missing", R"({"config": ["C:\\Steam\\config"]})", Status::NoRuntimeEntries, {}, nullptr},
        {"runtime empty", R"({"runtime": []})", Status::NoRuntimeEntries, {}, nullptr},
        {"runtime not an array", R"({"runtime": "C:\\SteamVR"})", Status::NoRuntimeEntries, {}, nullptr},
        {"runtime null", R"({"runtime": null})", Status::NoRuntimeEntries, {}, nullptr},
        {"document an array", R"([{"runtime": ["C:\\SteamVR"]}])", Status::NoRuntimeEntries, {}, nullptr},
        {"first entry a number",
         R"({"runtime": [7, "C:\\SteamVR"]})",
         Status::Unreadable,
         {},
         "[json.exception.type_error"},
        {"first entry not UTF-8", "{\"runtime\": [\"C:\\\\Steam\xC3(VR\"]}", Status::Unreadable, {}, ""},
        {"relative entry", R"({"runtime": ["SteamVR"]})", Status::RuntimeNotAbsolute, {}, nullptr},
    };
    // Each case starts from the same empty temp folder and rebuilds only what it needs, so results
    // cannot depend on case order.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::error_code ignored;
        // Removing the whole openvr folder keeps one case's file from leaking into the next, such
        // as the "no file" case. The error_code overload keeps a missing folder from throwing.
        fs::remove_all(local.path() / L"openvr", ignored);
        if (c.text) {
            fs::create_directories(file.parent_path());
            test::writeBytes(file, *c.text);
        }
        // The registry is read afresh for each case, after the file is in place.
        const VRPathRegistry registry = readVRPathRegistry();
        EXPECT_EQ(registry.status, c.status) << describeVRPathRegistry(registry);
        // The file path is reported whatever the status, including FileMissing and Unreadable.
        EXPECT_EQ(registry.file, file);
        if (c.status == Status::Found) {
            EXPECT_EQ(registry.runtime, c.runtime);
        } else {
            // Every outcome other than Found must give a reason that names openvrpaths.vrpath.
            EXPECT_NE(describeVRPathRegistry(registry).find("openvrpaths.vrpath"), std::string::npos)
                << "the reason names the file: " << describeVRPathRegistry(registry);
        }
        if (c.errorStart != nullptr) {
            // rfind(prefix, 0) returns 0 only when the error starts with the prefix. For example,
            // "[json.exception.parse_error" must open the message for empty or non-JSON text.
            EXPECT_EQ(registry.error.rfind(c.errorStart, 0), 0u) << registry.error;
        }
    }
}

TEST(VRPathRegistry, WithoutLocalAppDataThereIsNoFileToRead) {
    // The three values are unset, empty, and "C:\" plus 257 letters, 260 characters in all. Each
    // must count as having no usable folder.
    for (const std::optional<std::wstring>& value :
         {std::optional<std::wstring>(), std::optional<std::wstring>(L""),
          std::optional<std::wstring>(L"C:\\" + std::wstring(257, L'x'))}) {
        test::ScopedLocalAppData env(value);
        const VRPathRegistry registry = readVRPathRegistry();
        EXPECT_EQ(registry.status, Status::NoLocalAppData);
        // All three values give one identical message, so the reason never depends on which of
        // them applied.
        EXPECT_EQ(describeVRPathRegistry(registry),
                  "LOCALAPPDATA not set or too long; cannot find openvrpaths.vrpath");
    }
}

} // namespace
} // namespace tessun::steamvr
