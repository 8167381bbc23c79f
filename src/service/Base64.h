// Base64 as the codec carries byte arrays: written with a line break after
// every 76 characters, read leniently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace sorvik::soap {

// The room EncodeBase64Into needs for aSize bytes, line breaks included.
constexpr std::size_t Base64Room(std::size_t aSize)
{
    std::size_t chars = (aSize + 2) / 3 * 4;
    return chars + chars / 76 * 2 + 2;
}

// Writes the Base64 text of aData, a CR LF after each 76 characters (none
// for an empty array), and returns its end.
char* EncodeBase64Into(char* aOut, std::span<const std::uint8_t> aData);

// The bytes of a Base64 text. Line breaks, blanks, padding and any other
// byte outside the alphabet are skipped rather than refused: peers break
// and indent the text as they like.
std::vector<std::uint8_t> DecodeBase64(std::string_view aText);

}  // namespace sorvik::soap
