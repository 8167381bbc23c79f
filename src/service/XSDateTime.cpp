/*
 * Converts between dateTime text and the separate fields of TXSDateTime, and fills those fields
 * from the system clock. Parsing moves one position through the text from left to right: small
 * helpers consume digits or a single expected character, and range checks follow once the whole
 * text is consumed. Internally a failure is a false result, which Parse turns into ESoapError.
 * Formatting does no range checks of its own and writes the fields as they stand.
 */
#include "service/XSDateTime.h"

#include <chrono>
#include <cstdio>

#include "connect/TextHelpers.h"
#include "service/SoapErrors.h"
#include "service/SoapTexts.h"

namespace sorvik {

namespace {

// Reads exactly aCount digits at aPos.
bool ReadDigits(std::string_view aText, std::size_t& aPos, std::size_t aCount, std::int32_t& aValue)
{
    // On failure neither aPos nor aValue changes. The value cannot overflow, since callers ask for
    // at most nine digits.
    if (aPos + aCount > aText.size())
        return false;
    std::int32_t value = 0;
    for (std::size_t i = 0; i < aCount; ++i) {
        char c = aText[aPos + i];
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    aPos += aCount;
    aValue = value;
    return true;
}

bool Expect(std::string_view aText, std::size_t& aPos, char aChar)
{
    if (aPos >= aText.size() || aText[aPos] != aChar)
        return false;
    ++aPos;
    return true;
}

bool IsLeap(std::int32_t aYear)
{
    return (aYear % 4 == 0 && aYear % 100 != 0) || aYear % 400 == 0;
}

std::int32_t DaysInMonth(std::int32_t aYear, std::int32_t aMonth)
{
    static constexpr std::int32_t days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return aMonth == 2 && IsLeap(aYear) ? 29 : days[aMonth - 1];
}

bool TryParse(std::string_view aText, TXSDateTime& aResult)
{
    std::size_t pos = 0;
    bool negative = Expect(aText, pos, '-');
    // Years have four digits or more, without leading zeros beyond four.
    std::size_t yearStart = pos;
    // Nine digits is the most that surely fits an int32. A longer year stops here with a digit
    // left over, and the '-' expected next then rejects it.
    while (pos < aText.size() && aText[pos] >= '0' && aText[pos] <= '9' && pos - yearStart < 9)
        ++pos;
    std::size_t yearDigits = pos - yearStart;
    if (yearDigits < 4 || (yearDigits > 4 && aText[yearStart] == '0'))
        return false;
    pos = yearStart;
    TXSDateTime v;
    if (!ReadDigits(aText, pos, yearDigits, v.Year))
        return false;
    if (negative)
        v.Year = -v.Year;
    if (!Expect(aText, pos, '-') || !ReadDigits(aText, pos, 2, v.Month) || !Expect(aText, pos, '-') ||
        !ReadDigits(aText, pos, 2, v.Day) || !Expect(aText, pos, 'T') || !ReadDigits(aText, pos, 2, v.Hour) ||
        !Expect(aText, pos, ':') || !ReadDigits(aText, pos, 2, v.Minute) || !Expect(aText, pos, ':') ||
        !ReadDigits(aText, pos, 2, v.Second))
        return false;
    if (pos < aText.size() && aText[pos] == '.') {
        ++pos;
        std::size_t start = pos;
        std::int32_t ms = 0;
        // Digits past the third are consumed but dropped, so the fraction is cut, not rounded:
        // ".1239" gives 123.
        while (pos < aText.size() && aText[pos] >= '0' && aText[pos] <= '9') {
            if (pos - start < 3)
                ms = ms * 10 + (aText[pos] - '0');
            ++pos;
        }
        if (pos == start)
            return false;
        // Scales a short fraction up to milliseconds: ".5" reads as 5 and becomes 500.
        for (std::size_t n = pos - start; n < 3; ++n)
            ms *= 10;
        v.Millisecond = ms;
    }
    if (pos < aText.size()) {
        if (aText[pos] == 'Z') {
            ++pos;
            v.ZoneMinutes = 0;
        } else if (aText[pos] == '+' || aText[pos] == '-') {
            int sign = aText[pos] == '-' ? -1 : 1;
            ++pos;
            std::int32_t hh = 0, mm = 0;
            if (!ReadDigits(aText, pos, 2, hh) || !Expect(aText, pos, ':') || !ReadDigits(aText, pos, 2, mm))
                return false;
            if (hh > 14 || mm > 59 || (hh == 14 && mm != 0))
                return false;
            // The sign covers hours and minutes alike: "-05:30" gives -330.
            v.ZoneMinutes = sign * (hh * 60 + mm);
        } else {
            return false;
        }
    }
    if (pos != aText.size())
        return false;
    // The month is checked before the day because DaysInMonth uses it as an array index.
    if (v.Year == 0 || v.Month < 1 || v.Month > 12 || v.Day < 1 || v.Day > DaysInMonth(v.Year, v.Month))
        return false;
    // 24:00:00 is the end of the day in XML Schema; nothing else past 23:59:59.
    if (v.Minute > 59 || v.Second > 59 || v.Hour > 24 || (v.Hour == 24 && (v.Minute || v.Second || v.Millisecond)))
        return false;
    // Assigned only after every check, so a rejected text leaves the caller's value untouched.
    aResult = v;
    return true;
}

}  // namespace

TXSDateTime TXSDateTime::Parse(std::string_view aText)
{
    TXSDateTime result;
    if (!TryParse(aText, result))
        throw ESoapError(FormatText(SInvalidDateTime, {aText}));
    return result;
}

TXSDateTime TXSDateTime::NowUTC()
{
    using namespace std::chrono;
    auto now = system_clock::now();
    // Midnight UTC of the current day; the date comes from it and the time of day from what
    // remains of now.
    auto days = floor<std::chrono::days>(now);
    year_month_day ymd{days};
    hh_mm_ss hms{floor<milliseconds>(now - days)};
    TXSDateTime v;
    v.Year = int(ymd.year());
    v.Month = int(unsigned(ymd.month()));
    v.Day = int(unsigned(ymd.day()));
    v.Hour = int(hms.hours().count());
    v.Minute = int(hms.minutes().count());
    v.Second = int(hms.seconds().count());
    v.Millisecond = int(hms.subseconds().count());
    v.ZoneMinutes = 0;
    return v;
}

std::string TXSDateTime::AsXSString() const
{
    char buf[64];
    // The sign is written apart from the number because "%04d" would count it in the width: year
    // -44 must give "-0044", not "-044".
    int n = std::snprintf(buf, sizeof buf, "%s%04d-%02d-%02dT%02d:%02d:%02d", Year < 0 ? "-" : "",
                          Year < 0 ? -Year : Year, Month, Day, Hour, Minute, Second);
    std::string text(buf, std::size_t(n));
    if (Millisecond) {
        std::snprintf(buf, sizeof buf, ".%03d", Millisecond);
        text += buf;
    }
    // Tests whether a zone is present, not its value, so an offset of 0 still gets its 'Z' and an
    // empty one writes nothing.
    if (ZoneMinutes) {
        if (*ZoneMinutes == 0) {
            text += 'Z';
        } else {
            // Splitting the absolute value keeps a minus sign out of both parts: -330 becomes 330,
            // then "-05:30".
            int z = *ZoneMinutes < 0 ? -*ZoneMinutes : *ZoneMinutes;
            std::snprintf(buf, sizeof buf, "%c%02d:%02d", *ZoneMinutes < 0 ? '-' : '+', z / 60, z % 60);
            text += buf;
        }
    }
    return text;
}

}  // namespace sorvik
