#include "service/SmsParts.h"

#include "connect/TextHelpers.h"
#include "service/GsmAlphabet.h"
#include "service/SmsInput.h"

namespace sorvik {

namespace {

constexpr const char* SUserHeaderTooLong =
    "The user data header (%d octets) leaves no room for data in a part of a long message";
constexpr const char* SUserHeaderHasConcat =
    "The user data header already holds a concatenation element, so the message cannot be split into parts";
constexpr const char* SBadPartNumber = "Part %d of %d cannot be numbered (1 to %d parts)";

constexpr std::uint8_t kConcat8 = 0x00;
constexpr std::uint8_t kConcat16 = 0x08;
constexpr std::size_t kConcatElementSize = 5;  // 00 03 ref n i
// The length octet and the concatenation element.
constexpr std::size_t kPartHeaderOctets = 1 + kConcatElementSize;

// One character of a text: its size in bytes and its code point. A byte
// that does not begin a well-formed character (the input rule keeps them
// out) is taken as one character outside the GSM alphabet, so that it is
// never cut and always counted.
struct TChar {
    std::size_t Size = 1;
    char32_t Code = 0;
};

TChar CharAt(std::string_view aText, std::size_t aAt)
{
    const auto* p = reinterpret_cast<const unsigned char*>(aText.data()) + aAt;
    if (p[0] < 0x80)
        return {1, p[0]};
    std::size_t badAt = 0;
    const std::size_t n = Utf8CharLength(p, aText.size() - aAt, badAt);
    if (n == 0)
        return {1, 0xFFFD};
    char32_t code = n == 2 ? (p[0] & 0x1Fu) : n == 3 ? (p[0] & 0x0Fu) : (p[0] & 0x07u);
    for (std::size_t i = 1; i < n; ++i)
        code = (code << 6) | (p[i] & 0x3Fu);
    return {n, code};
}

std::size_t UnitsOf(TSmsAlphabet aAlphabet, const TChar& aChar)
{
    if (aAlphabet == TSmsAlphabet::Ucs2)
        return aChar.Code > 0xFFFF ? 2 : 1;
    const auto code = GsmCodeOf(aChar.Code);
    return code ? code->Septets() : 1;
}

struct TTotals {
    TSmsAlphabet Alphabet = TSmsAlphabet::Gsm7;
    std::size_t Units = 0;
};

// The alphabet and the units of the whole text in one pass: the septets
// are counted while the text may still be GSM, the UTF-16 units always.
TTotals Totals(std::string_view aText)
{
    std::size_t septets = 0, utf16 = 0;
    bool gsm = true;
    for (std::size_t i = 0; i < aText.size();) {
        const TChar c = CharAt(aText, i);
        i += c.Size;
        utf16 += c.Code > 0xFFFF ? 2 : 1;
        if (gsm) {
            const auto code = GsmCodeOf(c.Code);
            if (code)
                septets += code->Septets();
            else
                gsm = false;
        }
    }
    if (gsm)
        return {TSmsAlphabet::Gsm7, septets};
    return {TSmsAlphabet::Ucs2, utf16};
}

// Walks a text that needs more than one SMS, filling parts of aPerPart
// units with whole characters; calls aCut(offset) where each part but the
// first begins and returns the units of the last part.
template <class TCut>
std::size_t Pack(std::string_view aText, TSmsAlphabet aAlphabet, std::size_t aPerPart, TCut&& aCut)
{
    std::size_t inPart = 0;
    for (std::size_t i = 0; i < aText.size();) {
        const TChar c = CharAt(aText, i);
        const std::size_t units = UnitsOf(aAlphabet, c);
        if (inPart + units > aPerPart) {
            aCut(i);
            inPart = 0;
        }
        inPart += units;
        i += c.Size;
    }
    return inPart;
}

// Whether a header holds an element with a concatenation identifier; a
// header that is not well formed is looked at as far as it is.
bool HasConcatElement(std::string_view aHeader)
{
    for (std::size_t i = 0; i + 1 < aHeader.size();) {
        const auto id = static_cast<std::uint8_t>(aHeader[i]);
        if (id == kConcat8 || id == kConcat16)
            return true;
        i += 2 + static_cast<std::uint8_t>(aHeader[i + 1]);
    }
    return false;
}

}  // namespace

std::int32_t TextDataCodingScheme(TSmsAlphabet aAlphabet, bool aImmediate)
{
    if (aAlphabet == TSmsAlphabet::Ucs2)
        return aImmediate ? DcsUcs2Immediate : DcsUcs2Stored;
    return aImmediate ? DcsGsmImmediate : DcsGsmStored;
}

std::size_t SingleSmsUnits(TSmsAlphabet aAlphabet)
{
    return aAlphabet == TSmsAlphabet::Ucs2 ? SingleSmsUcs2Units : SingleSmsSeptets;
}

std::size_t PartUnits(TSmsAlphabet aAlphabet)
{
    return aAlphabet == TSmsAlphabet::Ucs2 ? PartUcs2Units : PartSeptets;
}

TSmsAlphabet SmsTextAlphabet(std::string_view aText)
{
    for (std::size_t i = 0; i < aText.size();) {
        const TChar c = CharAt(aText, i);
        if (!GsmCodeOf(c.Code))
            return TSmsAlphabet::Ucs2;
        i += c.Size;
    }
    return TSmsAlphabet::Gsm7;
}

TSmsCount CountSmsText(std::string_view aText)
{
    const TTotals totals = Totals(aText);
    TSmsCount count;
    count.Alphabet = totals.Alphabet;
    count.Units = totals.Units;
    const std::size_t single = SingleSmsUnits(totals.Alphabet);
    if (totals.Units <= single) {
        count.Left = single - totals.Units;
        return count;
    }
    const std::size_t perPart = PartUnits(totals.Alphabet);
    const std::size_t last = Pack(aText, totals.Alphabet, perPart, [&count](std::size_t) { ++count.Parts; });
    count.Left = perPart - last;
    return count;
}

std::vector<std::string> SplitSmsText(std::string_view aText)
{
    const TTotals totals = Totals(aText);
    if (totals.Units <= SingleSmsUnits(totals.Alphabet))
        return {std::string(aText)};
    std::vector<std::string> parts;
    std::size_t begin = 0;
    Pack(aText, totals.Alphabet, PartUnits(totals.Alphabet), [&](std::size_t aAt) {
        parts.emplace_back(aText.substr(begin, aAt - begin));
        begin = aAt;
    });
    parts.emplace_back(aText.substr(begin));
    return parts;
}

std::vector<std::string> SplitSmsBinary(std::string_view aUserHeader, std::string_view aData)
{
    const std::size_t headerOctets = aUserHeader.empty() ? 0 : 1 + aUserHeader.size();
    if (headerOctets + aData.size() <= SingleSmsOctets)
        return {std::string(aData)};
    if (aUserHeader.size() >= PartOctets)
        throw ESmsPartsError(FormatText(SUserHeaderTooLong, {aUserHeader.size()}));
    if (HasConcatElement(aUserHeader))
        throw ESmsPartsError(SUserHeaderHasConcat);
    const std::size_t perPart = SingleSmsOctets - kPartHeaderOctets - aUserHeader.size();
    std::vector<std::string> parts;
    parts.reserve((aData.size() + perPart - 1) / perPart);
    for (std::size_t at = 0; at < aData.size(); at += perPart)
        parts.emplace_back(aData.substr(at, perPart));
    return parts;
}

std::string ConcatPartHeader(std::uint8_t aReference, std::size_t aCount, std::size_t aIndex,
                             std::string_view aUserHeader)
{
    if (aCount == 0 || aCount > MaxConcatParts || aIndex == 0 || aIndex > aCount)
        throw ESmsPartsError(FormatText(SBadPartNumber, {aIndex, aCount, MaxConcatParts}));
    std::string header;
    header.reserve(kConcatElementSize + aUserHeader.size());
    header += static_cast<char>(kConcat8);
    header += static_cast<char>(3);
    header += static_cast<char>(aReference);
    header += static_cast<char>(aCount);
    header += static_cast<char>(aIndex);
    header += aUserHeader;
    return header;
}

std::optional<TConcatInfo> FindConcatElement(std::string_view aHeader)
{
    const auto* p = reinterpret_cast<const unsigned char*>(aHeader.data());
    std::optional<TConcatInfo> found;
    for (std::size_t i = 0; i < aHeader.size();) {
        if (aHeader.size() - i < 2)
            return std::nullopt;
        const std::uint8_t id = p[i];
        const std::size_t length = p[i + 1];
        const unsigned char* value = p + i + 2;
        if (aHeader.size() - i - 2 < length)
            return std::nullopt;
        i += 2 + length;
        if (id != kConcat8 && id != kConcat16)
            continue;
        TConcatInfo info;
        info.Wide = id == kConcat16;
        if (length != (info.Wide ? 4u : 3u))
            return std::nullopt;
        info.Reference = info.Wide ? static_cast<std::uint16_t>(value[0] << 8 | value[1]) : value[0];
        info.Count = value[length - 2];
        info.Index = value[length - 1];
        if (info.Count == 0 || info.Index == 0 || info.Index > info.Count)
            return std::nullopt;
        found = info;
    }
    return found;
}

}  // namespace sorvik
