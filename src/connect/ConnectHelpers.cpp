#include "connect/ConnectHelpers.h"

#include <langinfo.h>
#include <locale.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

#include "connect/Exceptions.h"
#include "connect/TextHelpers.h"

namespace sorvik {

namespace {
bool ParseInt(const std::string& aText, int& aResult)
{
    std::size_t i = 0;
    const std::size_t n = aText.size();
    while (i < n && (aText[i] == ' ' || aText[i] == '\t'))
        ++i;
    bool negative = false;
    if (i < n && (aText[i] == '+' || aText[i] == '-')) {
        negative = aText[i] == '-';
        ++i;
    }
    int base = 10;
    if (i < n && aText[i] == '$') {
        base = 16;
        ++i;
    } else if (i + 1 < n && aText[i] == '0' && (aText[i + 1] == 'x' || aText[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    if (i == n)
        return false;
    long long value = 0;
    for (; i < n; ++i) {
        const char c = aText[i];
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        value = value * base + digit;
        // hexadecimal text may spell a negative number in 32 bits ($FFFFFFFF)
        if (value > (base == 16 ? 0xFFFFFFFFLL : 0x80000000LL))
            return false;
    }
    if (base == 16 && value > 0x7FFFFFFFLL)
        value -= 0x100000000LL;
    if (negative)
        value = -value;
    if (value > 0x7FFFFFFFLL || value < -0x80000000LL)
        return false;
    aResult = static_cast<int>(value);
    return true;
}
}  // namespace

int StrToIntDef(const std::string& aText, int aDefault)
{
    int result;
    return ParseInt(aText, result) ? result : aDefault;
}

int StrToInt(const std::string& aText)
{
    int result;
    if (!ParseInt(aText, result))
        throw EConvertError("'" + aText + "' is not a valid integer value");
    return result;
}

std::string StrToHex(const std::string& aData)
{
    std::string result;
    result.reserve(aData.size() * 2);
    for (unsigned char c : aData) {
        result.push_back(HexDigits[c >> 4]);
        result.push_back(HexDigits[c & 0x0F]);
    }
    return result;
}

int HexDigitValue(char aChar)
{
    if (aChar >= '0' && aChar <= '9')
        return aChar - '0';
    if (aChar >= 'a' && aChar <= 'f')
        return aChar - 'a' + 10;
    if (aChar >= 'A' && aChar <= 'F')
        return aChar - 'A' + 10;
    return -1;
}

namespace {
int HexDigit(char c, const std::string& aText)
{
    const int value = HexDigitValue(c);
    if (value < 0)
        throw EConvertError("'" + aText + "' is not a valid integer value");
    return value;
}
}  // namespace

std::string HexToStr(const std::string& aHex)
{
    std::string result;
    result.reserve((aHex.size() + 1) / 2);
    for (std::size_t i = 0; i < aHex.size(); i += 2) {
        const std::string piece = aHex.substr(i, 2);
        int value = 0;
        for (char c : piece)
            value = value * 16 + HexDigit(c, "$" + piece);
        result.push_back(static_cast<char>(value));
    }
    return result;
}

void ReadStreamBuffer(std::istream& aStream, std::size_t aCount, std::string& aResult)
{
    aResult.assign(aCount, '\0');
    if (aCount == 0)
        return;
    aStream.read(aResult.data(), static_cast<std::streamsize>(aCount));
    if (static_cast<std::size_t>(aStream.gcount()) != aCount) {
        aStream.clear();
        throw EReadError("Stream read error");
    }
}

void ReadStreamString(std::istream& aStream, std::string& aResult)
{
    aResult.clear();
    const std::istream::pos_type pos = aStream.tellg();
    if (pos == std::istream::pos_type(-1))
        return;
    aStream.seekg(0, std::ios::end);
    const std::istream::pos_type end = aStream.tellg();
    aStream.seekg(pos);
    if (end <= pos)
        return;
    ReadStreamBuffer(aStream, static_cast<std::size_t>(end - pos), aResult);
}

void WriteStreamString(const std::string& aData, std::ostream& aStream)
{
    if (aData.empty())
        return;
    aStream.write(aData.data(), static_cast<std::streamsize>(aData.size()));
}

namespace {

std::mutex gDateFormatLock;
std::string gShortDateFormat;  // guarded by gDateFormatLock; empty until first use
// Bumped by every SetShortDateFormat, under gDateFormatLock; lets the stamp
// caches notice a new pattern without taking the lock on every stamp.
std::atomic<unsigned> gDateFormatGeneration{1};

// The user's short date format (D_FMT of the LC_TIME the environment
// names), read through a locale object of our own: the process's locale is
// the program's business, and setlocale from a logging thread would race
// with every other thread that reads it.
std::string LocaleDateFormat()
{
    locale_t loc = ::newlocale(LC_TIME_MASK, "", static_cast<locale_t>(nullptr));
    if (loc == static_cast<locale_t>(nullptr))  // the environment names no installed locale
        loc = ::newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(nullptr));
    if (loc == static_cast<locale_t>(nullptr))
        return std::string();
    const char* fmt = ::nl_langinfo_l(D_FMT, loc);
    std::string result = fmt ? fmt : "";
    ::freelocale(loc);
    return result;
}

// Turns the C library's D_FMT (strftime letters) into d/m/y letters.
// Runs under gDateFormatLock while no pattern is set.
std::string PatternFromLocale()
{
    const std::string fmtText = LocaleDateFormat();
    const char* fmt = fmtText.c_str();
    std::string result;
    for (const char* p = fmt; p && *p; ++p) {
        if (*p != '%') {
            result.push_back(*p);
            continue;
        }
        ++p;
        switch (*p) {
        case 'd': result += "dd"; break;
        case 'e': result += "d"; break;
        case 'm': result += "mm"; break;
        case 'y': result += "yy"; break;
        case 'Y': result += "yyyy"; break;
        case 'D': result += "mm/dd/yy"; break;
        case 'F': result += "yyyy-mm-dd"; break;
        case '\0': --p; break;
        default: break;
        }
    }
    return result.empty() ? std::string("yyyy-mm-dd") : result;
}

// Caller holds gDateFormatLock.
const std::string& ShortDateFormatLocked()
{
    if (gShortDateFormat.empty())
        gShortDateFormat = PatternFromLocale();
    return gShortDateFormat;
}

// One piece of a date pattern: literal text, or a field letter (lower case)
// with its digit count.
struct TDateToken {
    char Field = 0;  // 0 for literal text
    int Width = 0;
    std::string Text;
};
using TDatePattern = std::vector<TDateToken>;

TDatePattern CompileDatePattern(const std::string& aPattern)
{
    TDatePattern tokens;
    auto literal = [&tokens](const char* aData, std::size_t aCount) {
        if (aCount == 0)
            return;
        if (tokens.empty() || tokens.back().Field != 0)
            tokens.push_back(TDateToken{});
        tokens.back().Text.append(aData, aCount);
    };
    const std::size_t n = aPattern.size();
    std::size_t i = 0;
    while (i < n) {
        const char c = aPattern[i];
        const char lc = LowerAscii(c);
        if (c == '"' || c == '\'') {
            const std::size_t close = aPattern.find(c, i + 1);
            const std::size_t stop = close == std::string::npos ? n : close;
            literal(aPattern.data() + i + 1, stop - i - 1);
            i = stop == n ? n : stop + 1;
            continue;
        }
        std::size_t run = 1;
        while (i + run < n && LowerAscii(aPattern[i + run]) == lc)
            ++run;
        switch (lc) {
        case 'd':
        case 'm':
        case 'h':
        case 'n':
        case 's': tokens.push_back(TDateToken{lc, run >= 2 ? 2 : 1, {}}); break;
        // Fewer than three y give the year in two digits.
        case 'y': tokens.push_back(TDateToken{lc, run >= 3 ? 4 : 2, {}}); break;
        case 'z': tokens.push_back(TDateToken{lc, run >= 3 ? 3 : 1, {}}); break;
        default: {
            // A run of one letter in mixed case repeats its first character.
            const std::string same(run, c);
            literal(same.data(), same.size());
            break;
        }
        }
        i += run;
    }
    return tokens;
}

// aValue in decimal, padded with zeros on the left to aWidth digits.
void AppendNumber(std::string& aOut, int aValue, int aWidth)
{
    if (aValue < 0) {
        std::string s = std::to_string(aValue);
        if (static_cast<int>(s.size()) < aWidth)
            s.insert(0, static_cast<std::size_t>(aWidth) - s.size(), '0');
        aOut += s;
        return;
    }
    char buf[24];
    char* const end = buf + sizeof buf;
    char* p = end;
    unsigned v = static_cast<unsigned>(aValue);
    do {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    // Widths are at most 4.
    while (end - p < aWidth && p > buf)
        *--p = '0';
    aOut.append(p, static_cast<std::size_t>(end - p));
}

// Renders every token but the milliseconds; aMillis, when given, collects
// the offset into aOut and the width of each millisecond field instead.
void RenderDatePattern(const TDatePattern& aTokens, const std::tm& aTm, int aMsec, std::string& aOut,
                       std::vector<std::pair<std::size_t, int>>* aMillis)
{
    for (const TDateToken& t : aTokens) {
        switch (t.Field) {
        case 0: aOut += t.Text; break;
        case 'd': AppendNumber(aOut, aTm.tm_mday, t.Width); break;
        case 'm': AppendNumber(aOut, aTm.tm_mon + 1, t.Width); break;
        case 'y': AppendNumber(aOut, t.Width == 4 ? aTm.tm_year + 1900 : (aTm.tm_year + 1900) % 100, t.Width); break;
        case 'h': AppendNumber(aOut, aTm.tm_hour, t.Width); break;
        case 'n': AppendNumber(aOut, aTm.tm_min, t.Width); break;
        case 's': AppendNumber(aOut, aTm.tm_sec, t.Width); break;
        case 'z':
            if (aMillis)
                aMillis->emplace_back(aOut.size(), t.Width);
            else
                AppendNumber(aOut, aMsec, t.Width);
            break;
        default: break;
        }
    }
}

struct TSplitTime {
    std::int64_t Seconds;
    int Msec;
};

TSplitTime SplitTime(TDateTime aTime)
{
    using namespace std::chrono;
    const auto sinceEpoch = aTime.time_since_epoch();
    const auto secs = floor<seconds>(sinceEpoch);
    return {static_cast<std::int64_t>(secs.count()),
            static_cast<int>(duration_cast<milliseconds>(sinceEpoch - secs).count())};
}

std::tm LocalTime(std::int64_t aSeconds)
{
    const std::time_t tt = static_cast<std::time_t>(aSeconds);
    std::tm tmv{};
    localtime_r(&tt, &tmv);
    return tmv;
}

// Stamps are written for every logged line, and the date and time of day
// change once a second: each thread keeps the compiled stamp pattern and
// the text of the last second it stamped, so that a stamp within the same
// second only adds its milliseconds.
class TStampCache {
public:
    void Append(std::string& aOut, TDateTime aTime)
    {
        const unsigned generation = gDateFormatGeneration.load(std::memory_order_acquire);
        if (generation != FGeneration)
            Compile();
        const TSplitTime t = SplitTime(aTime);
        if (!FValid || t.Seconds != FSecond) {
            FText.clear();
            FMillis.clear();
            RenderDatePattern(FPattern, LocalTime(t.Seconds), 0, FText, &FMillis);
            FFixedMillis = true;
            for (const auto& field : FMillis)
                FFixedMillis = FFixedMillis && field.second == 3;
            if (FFixedMillis) {
                // Placeholders, back to front so that the offsets hold.
                for (auto it = FMillis.rbegin(); it != FMillis.rend(); ++it)
                    FText.insert(it->first, 3, '0');
                for (std::size_t k = 0; k < FMillis.size(); ++k)
                    FMillis[k].first += 3 * k;
            }
            FSecond = t.Seconds;
            FValid = true;
        }
        if (FFixedMillis) {
            // Three digits always: the text is copied with its placeholders
            // and they are overwritten in place.
            const std::size_t base = aOut.size();
            aOut += FText;
            const char digits[3] = {static_cast<char>('0' + t.Msec / 100), static_cast<char>('0' + t.Msec / 10 % 10),
                                    static_cast<char>('0' + t.Msec % 10)};
            for (const auto& field : FMillis)
                std::memcpy(aOut.data() + base + field.first, digits, sizeof digits);
            return;
        }
        std::size_t from = 0;
        for (const auto& [offset, width] : FMillis) {
            aOut.append(FText, from, offset - from);
            AppendNumber(aOut, t.Msec, width);
            from = offset;
        }
        aOut.append(FText, from, std::string::npos);
    }

private:
    void Compile()
    {
        std::string pattern;
        {
            std::lock_guard<std::mutex> lock(gDateFormatLock);
            pattern = ShortDateFormatLocked();
            FGeneration = gDateFormatGeneration.load(std::memory_order_relaxed);
        }
        FPattern = CompileDatePattern(pattern + " hh:nn:ss.zzz");
        FValid = false;
    }

    unsigned FGeneration = 0;  // of the pattern compiled; 0 = none yet
    TDatePattern FPattern;
    bool FValid = false;  // FText holds the second FSecond
    std::int64_t FSecond = 0;
    std::string FText;                                 // the stamp of FSecond without its milliseconds
    std::vector<std::pair<std::size_t, int>> FMillis;  // where they go in FText, and their width
    // Every millisecond field has three digits; FText then holds a
    // placeholder at each of them and FMillis their offsets in it.
    bool FFixedMillis = false;
};

}  // namespace

std::string ShortDateFormat()
{
    std::lock_guard<std::mutex> lock(gDateFormatLock);
    return ShortDateFormatLocked();
}

void SetShortDateFormat(const std::string& aPattern)
{
    std::lock_guard<std::mutex> lock(gDateFormatLock);
    gShortDateFormat = aPattern;
    gDateFormatGeneration.fetch_add(1, std::memory_order_release);
}

std::string FormatDateTime(const std::string& aPattern, TDateTime aTime)
{
    const TSplitTime t = SplitTime(aTime);
    std::string out;
    RenderDatePattern(CompileDatePattern(aPattern), LocalTime(t.Seconds), t.Msec, out, nullptr);
    return out;
}

void AppendLogStamp(std::string& aOut, TDateTime aTime)
{
    thread_local TStampCache cache;
    cache.Append(aOut, aTime);
}

std::string FormatLogStamp(TDateTime aTime)
{
    std::string out;
    AppendLogStamp(out, aTime);
    return out;
}

}  // namespace sorvik
