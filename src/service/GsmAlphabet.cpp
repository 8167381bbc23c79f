#include "service/GsmAlphabet.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

namespace sorvik {

namespace {

// The default alphabet, indexed by septet. The escape septet has no
// character of its own (U+001B, which no text may hold, stands for it and
// is refused below).
constexpr std::array<char16_t, 128> kDefaultAlphabet = {
    u'@',      u'\u00A3', u'$',      u'\u00A5', u'\u00E8', u'\u00E9', u'\u00F9', u'\u00EC',  // 0x00
    u'\u00F2', u'\u00C7', u'\n',     u'\u00D8', u'\u00F8', u'\r',     u'\u00C5', u'\u00E5',  // 0x08
    u'\u0394', u'_',      u'\u03A6', u'\u0393', u'\u039B', u'\u03A9', u'\u03A0', u'\u03A8',  // 0x10
    u'\u03A3', u'\u0398', u'\u039E', u'\x1B',   u'\u00C6', u'\u00E6', u'\u00DF', u'\u00C9',  // 0x18
    u' ',      u'!',      u'"',      u'#',      u'\u00A4', u'%',      u'&',      u'\'',      // 0x20
    u'(',      u')',      u'*',      u'+',      u',',      u'-',      u'.',      u'/',       // 0x28
    u'0',      u'1',      u'2',      u'3',      u'4',      u'5',      u'6',      u'7',       // 0x30
    u'8',      u'9',      u':',      u';',      u'<',      u'=',      u'>',      u'?',       // 0x38
    u'\u00A1', u'A',      u'B',      u'C',      u'D',      u'E',      u'F',      u'G',       // 0x40
    u'H',      u'I',      u'J',      u'K',      u'L',      u'M',      u'N',      u'O',       // 0x48
    u'P',      u'Q',      u'R',      u'S',      u'T',      u'U',      u'V',      u'W',       // 0x50
    u'X',      u'Y',      u'Z',      u'\u00C4', u'\u00D6', u'\u00D1', u'\u00DC', u'\u00A7',  // 0x58
    u'\u00BF', u'a',      u'b',      u'c',      u'd',      u'e',      u'f',      u'g',       // 0x60
    u'h',      u'i',      u'j',      u'k',      u'l',      u'm',      u'n',      u'o',       // 0x68
    u'p',      u'q',      u'r',      u's',      u't',      u'u',      u'v',      u'w',       // 0x70
    u'x',      u'y',      u'z',      u'\u00E4', u'\u00F6', u'\u00F1', u'\u00FC', u'\u00E0',  // 0x78
};

// The extension table: the characters that follow the escape septet.
constexpr std::array<std::pair<char16_t, std::uint8_t>, 10> kExtension = {{
    {u'\f', 0x0A},
    {u'^', 0x14},
    {u'{', 0x28},
    {u'}', 0x29},
    {u'\\', 0x2F},
    {u'[', 0x3C},
    {u'~', 0x3D},
    {u']', 0x3E},
    {u'|', 0x40},
    {u'\u20AC', 0x65},
}};

constexpr std::uint8_t kNone = 0xFF;

struct TEntry {
    char16_t Char = 0;
    TGsmCode Code;
};

// Both tables inverted: a direct table for ASCII, where nearly every text
// spends nearly all its characters, and the rest sorted by character.
struct TInverse {
    std::array<TGsmCode, 128> Ascii{};
    std::array<TEntry, 128> Others{};
    std::size_t OtherCount = 0;
};

constexpr TInverse MakeInverse()
{
    TInverse inverse;
    for (auto& code : inverse.Ascii)
        code.Septet = kNone;
    const auto add = [&inverse](char16_t aChar, TGsmCode aCode) {
        if (aChar < 0x80)
            inverse.Ascii[aChar] = aCode;
        else
            inverse.Others[inverse.OtherCount++] = {aChar, aCode};
    };
    for (std::size_t septet = 0; septet < kDefaultAlphabet.size(); ++septet)
        if (septet != GsmEscape)
            add(kDefaultAlphabet[septet], {static_cast<std::uint8_t>(septet), false});
    for (const auto& [c, septet] : kExtension)
        add(c, {septet, true});
    std::sort(inverse.Others.begin(), inverse.Others.begin() + static_cast<std::ptrdiff_t>(inverse.OtherCount),
              [](const TEntry& aLeft, const TEntry& aRight) { return aLeft.Char < aRight.Char; });
    return inverse;
}

constexpr TInverse kInverse = MakeInverse();

}  // namespace

std::optional<TGsmCode> GsmCodeOf(char32_t aChar)
{
    if (aChar < 0x80) {
        const TGsmCode code = kInverse.Ascii[aChar];
        if (code.Septet == kNone)
            return std::nullopt;
        return code;
    }
    if (aChar > 0xFFFF)
        return std::nullopt;
    const auto begin = kInverse.Others.begin();
    const auto end = begin + static_cast<std::ptrdiff_t>(kInverse.OtherCount);
    const auto c = static_cast<char16_t>(aChar);
    const auto it =
        std::lower_bound(begin, end, c, [](const TEntry& aEntry, char16_t aKey) { return aEntry.Char < aKey; });
    if (it == end || it->Char != c)
        return std::nullopt;
    return it->Code;
}

}  // namespace sorvik
