// The GSM 7-bit default alphabet and its extension table: which characters
// a text sent as GSM text may hold, and the septet each one becomes.
#pragma once

#include <cstdint>
#include <optional>

namespace sorvik {

// The septet that introduces a character of the extension table.
inline constexpr std::uint8_t GsmEscape = 0x1B;

// A character's code in the alphabet: Septet alone, or, for a character of
// the extension table (Extension set), GsmEscape followed by Septet, which
// takes two septets of the message.
struct TGsmCode {
    std::uint8_t Septet = 0;
    bool Extension = false;
    unsigned Septets() const { return Extension ? 2u : 1u; }
};

// The code of aChar (a Unicode code point), or nothing when the alphabet
// has no such character and a text holding it must go as UCS-2.
std::optional<TGsmCode> GsmCodeOf(char32_t aChar);

}  // namespace sorvik
