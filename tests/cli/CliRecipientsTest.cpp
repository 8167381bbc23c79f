// The numbers of a number file: what is kept, what is skipped, and the
// one-line errors for hostile content, which never echo it.
#include <gtest/gtest.h>

#include "CliArgs.h"
#include "CliRecipients.h"

using namespace sorvik::cli;

TEST(CliRecipients, LinesKeptAndSkipped)
{
    struct Case {
        std::string text;
        std::vector<std::string> numbers;
    };
    const Case cases[] = {
        {"1\n2\n", {"1", "2"}},
        {"1\r\n2\r\n", {"1", "2"}},
        {"  +49 170 1  \t\r\n", {"+49 170 1"}},
        {"#a\n   # b\n\t#c\r\n\n \r\n1", {"1"}},
        {"#" + std::string(100000, 'x') + "\n5", {"5"}},
        {"\v\f 7 \t\r\n", {"7"}},
        {"", {}},
        {"\r\n\r\n", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParseRecipientLines(c.text, "f"), c.numbers) << testing::PrintToString(c.text);
}

TEST(CliRecipients, HostileLinesAreRefusedByNumber)
{
    struct Case {
        std::string text;
        const char* error;
    };
    const Case cases[] = {
        {"1\n" + std::string(41, '9'), "--to-file f: line 2: the number is longer than 40 characters"},
        {std::string(21, '9'), "--to-file f: line 1: the number has more than 20 digits"},
        {std::string(20, '9'), nullptr},
        {std::string("1\0"
                     "2",
                     3),
         "--to-file f: line 1: character 2 of the number (U+0000) is not a digit or a blank"},
        {"\n\n1\x1b[2J2", "--to-file f: line 3: character 2 of the number (U+001B) is not a digit or a blank"},
        {"1\r2\n", "--to-file f: line 1: character 2 of the number (U+000D) is not a digit or a blank"},
        {"1\x7F"
         "2",
         "--to-file f: line 1: character 2 of the number (U+007F) is not a digit or a blank"},
        // Cut at the ends, they would leave text that was never meant as a number.
        {std::string("\0"
                     "7\0\r\n",
                     5),
         "--to-file f: line 1: character 1 of the number (U+0000) is not a digit, a blank or a leading \"+\""},
        {"\x1b]0;title\x07",
         "--to-file f: line 1: character 1 of the number (U+001B) is not a digit, a blank or a leading \"+\""},
        // Only a leading '#' makes a comment; elsewhere it is no digit.
        {"1#2\n", "--to-file f: line 1: character 2 of the number ('#') is not a digit or a blank"},
        // Any text file is refused at its first line that is not a number.
        {"# users\n+4917\nroot:x:0:0:root:/root:/bin/bash\n",
         "--to-file f: line 3: character 1 of the number ('r') is not a digit, a blank or a leading \"+\""},
    };
    for (const Case& c : cases) {
        try {
            ParseRecipientLines(c.text, "f");
            EXPECT_EQ(c.error, nullptr) << testing::PrintToString(c.text);
        } catch (const ECliUsage& E) {
            EXPECT_STREQ(E.what(), c.error) << testing::PrintToString(c.text);
        }
    }
}
