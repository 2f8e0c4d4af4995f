// The plain text helpers: blanks, decimal integers, lexical paths.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "host/text.h"

namespace {

// A number beyond the 64-bit range is clamped to the nearer limit, while text that is no plain
// decimal integer, such as a fraction, a hex prefix or two numbers, gives nullopt.
TEST(Text, DecimalIntegersWithBlanksAndOneSign) {
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    const struct {
        const char* text;
        std::optional<std::int64_t> value;
    } cases[] = {
        {"2", 2},
        {" \t-7\n", -7},
        {"+12", 12},
        {"", std::nullopt},
        {" ", std::nullopt},
        {"+-3", std::nullopt},
        {"3.0", std::nullopt},
        {"1 2", std::nullopt},
        {"0x10", std::nullopt},
        {"99999999999999999999", kMax},
        {"-99999999999999999999", kMin},
        {"9223372036854775807", kMax},
        {"-9223372036854775807", -kMax},
    };
    for (const auto& c : cases) EXPECT_EQ(host::decimal_integer(c.text), c.value) << '"' << c.text << '"';
    EXPECT_EQ(host::trim_blanks(" \r\v a b\f\n"), "a b");
}

// In "a/../../b" the first ".." cancels "a" and the second has nothing left to cancel, so "../b"
// remains, but directly under the root it is dropped. Exactly two leading slashes are kept, three
// become one.
TEST(Text, PathsNormalisedByTheirTextAlone) {
    const struct {
        const char* path;
        const char* normal;
    } cases[] = {
        {"", "."},          {"a//b/./c/", "a/b/c"}, {"a/../../b", "../b"}, {"/../a", "/a"},
        {"//a/b", "//a/b"}, {"///a", "/a"},         {"./.", "."},          {"a/b/..", "a"},
    };
    for (const auto& c : cases) EXPECT_EQ(host::normalize_path(c.path), c.normal) << '"' << c.path << '"';
}

}  // namespace
