// The nesting check that runs before a JSON file is parsed.
#include <string>

#include <gtest/gtest.h>

#include "common/JsonNesting.h"

namespace tessun::common {
namespace {

// An object whose member "a" holds arrays nested so that the whole document
// has `levels` levels.
std::string objectNesting(std::size_t levels) {
    return "{\"a\": " + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

TEST(JsonNesting, CountsObjectsAndArraysUpToTheFirstLevelTooDeep) {
    const struct {
        const char* label;
        std::string text;
        bool tooDeep;
    } cases[] = {
        {"a scalar", "42", false},
        {"as deep as the limit", objectNesting(kMaxJsonNesting), false},
        {"one level deeper", objectNesting(kMaxJsonNesting + 1), true},
        {"5,000,001 levels", objectNesting(5'000'001), true},
        {"unclosed, one level deeper", std::string(kMaxJsonNesting + 1, '['), true},
        {"siblings never add up", "[" + std::string(1000, ' ') + "[[],[],[]], {\"a\": {}, \"b\": {}}]",
         false},
        {"levels inside a string do not count", "[\"" + std::string(1000, '[') + "\"]", false},
        {"a syntax error first ends the walk", "[}" + std::string(1000, '['), false},
        {"deep text after the first value", "[]" + std::string(1000, '['), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(jsonNestsDeeperThan(c.text, kMaxJsonNesting), c.tooDeep);
    }
}

} // namespace
} // namespace tessun::common
