/*
 * Exercises the conversion and formatting helpers: hex text, stream reads and writes, time stamps
 * and integer parsing. The short date pattern is state shared by the whole process, so the tests
 * that change it save the old value first and put it back at the end. The locale test does the
 * same with LC_ALL and the LC_TIME locale.
 */
#include "connect/ConnectHelpers.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <optional>
#include <sstream>

#include "connect/Exceptions.h"

using namespace sorvik;

TEST(Hex, RoundTripsAndOddLengths)
{
    EXPECT_EQ(StrToHex(std::string("\x00\xFF", 2)), "00FF");
    EXPECT_EQ(StrToHex(""), "");
    EXPECT_EQ(HexToStr("00ff"), std::string("\x00\xFF", 2));
    // An odd last digit stands as a byte of its own: "41" gives 0x41 and the lone "4" gives 0x04.
    EXPECT_EQ(HexToStr("414"), std::string("\x41\x04", 2));
    EXPECT_EQ(HexToStr(""), "");
    for (const char* bad : {"4G", "0x", " 1", "12-3", "z"})
        EXPECT_THROW(HexToStr(bad), EConvertError) << bad;
}

TEST(Streams, ReadFromPositionAndExactCounts)
{
    // The explicit length keeps the embedded zero byte, which would otherwise end the literal
    // after "ab".
    std::stringstream s(std::string("ab\0cd", 5));
    std::string out;
    s.seekg(1);
    ReadStreamString(s, out);
    EXPECT_EQ(out, std::string("b\0cd", 4));
    ReadStreamString(s, out);  // at the end: nothing
    EXPECT_EQ(out, "");

    // seekg clears the end-of-file bit but not the fail bit, so this works only if the reads above
    // left the stream without a failure.
    s.seekg(0);
    ReadStreamBuffer(s, 0, out);
    EXPECT_EQ(out, "");
    EXPECT_EQ(s.tellg(), 0);
    ReadStreamBuffer(s, 2, out);
    EXPECT_EQ(out, "ab");
    // Two of the five bytes are consumed, so only three remain for a request of ten.
    EXPECT_THROW(ReadStreamBuffer(s, 10, out), EReadError);

    std::stringstream w;
    WriteStreamString("", w);
    WriteStreamString(std::string("x\0y", 3), w);
    EXPECT_EQ(w.str(), std::string("x\0y", 3));
}

TEST(Stamp, ShortDatePatternThenTimeWithMilliseconds)
{
    const std::string saved = ShortDateFormat();
    SetShortDateFormat("dd.mm.yyyy");
    std::tm tmv{};
    tmv.tm_year = 2026 - 1900;
    tmv.tm_mon = 0;
    tmv.tm_mday = 2;
    tmv.tm_hour = 3;
    tmv.tm_min = 4;
    tmv.tm_sec = 5;
    // A negative value lets mktime work out whether daylight saving applies, so the local hour
    // stays 3.
    tmv.tm_isdst = -1;
    const auto t = std::chrono::system_clock::from_time_t(std::mktime(&tmv)) + std::chrono::milliseconds(7);
    EXPECT_EQ(FormatLogStamp(t), "02.01.2026 03:04:05.007");
    SetShortDateFormat("m/d/yy");
    EXPECT_EQ(FormatLogStamp(t), "1/2/26 03:04:05.007");
    // Quoted parts are copied literally, with either kind of quote; the unquoted hh still becomes
    // 03.
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd 'at' hh\"h\"", t), "2026-01-02 at 03h");
    SetShortDateFormat(saved);
}

TEST(Integers, DecimalAndHexadecimalWithDefaults)
{
    struct Case {
        const char* text;
        int expected;  // -7 stands for "the default"
    };
    // Hexadecimal covers all 32 bits, so $FFFFFFFF wraps to -1, while $100000000 needs a 33rd bit
    // and is refused. Leading blanks are accepted, trailing ones are not.
    const Case cases[] = {
        {"42", 42},
        {"  42", 42},
        {"-17", -17},
        {"+5", 5},
        {"$1F", 31},
        {"0x1f", 31},
        {"$FFFFFFFF", -1},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"2147483648", -7},
        {"", -7},
        {"x", -7},
        {"4 ", -7},
        {"12a", -7},
        {"$", -7},
        {"-", -7},
        {"$100000000", -7},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StrToIntDef(c.text, -7), c.expected) << c.text;
        // This works as a marker because no row has -7 as its real value.
        if (c.expected == -7) {
            EXPECT_THROW(StrToInt(c.text), EConvertError) << c.text;
        }
    }
}

TEST(Stamp, LocaleDatePatternLeavesTheProcessLocaleAlone)
{
    const std::string saved = ShortDateFormat();
    const char* env = std::getenv("LC_ALL");
    // Copied into a string, since the setenv below may invalidate the pointer that getenv
    // returned; nullopt remembers that the variable was unset.
    const std::optional<std::string> savedEnv = env ? std::optional<std::string>(env) : std::nullopt;
    const std::string savedLocale = std::setlocale(LC_TIME, nullptr);

    // The program runs in the "C" locale; the user's differs.
    std::setlocale(LC_TIME, "C");
    ::setenv("LC_ALL", "C.UTF-8", 1);
    SetShortDateFormat("");  // read from the user's locale again at next use
    EXPECT_EQ(ShortDateFormat(), "mm/dd/yy");
    EXPECT_STREQ(std::setlocale(LC_TIME, nullptr), "C");
    std::setlocale(LC_TIME, savedLocale.c_str());

    if (savedEnv)
        ::setenv("LC_ALL", savedEnv->c_str(), 1);
    else
        ::unsetenv("LC_ALL");
    SetShortDateFormat(saved);
}
