#include "service/SmsInput.h"

#include <cstdio>

namespace sorvik {

namespace {

// One character of a value: its code point, or the byte that does not
// begin a well-formed character (Bad set).
struct TChar {
    char32_t Code = 0;
    std::size_t Size = 1;
    bool Bad = false;
};

TChar CharAt(std::string_view aText, std::size_t aAt)
{
    const auto* p = reinterpret_cast<const unsigned char*>(aText.data()) + aAt;
    TChar c;
    if (p[0] < 0x80) {
        c.Code = p[0];
        return c;
    }
    std::size_t badAt = 0;
    const std::size_t n = Utf8CharLength(p, aText.size() - aAt, badAt);
    if (n == 0) {
        c.Code = p[0];
        c.Bad = true;
        return c;
    }
    c.Size = n;
    c.Code = n == 2 ? (p[0] & 0x1Fu) : n == 3 ? (p[0] & 0x0Fu) : (p[0] & 0x07u);
    for (std::size_t i = 1; i < n; ++i)
        c.Code = (c.Code << 6) | (p[i] & 0x3Fu);
    return c;
}

// C0, DEL and C1: a text keeps TAB, LF and CR, which a message may carry
// and the encoder writes so that they read back unchanged.
bool IsForbiddenControl(char32_t aCode)
{
    if (aCode == '\t' || aCode == '\n' || aCode == '\r')
        return false;
    return aCode < 0x20 || (aCode >= 0x7F && aCode <= 0x9F);
}

std::string CodeName(char32_t aCode)
{
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "U+%04X", static_cast<unsigned>(aCode));
    return buffer;
}

std::string ByteName(char32_t aByte)
{
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "0x%02X", static_cast<unsigned>(aByte));
    return buffer;
}

std::string At(std::size_t aPosition)
{
    return "character " + std::to_string(aPosition);
}

// A character as a reason may show it: printable ASCII quoted, anything
// else by its code.
std::string Shown(const TChar& aChar)
{
    if (aChar.Bad)
        return "byte " + ByteName(aChar.Code) + ", not UTF-8";
    if (aChar.Code > 0x20 && aChar.Code < 0x7F)
        return "'" + std::string(1, static_cast<char>(aChar.Code)) + "'";
    return CodeName(aChar.Code);
}

}  // namespace

std::string SmsTextFault(std::string_view aText)
{
    std::size_t position = 1;
    for (std::size_t i = 0; i < aText.size(); ++position) {
        const TChar c = CharAt(aText, i);
        if (c.Bad) {
            const auto* p = reinterpret_cast<const unsigned char*>(aText.data()) + i;
            if (aText.size() - i >= 3 && p[0] == 0xEF && p[1] == 0xBF && p[2] >= 0xBE)
                return At(position) + " is " + CodeName(0xFFC0u | (p[2] & 0x3Fu)) + ", which is not a character";
            return At(position) + " is not well-formed UTF-8 (byte " + ByteName(c.Code) + ")";
        }
        if (IsForbiddenControl(c.Code))
            return At(position) + " is a control character (" + CodeName(c.Code) + ")";
        i += c.Size;
    }
    return {};
}

std::string SmsNumberFault(std::string_view aNumber)
{
    if (aNumber.find_first_not_of(' ') == std::string_view::npos)
        return "the number is empty";
    if (aNumber.size() > MaxNumberLength)
        return "the number is longer than " + std::to_string(MaxNumberLength) + " characters";
    std::size_t digits = 0;
    bool plus = false;
    std::size_t position = 1;
    for (std::size_t i = 0; i < aNumber.size(); ++position) {
        const TChar c = CharAt(aNumber, i);
        i += c.Size;
        if (c.Code == ' ' && !c.Bad)
            continue;
        if (!c.Bad && c.Code == '+' && digits == 0 && !plus) {
            plus = true;
            continue;
        }
        if (c.Bad || c.Code < '0' || c.Code > '9')
            return At(position) + " of the number (" + Shown(c) + ") is not a digit" +
                   (digits == 0 && !plus ? std::string(", a blank or a leading \"+\"") : std::string(" or a blank"));
        ++digits;
    }
    if (digits == 0)
        return "the number has no digit";
    if (digits > MaxNumberDigits)
        return "the number has more than " + std::to_string(MaxNumberDigits) + " digits";
    return {};
}

std::string SmsSuffixFault(std::string_view aSuffix)
{
    std::size_t position = 1;
    for (std::size_t i = 0; i < aSuffix.size(); ++position) {
        const TChar c = CharAt(aSuffix, i);
        i += c.Size;
        if (c.Bad || c.Code < '0' || c.Code > '9')
            return At(position) + " of the sender suffix (" + Shown(c) + ") is not a digit";
        if (position > MaxNumberDigits)
            return "the sender suffix has more than " + std::to_string(MaxNumberDigits) + " digits";
    }
    return {};
}

}  // namespace sorvik
