// The UTF-8 <-> UTF-16 conversions, the path-to-text helper and the escaping
// of log text.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/TextEncoding.h"

namespace tessun::common {
namespace {

TEST(Utf8Conversion, DecodesValidAndRejectsInvalidUtf8) {
    struct Case {
        std::string utf8;
        bool valid;
        std::wstring wide;
    };
    const Case cases[] = {
        {"", true, L""},
        {"plain", true, L"plain"},
        {"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x8e\xa7", true, L"\u00e9\u4e2d\U0001F3A7"},
        {"\xff", false, L""},
        {"ab\xc3", false, L""},       // truncated sequence
        {"\xc0\xaf", false, L""},     // overlong form
        {"\xed\xa0\x80", false, L""}, // encoded surrogate
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.utf8);
        std::wstring out = L"previous";
        EXPECT_EQ(utf8ToWide(c.utf8, out), c.valid);
        EXPECT_EQ(out, c.wide);
    }
}

TEST(Utf8Conversion, EncodesWideTextAndReplacesLoneSurrogates) {
    EXPECT_EQ(wideToUtf8(L""), "");
    EXPECT_EQ(wideToUtf8(L"C:\\app.vrmanifest"), "C:\\app.vrmanifest");
    EXPECT_EQ(wideToUtf8(L"\u00e9\u4e2d\U0001F3A7"), "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x8e\xa7");
    EXPECT_EQ(wideToUtf8(L"\u00fc\U0001F600"), "\xc3\xbc\xf0\x9f\x98\x80");
    EXPECT_EQ(wideToUtf8(std::wstring(L"a") + wchar_t(0xD800) + L"b"), "a\xef\xbf\xbd"
                                                                       "b");
}

TEST(PathToUtf8, GivesThePlainNativeTextAndNeverThrows) {
    EXPECT_EQ(pathToUtf8(std::filesystem::path()), "");
    EXPECT_EQ(pathToUtf8(std::filesystem::path(L"C:\\Users\\Caf\u00e9\\config.json")),
              "C:\\Users\\Caf\xc3\xa9\\config.json");
    // The standard library's own conversions throw on a lone surrogate.
    const std::filesystem::path odd(std::wstring(L"C:\\a") + wchar_t(0xDC00));
    EXPECT_EQ(pathToUtf8(odd), "C:\\a\xef\xbf\xbd");
}

TEST(EscapeUnprintable, KeepsPrintableUtf8AndShowsEveryOtherByteInHex) {
    const struct {
        const char* label;
        std::string text;
        std::string shown;
    } cases[] = {
        {"plain text", "last read: '[1, 2'", "last read: '[1, 2'"},
        {"accents, CJK and an emoji", "caf\xc3\xa9 \xe6\xb5\x8b \xf0\x9f\x8e\xa7",
         "caf\xc3\xa9 \xe6\xb5\x8b \xf0\x9f\x8e\xa7"},
        {"a Latin-1 byte", "last read: '\"caf\xe9'", "last read: '\"caf\\xE9'"},
        {"a lone continuation byte", "a\x80z", "a\\x80z"},
        {"a truncated sequence before ASCII", "\xe6\xb5z", "\\xE6\\xB5z"},
        {"an overlong form", "\xc0\xaf", "\\xC0\\xAF"},
        {"an encoded surrogate", "\xed\xa0\x80", "\\xED\\xA0\\x80"},
        {"control characters", std::string("tab\tnul") + '\0' + "del\x7f" + "c1\xc2\x85",
         "tab\\x09nul\\x00del\\x7Fc1\\xC2\\x85"},
        {"a no-break space is printable", "a\xc2\xa0z", "a\xc2\xa0z"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string shown = escapeUnprintable(c.text);
        EXPECT_EQ(shown, c.shown);
        std::wstring wide;
        EXPECT_TRUE(utf8ToWide(shown, wide)) << "the result is valid UTF-8";
    }
}

} // namespace
} // namespace tessun::common
