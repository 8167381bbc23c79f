// Long messages below the client: which alphabet a text needs, how many
// SMS it takes, where it splits, the concatenation element that ties the
// parts together, and the data coding scheme of each kind. Pure functions
// over text and bytes; the client decides what to send, the store keeps
// the reference numbers.
//
// Texts are UTF-8 as the input rule (SmsInput.h) admits them. Headers are
// user data headers as an SMS stores them: the information elements
// without the leading length octet, empty for a message without one.
// Byte strings hold one octet per char, as GetSmsHeader gives them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connect/Exceptions.h"

namespace sorvik {

// A long message that cannot be split as asked.
class ESmsPartsError : public Exception {
public:
    using Exception::Exception;
};

// ---------------------------------------------------------------- coding

// The data coding scheme octets the system sends: general data coding
// with a message class, class 0 when the message is displayed immediately
// and class 2 (kept on the SIM) otherwise; binary goes as 8-bit data,
// class 1.
inline constexpr std::int32_t DcsGsmImmediate = 0xF0;   // 240: GSM 7-bit, class 0
inline constexpr std::int32_t DcsGsmStored = 0xF2;      // 242: GSM 7-bit, class 2
inline constexpr std::int32_t DcsUcs2Immediate = 0x18;  // 24: UCS-2, class 0
inline constexpr std::int32_t DcsUcs2Stored = 0x1A;     // 26: UCS-2, class 2
inline constexpr std::int32_t DcsBinary = 0xF5;         // 245: 8-bit data, class 1

enum class TSmsAlphabet : std::uint8_t { Gsm7, Ucs2 };

// The data coding scheme of a text in aAlphabet.
std::int32_t TextDataCodingScheme(TSmsAlphabet aAlphabet, bool aImmediate);

// ---------------------------------------------------------------- sizes

// Units are septets for GSM text, UTF-16 code units for UCS-2 and octets
// for binary data. A part of a concatenated message gives 6 octets to its
// header (length octet and the element 00 03 ref n i).
inline constexpr std::size_t SingleSmsSeptets = 160;
inline constexpr std::size_t PartSeptets = 153;
inline constexpr std::size_t SingleSmsUcs2Units = 70;
inline constexpr std::size_t PartUcs2Units = 67;
inline constexpr std::size_t SingleSmsOctets = 140;
inline constexpr std::size_t PartOctets = 134;  // with no header elements of the user's
// The most parts the 8-bit reference element can number.
inline constexpr std::size_t MaxConcatParts = 255;

// The units one SMS holds, and one part of a concatenated message.
std::size_t SingleSmsUnits(TSmsAlphabet aAlphabet);
std::size_t PartUnits(TSmsAlphabet aAlphabet);

// ---------------------------------------------------------------- text

// The alphabet aText needs: GSM when every character is in the default
// alphabet or its extension table, else UCS-2.
TSmsAlphabet SmsTextAlphabet(std::string_view aText);

struct TSmsCount {
    TSmsAlphabet Alphabet = TSmsAlphabet::Gsm7;
    std::size_t Units = 0;  // the whole text: an extension character counts 2, a character beyond the BMP too
    std::size_t Parts = 1;  // an empty text is one (empty) SMS
    std::size_t Left = 0;   // the units still free in the last part
};

// How aText counts and how many SMS it takes. Parts may exceed the units
// divided by the part size: a part never ends inside an extension
// character's escape pair or a surrogate pair, so such a character at a
// boundary moves whole to the next part and leaves its last unit empty.
TSmsCount CountSmsText(std::string_view aText);

// aText cut where CountSmsText counts its parts (CountSmsText(aText).Parts
// pieces, each whole UTF-8 characters; joined they give aText back). One
// piece, aText itself, when it fits in one SMS.
std::vector<std::string> SplitSmsText(std::string_view aText);

// ---------------------------------------------------------------- binary

// The data of a binary message cut into the pieces its parts carry, with
// aUserHeader the header elements the user gave (empty for none). One
// piece, aData itself, when the header's length octet, the header and the
// data fit in 140 octets: that message goes as it always has. Otherwise
// each part's header is the concatenation element followed by the user's
// elements (ConcatPartHeader) and each piece is 134 octets less the user's
// header, the last one the rest. Raises ESmsPartsError, sending nothing,
// when the user's header leaves no octet of data a part (134 octets or
// more) or already holds a concatenation element, which a second one
// would contradict.
std::vector<std::string> SplitSmsBinary(std::string_view aUserHeader, std::string_view aData);

// ---------------------------------------------------------------- headers

// The header of part aIndex (1 to aCount) of aCount (1 to 255) of the
// message with the 8-bit reference aReference: the element 00 03 ref n i,
// then aUserHeader. Raises ESmsPartsError for a count or index out of range.
std::string ConcatPartHeader(std::uint8_t aReference, std::size_t aCount, std::size_t aIndex,
                             std::string_view aUserHeader = {});

struct TConcatInfo {
    std::uint16_t Reference = 0;
    std::uint8_t Count = 0;
    std::uint8_t Index = 0;
    bool Wide = false;  // a 16-bit reference (element 08): a different message from an 8-bit one of the same number
};

// The concatenation element of a received header (8-bit, 00 03 ref n i,
// or 16-bit, 08 04 refHi refLo n i), wherever it stands among the other
// elements; the last one when there are several. Nothing when there is
// none, and when the header is not well formed (an element running past
// the end, a concatenation element of the wrong length, a count of 0 or
// an index of 0 or above the count): such a message is not a part and is
// handed on as it came.
std::optional<TConcatInfo> FindConcatElement(std::string_view aHeader);

}  // namespace sorvik
