#include "connect/ConnectHelpers.h"

#include <langinfo.h>

#include <cctype>
#include <clocale>
#include <ctime>
#include <mutex>

#include "connect/Exceptions.h"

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
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string result;
    result.reserve(aData.size() * 2);
    for (unsigned char c : aData) {
        result.push_back(kDigits[c >> 4]);
        result.push_back(kDigits[c & 0x0F]);
    }
    return result;
}

namespace {
int HexDigit(char c, const std::string& aText)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    throw EConvertError("'" + aText + "' is not a valid integer value");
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

// Turns the C library's D_FMT (strftime letters) into d/m/y letters.
std::string PatternFromLocale()
{
    std::setlocale(LC_TIME, "");
    const char* fmt = nl_langinfo(D_FMT);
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

}  // namespace

std::string ShortDateFormat()
{
    std::lock_guard<std::mutex> lock(gDateFormatLock);
    if (gShortDateFormat.empty())
        gShortDateFormat = PatternFromLocale();
    return gShortDateFormat;
}

void SetShortDateFormat(const std::string& aPattern)
{
    std::lock_guard<std::mutex> lock(gDateFormatLock);
    gShortDateFormat = aPattern;
}

std::string FormatDateTime(const std::string& aPattern, TDateTime aTime)
{
    using namespace std::chrono;
    const auto sinceEpoch = aTime.time_since_epoch();
    const auto secs = floor<seconds>(sinceEpoch);
    const int msec = static_cast<int>(duration_cast<milliseconds>(sinceEpoch - secs).count());
    const std::time_t tt = static_cast<std::time_t>(secs.count());
    std::tm tmv{};
    localtime_r(&tt, &tmv);

    auto num = [](int value, int width) {
        std::string s = std::to_string(value);
        if (static_cast<int>(s.size()) < width)
            s.insert(0, static_cast<std::size_t>(width) - s.size(), '0');
        return s;
    };

    std::string out;
    const std::size_t n = aPattern.size();
    std::size_t i = 0;
    while (i < n) {
        const char c = aPattern[i];
        const char lc = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (c == '"' || c == '\'') {
            const std::size_t close = aPattern.find(c, i + 1);
            const std::size_t stop = close == std::string::npos ? n : close;
            out.append(aPattern, i + 1, stop - i - 1);
            i = stop == n ? n : stop + 1;
            continue;
        }
        std::size_t run = 1;
        while (i + run < n && std::tolower(static_cast<unsigned char>(aPattern[i + run])) == lc)
            ++run;
        switch (lc) {
        case 'd': out += num(tmv.tm_mday, run >= 2 ? 2 : 1); break;
        case 'm': out += num(tmv.tm_mon + 1, run >= 2 ? 2 : 1); break;
        case 'y': out += run >= 3 ? num(tmv.tm_year + 1900, 4) : num((tmv.tm_year + 1900) % 100, 2); break;
        case 'h': out += num(tmv.tm_hour, run >= 2 ? 2 : 1); break;
        case 'n': out += num(tmv.tm_min, run >= 2 ? 2 : 1); break;
        case 's': out += num(tmv.tm_sec, run >= 2 ? 2 : 1); break;
        case 'z': out += num(msec, run >= 3 ? 3 : 1); break;
        default: out.append(run, c); break;
        }
        i += run;
    }
    return out;
}

std::string FormatLogStamp(TDateTime aTime)
{
    return FormatDateTime(ShortDateFormat() + " hh:nn:ss.zzz", aTime);
}

}  // namespace sorvik
