#include "connect/TextHelpers.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

using namespace sorvik;

namespace {

struct TCompareCase {
    const char* Left;
    const char* Right;
    int Order;  // sign of CompareText; SameText is Order == 0
};

}  // namespace

TEST(TextHelpers, CaseInsensitiveComparisonIsAsciiOnly)
{
    const std::string nul1("a\0b", 3), nul2("A\0B", 3), nul3("a\0c", 3);
    const TCompareCase cases[] = {
        {"", "", 0},
        {"NUL", "nul", 0},
        {"Text/Plain", "text/plain", 0},
        {"abc", "abd", -1},
        {"abc", "ab", 1},  // a prefix orders first, and is not the same text
        {"ab", "ABC", -1},
        {"[", "a", -1},                // '[' lies between 'Z' and 'a': lower case decides
        {"_", "A", -1},                // as strcasecmp orders them
        {"\xC3\x84", "\xC3\xA4", -1},  // UTF-8 letters are bytes, not folded
        {"\xE9", "E", 1},              // bytes above 0x7F are unsigned
        {"@", "`", -1},                // the neighbours of the letter ranges are no letters
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SameText(c.Left, c.Right), c.Order == 0) << c.Left << " / " << c.Right;
        const int order = CompareText(c.Left, c.Right);
        EXPECT_EQ((order > 0) - (order < 0), c.Order) << c.Left << " / " << c.Right;
        EXPECT_EQ(CompareText(c.Right, c.Left), -order) << c.Left << " / " << c.Right;
    }
    // Embedded NUL bytes take part like any other byte.
    EXPECT_TRUE(SameText(nul1, nul2));
    EXPECT_FALSE(SameText(nul1, nul3));
    EXPECT_LT(CompareText(nul1, nul3), 0);

    EXPECT_EQ(UpperCaseAscii("abz AZ-09\xC3\xA4"), "ABZ AZ-09\xC3\xA4");
    EXPECT_EQ(LowerCaseAscii("ABZ az-09\xC3\x84"), "abz az-09\xC3\x84");
}

TEST(TextHelpers, FormatTextFillsPlaceholdersInOrder)
{
    struct TCase {
        const char* Name;
        std::string Result;
        const char* Expected;
    };
    const std::string owned = "owned";
    const TCase cases[] = {
        {"texts", FormatText("%s:%s expected, %s found", {"a", owned, std::string_view("c")}),
         "a:owned expected, c found"},
        {"decimal", FormatText("[%d..%d]: %d", {-5, 7u, std::int64_t{1} << 40}), "[-5..7]: 1099511627776"},
        {"extremes", FormatText("%d %d %x", {INT_MIN, UINT64_MAX, UINT64_MAX}),
         "-2147483648 18446744073709551615 FFFFFFFFFFFFFFFF"},
        {"hexUpperNoZeros", FormatText("TAPI error: %x", {std::uint32_t{0xE00A}}), "TAPI error: E00A"},
        {"hexZero", FormatText("%x", {0}), "0"},
        {"hexNegativeTakesItsTypesWidth", FormatText("%x %x", {-1, std::int16_t{-2}}), "FFFFFFFF FFFE"},
        {"precision", FormatText("$%.2x $%.2X %.3d %.2d", {5, 0xABC, 7, -3}), "$05 $ABC 007 -03"},
        {"integerAsText", FormatText("line %s of %s", {12, std::size_t{4096}}), "line 12 of 4096"},
        {"textToNumberPlaceholder", FormatText("%d/%x", {"n/a", "?"}), "n/a/?"},
        {"percent", FormatText("100%% of %s, %%s stays", {"x"}), "100% of x, %s stays"},
        {"argumentsAreNotSearched", FormatText("%s=%d", {"%d", 3}), "%d=3"},
        {"missingArgumentsStay", FormatText("%s and %s and %d", {"one"}), "one and %s and %d"},
        {"extraArgumentsIgnored", FormatText("only %s", {"this", "not", 1}), "only this"},
        {"unknownDirectivesStay", FormatText("%q %5d %.s %.2s %", {1}), "%q %5d %.s %.2s %"},
        {"precisionOfThreeDigitsStays", FormatText("%.123d|%s", {"a"}), "%.123d|a"},
        {"emptyAndNull", FormatText("<%s><%s>", {"", static_cast<const char*>(nullptr)}), "<><>"},
        {"noPlaceholders", FormatText("plain", {}), "plain"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.Result, c.Expected) << c.Name;
    // The template is a counted text: a NUL byte does not end it.
    EXPECT_EQ(FormatText(std::string_view("a\0%s", 4), {"b"}), std::string("a\0b", 3));
}
