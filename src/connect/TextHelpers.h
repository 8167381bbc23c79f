// Small text helpers every layer uses: ASCII case, the hexadecimal digits and
// the filling of message templates. All of them are pure functions and do
// not depend on the process locale.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

namespace sorvik {

// The hexadecimal digits by value; this system writes hexadecimal in upper case.
inline constexpr char HexDigits[] = "0123456789ABCDEF";

constexpr char UpperAscii(char aChar)
{
    return (aChar >= 'a' && aChar <= 'z') ? static_cast<char>(aChar - 'a' + 'A') : aChar;
}

constexpr char LowerAscii(char aChar)
{
    return (aChar >= 'A' && aChar <= 'Z') ? static_cast<char>(aChar - 'A' + 'a') : aChar;
}

// The text with its ASCII letters in upper (lower) case; other bytes, those
// of UTF-8 sequences included, stay as they are.
std::string UpperCaseAscii(std::string aText);
std::string LowerCaseAscii(std::string aText);

// Equal texts when ASCII letters are compared without regard to case.
bool SameText(std::string_view aLeft, std::string_view aRight);
// Orders texts as SameText compares them: bytewise, unsigned, after ASCII
// letters are made lower case. Negative, zero or positive.
int CompareText(std::string_view aLeft, std::string_view aRight);

// Text from outside (a received message, a number, an id, an argument) made
// safe to print on one line of a terminal or a log: every character that
// could break the line, drive the terminal or hide what is printed is
// written as an escape of plain ASCII, so one line stays one line and what
// shows is what was sent:
// - line feed, carriage return and tab as "\n", "\r", "\t"; the other C0
//   controls and DEL as "\xNN";
// - bytes that are not part of valid UTF-8 as "\xNN" (a lone 0x9B would be
//   a terminal's control sequence introducer);
// - C1 controls, bidirectional controls (U+061C, U+200E, U+200F,
//   U+202A..U+202E, U+2066..U+2069), the line and paragraph separators and
//   the other invisible formatting characters (zero-width space and
//   joiners, word joiner, soft hyphen, byte-order mark, tags, fillers) as
//   "\uXXXX" or "\UXXXXXXXX".
// Other text, any script, passes unchanged, and so does an escape already
// made: applying it twice changes nothing.
std::string PrintableText(std::string_view aText);

// Characters of UTF-8 text (bytes that do not continue a sequence), for a
// text length limit.
std::size_t Utf8Length(std::string_view aText);

// One argument of FormatText: a text or an integer. A text argument only
// refers to its characters, so it lives no longer than the call it is
// written for.
class TFormatArg {
public:
    TFormatArg(std::string_view aText) noexcept : FText(aText) {}
    TFormatArg(const std::string& aText) noexcept : FText(aText) {}
    TFormatArg(const char* aText) noexcept : FText(aText ? aText : "") {}

    // Any integer type but bool and the character types, which would more
    // likely be a mistake than a number.
    template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, wchar_t> &&
             !std::same_as<T, char8_t> && !std::same_as<T, char16_t> && !std::same_as<T, char32_t>) TFormatArg(T aValue)
    noexcept : FIsNumber(true), FBits(static_cast<std::uint64_t>(aValue)), FWidth(sizeof(T) * 8)
    {
        if constexpr (std::is_signed_v<T>)
            FNegative = aValue < 0;
    }

    bool IsNumber() const { return FIsNumber; }
    std::string_view Text() const { return FText; }
    // The value's magnitude and sign, for decimal.
    std::uint64_t Magnitude() const { return FNegative ? 0 - FBits : FBits; }
    bool Negative() const { return FNegative; }
    // The value as its own type's bits, for hexadecimal: a negative int
    // gives eight digits, as printf would.
    std::uint64_t Bits() const { return FWidth >= 64 ? FBits : FBits & ((std::uint64_t{1} << FWidth) - 1); }

private:
    std::string_view FText;
    bool FIsNumber = false;
    bool FNegative = false;
    std::uint64_t FBits = 0;
    unsigned FWidth = 0;
};

// aFormat with its placeholders filled in order from aArgs:
// - "%s" the next argument as text (an integer in decimal);
// - "%d" the next argument in decimal;
// - "%x" (or "%X") the next argument in upper-case hexadecimal;
// - "%.Nd" and "%.Nx" (N one or two digits) the same with at least N digits;
// - "%%" one percent sign.
// A text argument given to "%d" or "%x" is written as it stands. A
// placeholder without an argument left, and any other "%", are copied
// unchanged; arguments left over are ignored. The arguments' own text is
// never searched for placeholders.
std::string FormatText(std::string_view aFormat, std::initializer_list<TFormatArg> aArgs);

}  // namespace sorvik
