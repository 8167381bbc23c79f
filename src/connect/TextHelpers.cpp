/*
 * Two jobs share these helpers: filling message templates and making text harmless to print.
 * FormatText walks a template once from left to right, takes the next argument for each
 * placeholder it recognizes, and passes integers to the digit writers. PrintableText decodes its
 * input one UTF-8 sequence at a time and copies it, or writes an escape when decoding fails or the
 * code point is a control or invisible. The case helpers change ASCII letters byte by byte, so
 * lengths stay the same and multi-byte sequences are untouched. No state is kept between calls.
 */
#include "connect/TextHelpers.h"

namespace sorvik {

namespace {

// Digits come out lowest first, so they are collected in a buffer and copied backwards. The minus
// sign goes before the padding and does not count as a digit: -5 with a minimum of 3 gives "-005".
void AppendDecimal(std::string& aOut, const TFormatArg& aArg, std::size_t aMinDigits)
{
    // Twenty digits hold the largest 64-bit value, 18446744073709551615; padding goes straight to
    // aOut, so it needs no room here.
    char digits[20];
    std::size_t count = 0;
    std::uint64_t value = aArg.Magnitude();
    // The body runs once even for zero, which therefore prints as "0" and not as nothing.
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
    // Bits is already cut to the argument's own width, so a 32-bit -1 gives FFFFFFFF rather than
    // sixteen digits.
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
        // Without the unsigned cast, bytes from 0x80 up would sort before ASCII wherever char is
        // signed.
        const auto left = static_cast<unsigned char>(LowerAscii(aLeft[i]));
        const auto right = static_cast<unsigned char>(LowerAscii(aRight[i]));
        if (left != right)
            return left < right ? -1 : 1;
    }
    // One text is a prefix of the other here, and the shorter sorts first: "ab" comes before
    // "ABC".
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
        // A percent sign at the very end is copied as text; this test also makes reading aFormat[i
        // + 1] below valid.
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
            // At most two digits are read, which caps padding at 99. In "%.123d" the third digit
            // lands in the conversion's place, so the placeholder is not recognized.
            for (int d = 0; d < 2 && at < n && IsDigit(aFormat[at]); ++d, ++at)
                minDigits = minDigits * 10 + static_cast<std::size_t>(aFormat[at] - '0');
        }
        const char conversion = at < n ? aFormat[at] : '\0';
        const bool known =
            (conversion == 's' && !precision) || conversion == 'd' || conversion == 'x' || conversion == 'X';
        // Only the percent sign is copied and no argument is used up; what follows is scanned
        // again as ordinary text. "%.5%d" with 7 thus gives "%.57".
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

namespace {

// Characters that print as nothing, or that rearrange or break the line.
bool IsHiddenFormat(char32_t aCode)
{
    // These are decoded code points: a lone byte in this range has already failed to decode and
    // gets a "\x" escape instead.
    if (aCode >= 0x80 && aCode <= 0x9F)
        return true;  // C1 controls
    switch (aCode) {
    case 0x00AD:  // soft hyphen
    case 0x034F:  // combining grapheme joiner
    case 0x061C:  // Arabic letter mark
    case 0x06DD:
    case 0x070F:
    case 0x08E2:
    case 0x115F:  // Hangul fillers
    case 0x1160:
    case 0x17B4:
    case 0x17B5:
    case 0x180E:  // Mongolian vowel separator
    case 0x3164:
    case 0xFEFF:  // byte-order mark, zero-width no-break space
    case 0xFFA0:
    case 0x110BD:
    case 0x110CD: return true;
    default: break;
    }
    return (aCode >= 0x0600 && aCode <= 0x0605) || (aCode >= 0x180B && aCode <= 0x180F) ||
           (aCode >= 0x200B && aCode <= 0x200F) ||  // zero-width space and joiners, LRM, RLM
           (aCode >= 0x2028 && aCode <= 0x202E) ||  // line and paragraph separators, embeddings and overrides
           (aCode >= 0x2060 && aCode <= 0x206F) ||  // word joiner, invisible operators, isolates
           (aCode >= 0xFE00 && aCode <= 0xFE0F) ||  // variation selectors
           (aCode >= 0xFFF9 && aCode <= 0xFFFB) ||  // interlinear annotation
           (aCode >= 0x1BCA0 && aCode <= 0x1BCA3) || (aCode >= 0x1D173 && aCode <= 0x1D17A) ||
           (aCode >= 0xE0000 && aCode <= 0xE0FFF);  // tags, variation selectors supplement
}

// The length of the valid UTF-8 sequence at aText[aAt] and its code point;
// 0 when the bytes there are no valid sequence.
std::size_t DecodeUtf8(std::string_view aText, std::size_t aAt, char32_t& aCode)
{
    // The caller guarantees aAt < aText.size(). When 0 is returned, aCode may hold a partial value
    // and must not be used.
    const auto lead = static_cast<unsigned char>(aText[aAt]);
    std::size_t length = 0;
    char32_t min = 0;
    if (lead < 0x80) {
        aCode = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2;
        aCode = lead & 0x1F;
        min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        aCode = lead & 0x0F;
        min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        aCode = lead & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    if (aAt + length > aText.size())
        return 0;
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(aText[aAt + k]);
        if ((next & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x02 to 0x82 to 0x20AC.
        aCode = (aCode << 6) | (next & 0x3F);
    }
    // The minimum rejects overlong forms: C0 AF decodes to 0x2F, below the 0x80 that two bytes
    // must reach.
    if (aCode < min || aCode > 0x10FFFF || (aCode >= 0xD800 && aCode <= 0xDFFF))
        return 0;
    return length;
}

// Unlike the overload above, this writes exactly aDigits digits, highest first, and drops any
// higher bits.
void AppendHex(std::string& aOut, const char* aPrefix, std::uint32_t aValue, int aDigits)
{
    aOut += aPrefix;
    for (int shift = (aDigits - 1) * 4; shift >= 0; shift -= 4)
        aOut += HexDigits[(aValue >> shift) & 0xF];
}

}  // namespace

std::size_t Utf8Length(std::string_view aText)
{
    std::size_t n = 0;
    // Nothing is validated: a stray continuation byte counts as zero, a lead byte without its
    // continuation as one.
    for (unsigned char c : aText)
        if ((c & 0xC0) != 0x80)
            ++n;
    return n;
}

std::string PrintableText(std::string_view aText)
{
    std::string out;
    out.reserve(aText.size());
    for (std::size_t i = 0; i < aText.size();) {
        char32_t code = 0;
        const std::size_t length = DecodeUtf8(aText, i, code);
        if (length == 0) {
            AppendHex(out, "\\x", static_cast<unsigned char>(aText[i]), 2);
            // Only one byte is skipped, so a valid character right after a broken sequence
            // survives: E2 41 becomes "\xE2A".
            ++i;
            continue;
        }
        if (code == '\n')
            out += "\\n";
        else if (code == '\r')
            out += "\\r";
        else if (code == '\t')
            out += "\\t";
        else if (code < 0x20 || code == 0x7F)
            AppendHex(out, "\\x", code, 2);
        else if (IsHiddenFormat(code))
            AppendHex(out, code > 0xFFFF ? "\\U" : "\\u", code, code > 0xFFFF ? 8 : 4);
        else
            out.append(aText.substr(i, length));
        i += length;
    }
    return out;
}

}  // namespace sorvik
