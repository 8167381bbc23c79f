#include "connect/TextHelpers.h"

namespace sorvik {

namespace {

void AppendDecimal(std::string& aOut, const TFormatArg& aArg, std::size_t aMinDigits)
{
    char digits[20];
    std::size_t count = 0;
    std::uint64_t value = aArg.Magnitude();
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    if (aArg.Negative())
        aOut.push_back('-');
    if (aMinDigits > count)
        aOut.append(aMinDigits - count, '0');
    while (count > 0)
        aOut.push_back(digits[--count]);
}

void AppendHex(std::string& aOut, const TFormatArg& aArg, std::size_t aMinDigits)
{
    char digits[16];
    std::size_t count = 0;
    std::uint64_t value = aArg.Bits();
    do {
        digits[count++] = HexDigits[value & 0x0F];
        value >>= 4;
    } while (value != 0);
    if (aMinDigits > count)
        aOut.append(aMinDigits - count, '0');
    while (count > 0)
        aOut.push_back(digits[--count]);
}

bool IsDigit(char aChar)
{
    return aChar >= '0' && aChar <= '9';
}

}  // namespace

std::string UpperCaseAscii(std::string aText)
{
    for (char& c : aText)
        c = UpperAscii(c);
    return aText;
}

std::string LowerCaseAscii(std::string aText)
{
    for (char& c : aText)
        c = LowerAscii(c);
    return aText;
}

bool SameText(std::string_view aLeft, std::string_view aRight)
{
    if (aLeft.size() != aRight.size())
        return false;
    for (std::size_t i = 0; i < aLeft.size(); ++i)
        if (LowerAscii(aLeft[i]) != LowerAscii(aRight[i]))
            return false;
    return true;
}

int CompareText(std::string_view aLeft, std::string_view aRight)
{
    const std::size_t common = aLeft.size() < aRight.size() ? aLeft.size() : aRight.size();
    for (std::size_t i = 0; i < common; ++i) {
        const auto left = static_cast<unsigned char>(LowerAscii(aLeft[i]));
        const auto right = static_cast<unsigned char>(LowerAscii(aRight[i]));
        if (left != right)
            return left < right ? -1 : 1;
    }
    if (aLeft.size() == aRight.size())
        return 0;
    return aLeft.size() < aRight.size() ? -1 : 1;
}

std::string FormatText(std::string_view aFormat, std::initializer_list<TFormatArg> aArgs)
{
    std::string out;
    out.reserve(aFormat.size() + 32);
    auto arg = aArgs.begin();
    const std::size_t n = aFormat.size();
    std::size_t i = 0;
    while (i < n) {
        const char c = aFormat[i];
        if (c != '%' || i + 1 >= n) {
            out.push_back(c);
            ++i;
            continue;
        }
        if (aFormat[i + 1] == '%') {
            out.push_back('%');
            i += 2;
            continue;
        }
        // "%" [ "." one or two digits ] conversion
        std::size_t at = i + 1;
        std::size_t minDigits = 0;
        bool precision = false;
        if (aFormat[at] == '.' && at + 1 < n && IsDigit(aFormat[at + 1])) {
            precision = true;
            ++at;
            for (int d = 0; d < 2 && at < n && IsDigit(aFormat[at]); ++d, ++at)
                minDigits = minDigits * 10 + static_cast<std::size_t>(aFormat[at] - '0');
        }
        const char conversion = at < n ? aFormat[at] : '\0';
        const bool known =
            (conversion == 's' && !precision) || conversion == 'd' || conversion == 'x' || conversion == 'X';
        if (!known || arg == aArgs.end()) {
            out.push_back(c);
            ++i;
            continue;
        }
        const TFormatArg& value = *arg++;
        if (!value.IsNumber())
            out.append(value.Text());
        else if (conversion == 'x' || conversion == 'X')
            AppendHex(out, value, minDigits);
        else
            AppendDecimal(out, value, minDigits);
        i = at + 1;
    }
    return out;
}

}  // namespace sorvik
