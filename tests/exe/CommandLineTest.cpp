// The command line as the process entry reads it.
#include <vector>

#include <gtest/gtest.h>

#include "apps/CommandLine.h"

namespace tessun::test {
namespace {

using namespace tessun::apps;

// One flag per field of CommandLineFlags, in the order the table rows give them: register,
// unregister, minimized, patch, unpatch.
struct Expected {
    bool registerVrManifest;
    bool unregisterVrManifest;
    bool minimized;
    bool patchBindings;
    bool unpatchBindings;
};

// Each field is compared on its own, so a failing case names the exact flag that differs rather
// than just reporting that the structs are unequal.
void expectFlags(const CommandLineFlags& flags, const Expected& expected) {
    EXPECT_EQ(flags.registerVrManifest, expected.registerVrManifest);
    EXPECT_EQ(flags.unregisterVrManifest, expected.unregisterVrManifest);
    EXPECT_EQ(flags.minimized, expected.minimized);
    EXPECT_EQ(flags.patchBindings, expected.patchBindings);
    EXPECT_EQ(flags.unpatchBindings, expected.unpatchBindings);
}

// The rejected cases show that an option counts only when its whole text matches exactly. Other
// case, one dash, an attached "=1" or ":yes", a shorter prefix and surrounding spaces all leave
// every flag false. Repeats and unknown words change nothing, and null or empty entries are passed
// over.
TEST(CommandLine, ReadsEachOptionWholeAndCaseSensitively) {
    const struct {
        const char* name;
        std::vector<const wchar_t*> arguments; // after the program path
        Expected expected;
    } cases[] = {
        {"nothing", {}, {false, false, false, false, false}},
        {"register", {L"--register-vrmanifest"}, {true, false, false, false, false}},
        {"unregister", {L"--unregister-vrmanifest"}, {false, true, false, false, false}},
        {"minimized", {L"--minimized"}, {false, false, true, false, false}},
        {"patch", {L"--patch-bindings"}, {false, false, false, true, false}},
        {"unpatch", {L"--unpatch-bindings"}, {false, false, false, false, true}},
        {"all five",
         {L"--unpatch-bindings", L"--minimized", L"--patch-bindings", L"--unregister-vrmanifest",
          L"--register-vrmanifest"},
         {true, true, true, true, true}},
        {"repeated", {L"--minimized", L"--minimized", L"--minimized"}, {false, false, true, false, false}},
        {"other case", {L"--Minimized", L"--PATCH-BINDINGS"}, {false, false, false, false, false}},
        {"one dash", {L"-minimized", L"-patch-bindings"}, {false, false, false, false, false}},
        {"attached value", {L"--minimized=1", L"--patch-bindings:yes"}, {false, false, false, false, false}},
        {"prefix only", {L"--minimize", L"--patch"}, {false, false, false, false, false}},
        {"with spaces", {L" --minimized", L"--minimized "}, {false, false, false, false, false}},
        {"unknown beside known",
         {L"--verbose", L"--minimized", L"file.txt"},
         {false, false, true, false, false}},
        {"null entries skipped", {nullptr, L"--patch-bindings", nullptr}, {false, false, false, true, false}},
        {"empty text", {L""}, {false, false, false, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The program path goes first because the parser never reads index 0. Each case's
        // arguments therefore start at index 1.
        std::vector<const wchar_t*> argv{L"C:\\Program Files\\Tessun\\Tessun.exe"};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        // The count includes the program path, so the "nothing" case passes 1 and "all five"
        // passes 6.
        expectFlags(parseCommandLine(static_cast<int>(argv.size()), argv.data()), c.expected);
    }
}

TEST(CommandLine, TheProgramPathIsNeverAnOption) {
    // Here index 0 holds option text. With a count of 2, only "--patch-bindings" is read; with a
    // count of 1, nothing is.
    const wchar_t* argv[] = {L"--minimized", L"--patch-bindings"};
    expectFlags(parseCommandLine(2, argv), {false, false, false, true, false});
    expectFlags(parseCommandLine(1, argv), {false, false, false, false, false});
}

TEST(CommandLine, NoVectorOrNoCountGivesNoOption) {
    // A null vector with a positive count, a zero count and a negative count all give no flags.
    // The parser has to check both arguments before it indexes anything.
    expectFlags(parseCommandLine(3, nullptr), {false, false, false, false, false});
    const wchar_t* argv[] = {L"Tessun.exe", L"--minimized"};
    expectFlags(parseCommandLine(0, argv), {false, false, false, false, false});
    expectFlags(parseCommandLine(-1, argv), {false, false, false, false, false});
}

} // namespace
} // namespace tessun::test
