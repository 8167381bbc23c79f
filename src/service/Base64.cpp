/*
 * Turns bytes into Base64 text broken into CR LF lines, and such text back into bytes. The encoder
 * writes straight into the caller's buffer, which must offer Base64Room bytes for the same size,
 * and adds no terminating zero. The decoder gathers six bits per character and puts out a byte as
 * soon as eight are there.
 */
#include "service/Base64.h"

namespace sorvik::soap {

char* EncodeBase64Into(char* aOut, std::span<const std::uint8_t> aData)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::size_t n = aData.size();
    char* out = aOut;
    std::size_t column = 0;
    // The break follows the 76th character even when it is the last one: 57 bytes give 76
    // characters plus CR LF.
    auto put = [&](char c) {
        *out++ = c;
        if (++column == 76) {
            *out++ = '\r';
            *out++ = '\n';
            column = 0;
        }
    };
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        // Three bytes make one 24-bit number, cut into four groups of six: 4D 61 6E gives 19, 22,
        // 5, 46, which is "TWFu".
        unsigned v = unsigned(aData[i]) << 16 | unsigned(aData[i + 1]) << 8 | aData[i + 2];
        put(alphabet[v >> 18 & 63]);
        put(alphabet[v >> 12 & 63]);
        put(alphabet[v >> 6 & 63]);
        put(alphabet[v & 63]);
    }
    // A single byte left over, such as 4D, fills 12 bits with zeros at the end and gives "TQ==".
    if (i + 1 == n) {
        unsigned v = unsigned(aData[i]) << 16;
        put(alphabet[v >> 18 & 63]);
        put(alphabet[v >> 12 & 63]);
        put('=');
        put('=');
    } else if (i + 2 == n) {
        unsigned v = unsigned(aData[i]) << 16 | unsigned(aData[i + 1]) << 8;
        put(alphabet[v >> 18 & 63]);
        put(alphabet[v >> 12 & 63]);
        put(alphabet[v >> 6 & 63]);
        put('=');
    }
    return out;
}

std::vector<std::uint8_t> DecodeBase64(std::string_view aText)
{
    std::vector<std::uint8_t> out;
    out.reserve(aText.size() / 4 * 3);
    unsigned acc = 0;
    int bits = 0;
    for (char ch : aText) {
        int v;
        if (ch >= 'A' && ch <= 'Z')
            v = ch - 'A';
        else if (ch >= 'a' && ch <= 'z')
            v = ch - 'a' + 26;
        else if (ch >= '0' && ch <= '9')
            v = ch - '0' + 52;
        else if (ch == '+')
            v = 62;
        else if (ch == '/')
            v = 63;
        else
            continue;  // line breaks, blanks, "=" and anything else
        // At most six bits are left over from before, so the mask drops only bits already put out.
        acc = (acc << 6 | unsigned(v)) & 0xFFFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits & 0xFF));
        }
    }
    return out;
}

}  // namespace sorvik::soap
