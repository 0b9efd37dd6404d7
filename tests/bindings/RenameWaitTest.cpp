// The atomic writer's rename while another program holds the target open for
// a moment (a scanner, the indexer, SteamVR): a real open handle, with the
// writer's clock and pauses driven by the test.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "common/SystemError.h"
#include "common/win/UniqueHandle.h"
#include "steamvr/BindingsPatcherInternal.h"
#include "tests/bindings/BindingsTestSupport.h"
#include "tests/support/ManualClock.h"

namespace tessun::steamvr {
namespace {

using namespace tessun::test;
using namespace tessun::steamvr::bindings_detail;
using std::chrono::milliseconds;

// Opens `path` the way a scanner does: reading, without delete sharing.
common::UniqueHandle holdWithoutDeleteSharing(const fs::path& path) {
    return common::UniqueHandle(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// The writer's pauses on a manual clock; the holder lets go after the
// `releaseAfter`-th pause (never when 0).
struct ScriptedWait {
    ManualClock clock;
    std::vector<milliseconds> pauses;
    std::size_t releaseAfter = 0;
    common::UniqueHandle* holder = nullptr;

    RenameWait wait() {
        return {clock.function(), [this](milliseconds pause) {
                    pauses.push_back(pause);
                    clock.advance(pause);
                    if (pauses.size() == releaseAfter) {
                        holder->reset();
                    }
                }};
    }
    milliseconds total() const {
        milliseconds sum{0};
        for (const milliseconds pause : pauses) {
            sum += pause;
        }
        return sum;
    }
};

TEST(RenameWait, ATargetHeldForAMomentIsReplacedOnceReleasedAndOneHeldLongerFailsAfterTwoSeconds) {
    const struct {
        const char* name;
        std::size_t releaseAfter; // 0: held throughout
        bool written;
    } cases[] = {
        {"released after the first pause", 1, true},
        {"released after the fifth pause", 5, true},
        {"held throughout", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir temp;
        const fs::path target = temp.path() / "vrcompositor_bindings_generic_hmd.json";
        writeBytes(target, "{\"old\": true}");
        common::UniqueHandle holder = holdWithoutDeleteSharing(target);
        ASSERT_TRUE(holder);
        ScriptedWait scripted;
        scripted.releaseAfter = c.releaseAfter;
        scripted.holder = &holder;

        const AtomicWriteResult result =
            writeThroughTempFile(target, "{\"new\": true}", ReplaceMode::ReplaceExisting, scripted.wait());

        holder.reset();
        EXPECT_EQ(result.ok(), c.written) << result.error;
        EXPECT_EQ(readBytes(target), c.written ? "{\"new\": true}" : "{\"old\": true}");
        EXPECT_TRUE(tempLeftovers(temp.path()).empty());
        ASSERT_FALSE(scripted.pauses.empty());
        EXPECT_LE(scripted.pauses.front(), milliseconds(10)) << "the first pause is short";
        for (std::size_t i = 1; i + 1 < scripted.pauses.size(); ++i) {
            EXPECT_GE(scripted.pauses[i], scripted.pauses[i - 1]) << "pauses grow, pause " << i;
        }
        for (const milliseconds pause : scripted.pauses) {
            EXPECT_LE(pause, kRenameLongestPause);
        }
        if (c.written) {
            EXPECT_EQ(scripted.pauses.size(), c.releaseAfter) << "tried again right after the release";
        } else {
            EXPECT_EQ(result.failedStep, AtomicWriteResult::Step::Rename);
            EXPECT_EQ(result.error, common::systemErrorText(ERROR_ACCESS_DENIED));
            EXPECT_EQ(scripted.total(), kRenameRetryLimit) << "tried for two seconds in all";
        }
    }
}

TEST(RenameWait, WhatWaitingCannotChangeFailsAtOnce) {
    TempDir temp;
    const fs::path folder = temp.path() / "folder.json";
    fs::create_directory(folder);
    ScriptedWait scripted;

    const AtomicWriteResult result =
        writeThroughTempFile(folder, "{}", ReplaceMode::ReplaceExisting, scripted.wait());

    EXPECT_EQ(result.failedStep, AtomicWriteResult::Step::Rename);
    EXPECT_TRUE(scripted.pauses.empty()) << "no pause for a folder in the target's place";
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(tempLeftovers(temp.path()).empty());
}

TEST(RenameWait, OnlyErrorsOfAFileHeldOpenAreWorthWaitingFor) {
    TempDir temp;
    const fs::path file = temp.path() / "file.json";
    writeBytes(file, "{}");
    const fs::path readOnly = temp.path() / "read-only.json";
    writeBytes(readOnly, "{}");
    ASSERT_TRUE(SetFileAttributesW(readOnly.c_str(), FILE_ATTRIBUTE_READONLY));
    const fs::path folder = temp.path() / "folder.json";
    fs::create_directory(folder);

    const struct {
        const char* name;
        DWORD error;
        fs::path target;
        bool worthWaiting;
    } cases[] = {
        {"sharing violation (the temporary file is being scanned)", ERROR_SHARING_VIOLATION, file, true},
        {"access denied on a file (the target is open)", ERROR_ACCESS_DENIED, file, true},
        {"access denied on a target that is gone (delete pending)", ERROR_ACCESS_DENIED,
         temp.path() / "gone.json", true},
        {"access denied on a read-only file", ERROR_ACCESS_DENIED, readOnly, false},
        {"access denied on a folder", ERROR_ACCESS_DENIED, folder, false},
        {"target exists (no replacing)", ERROR_ALREADY_EXISTS, file, false},
        {"folder missing", ERROR_PATH_NOT_FOUND, file, false},
        {"disk full", ERROR_DISK_FULL, file, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mayPassOnceReleased(c.error, c.target), c.worthWaiting);
    }
    SetFileAttributesW(readOnly.c_str(), FILE_ATTRIBUTE_NORMAL);
}

} // namespace
} // namespace tessun::steamvr
