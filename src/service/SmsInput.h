// What a message text, a destination number and a sender suffix may hold,
// wherever they enter (the HTTP interface, the command line, the window,
// outbox rows written by other programs): one rule, so that nothing is
// accepted at one door and refused at another, and nothing accepted can
// fail to be written as XML later.
//
// A text is well-formed UTF-8 that XML can carry (the encoder's own
// character check below), without control characters other than TAB, LF
// and CR. A number is digits with an optional leading "+", blanks (spaces)
// anywhere, at most MaxNumberDigits digits and MaxNumberLength bytes in
// all. A sender suffix is empty or digits only, MaxNumberDigits at most.
// Lengths in characters stay the callers' business.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sorvik {

inline constexpr std::size_t MaxNumberDigits = 20;
inline constexpr std::size_t MaxNumberLength = 40;  // bytes, blanks included

// The length of the well-formed character whose first byte (0x80 or
// above) is at aAt, of aLeft bytes; or 0 with aBadAt the offset of its
// first wrong byte. Well-formed UTF-8 only: no overlong forms, no
// surrogates, nothing above U+10FFFF, and not U+FFFE or U+FFFF, which XML
// cannot carry. Inline: the XML encoder calls it for every multi-byte
// character it writes.
inline std::size_t Utf8CharLength(const unsigned char* aAt, std::size_t aLeft, std::size_t& aBadAt)
{
    const unsigned lead = aAt[0];
    std::size_t n;
    unsigned low = 0x80, high = 0xBF;  // the range of the second byte
    aBadAt = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (aLeft < n)
        return 0;
    if (aAt[1] < low || aAt[1] > high) {
        aBadAt = 1;
        return 0;
    }
    for (std::size_t i = 2; i < n; ++i)
        if ((aAt[i] & 0xC0) != 0x80) {
            aBadAt = i;
            return 0;
        }
    if (lead == 0xEF && aAt[1] == 0xBF && aAt[2] >= 0xBE)
        return 0;
    return n;
}

// Each of these gives why its value breaks the rule, naming the first bad
// character and its position (1 for the first character; a byte that is
// not UTF-8 counts as one), or an empty string when it is fine. The
// reasons never quote the value beyond a printable ASCII character.
std::string SmsTextFault(std::string_view aText);
std::string SmsNumberFault(std::string_view aNumber);
std::string SmsSuffixFault(std::string_view aSuffix);

}  // namespace sorvik
