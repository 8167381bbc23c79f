// Long messages below the client: the alphabet and count of a text, where
// texts and binary data split, the concatenation element and its reader.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "service/GsmAlphabet.h"
#include "service/SmsParts.h"

using namespace sorvik;

namespace {

using A = TSmsAlphabet;

// The count is in pieces, not bytes: Repeat(kZhe, 70) gives 140 bytes but 70 UCS-2 units. A count
// of 0 gives the empty string.
std::string Repeat(std::string_view aPiece, std::size_t aCount)
{
    std::string text;
    for (std::size_t i = 0; i < aCount; ++i)
        text += aPiece;
    return text;
}

// Octets come as ints so that values above 0x7F need no cast at the call. They are appended one by
// one, so a zero octet is kept, where a string built from a literal would end at it.
std::string Bytes(std::initializer_list<int> aOctets)
{
    std::string bytes;
    for (int octet : aOctets)
        bytes += static_cast<char>(octet);
    return bytes;
}

std::string Hex(std::string_view aBytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    // The loop variable must be unsigned: with a signed char an octet from 0x80 up would shift to
    // a negative index into digits.
    for (unsigned char c : aBytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
        // The blank follows the last octet too, so the strings compared with this result end in
        // one.
        hex += ' ';
    }
    return hex;
}

// UTF-16 code units of UTF-8 text, counted from the lead bytes alone.
std::size_t Utf16Units(std::string_view aText)
{
    std::size_t units = 0;
    // Continuation bytes (10xxxxxx) are skipped, so each character counts once, at its lead byte.
    // A lead from 0xF0 up starts a four-byte character, which takes a surrogate pair: kNi + kGrin
    // is seven bytes and 1 + 2 = 3 units.
    for (unsigned char c : aText)
        if ((c & 0xC0) != 0x80)
            units += c >= 0xF0 ? 2 : 1;
    return units;
}

// The units of a piece of a message in that message's alphabet (a piece
// of a UCS-2 text may itself be GSM).
std::size_t UnitsIn(A aAlphabet, std::string_view aPiece)
{
    // The alphabet has to come from the whole message. A piece holding only euro signs, cut from a
    // UCS-2 text, would be taken for GSM by CountSmsText and count two for each sign instead of
    // one.
    return aAlphabet == A::Ucs2 ? Utf16Units(aPiece) : CountSmsText(aPiece).Units;
}

// The text must not be empty and must start at a lead byte. The size is read from that byte alone;
// nothing checks that the continuation bytes follow.
std::size_t FirstCharSize(std::string_view aText)
{
    // Without the cast, a lead byte above 0x7F could be negative where char is signed, pass the
    // test against 0x80 and be taken for a one-byte character.
    const auto lead = static_cast<unsigned char>(aText[0]);
    return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

// What every split must be: the text back when joined, the count's number
// of pieces, no piece over a part, and no piece ended early: the next
// character would not have fitted.
void ExpectSoundSplit(std::string_view aText, const std::string& aName)
{
    const TSmsCount count = CountSmsText(aText);
    const auto parts = SplitSmsText(aText);
    // A failed ASSERT leaves only this helper, so the calling test goes on to its next text. It
    // also comes before the loop below, which takes the last piece for the one that count.Left
    // describes.
    ASSERT_EQ(parts.size(), count.Parts) << aName;
    std::string joined;
    for (const auto& part : parts)
        joined += part;
    EXPECT_EQ(joined, aText) << aName;
    // A text in one piece may use the whole SMS, 160 septets or 70 UCS-2 units, which is more than
    // a part of a long message holds, so the limits below do not apply to it.
    if (parts.size() == 1)
        return;
    const std::size_t perPart = PartUnits(count.Alphabet);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::size_t units = UnitsIn(count.Alphabet, parts[i]);
        EXPECT_LE(units, perPart) << aName << ", part " << i + 1;
        if (i + 1 < parts.size()) {
            // Pieces after the first must not be empty, since FirstCharSize reads the first byte.
            // The view points into parts, which outlives it.
            const std::string_view next = std::string_view(parts[i + 1]).substr(0, FirstCharSize(parts[i + 1]));
            // With 152 letters and then a euro sign, 152 + 2 = 154 is over 153, so ending there is
            // right. With another letter next, 152 + 1 = 153 would still have fitted and the check
            // fails.
            EXPECT_GT(units + UnitsIn(count.Alphabet, next), perPart) << aName << ", part " << i + 1 << " ends early";
        } else {
            // Left is the room in the last part only. Septets lost at the end of earlier parts do
            // not come into it: 161 letters split into 153 and 8, which leaves 153 - 8 = 145.
            EXPECT_EQ(count.Left, perPart - units) << aName;
        }
    }
}

// The four differ in bytes and in units. The euro sign is three bytes, two septets in GSM but one
// unit in UCS-2; kZhe and kNi are one unit in two and three bytes; kGrin is two units in four
// bytes.
const std::string kEuro = "\xE2\x82\xAC";
const std::string kZhe = "\xD0\x96";           // Cyrillic capital Zhe
const std::string kNi = "\xE4\xBD\xA0";        // a Chinese character
const std::string kGrin = "\xF0\x9F\x98\x80";  // an emoji beyond the BMP: a surrogate pair

TEST(SmsParts, TextsCountAndSplitAsTheStandardCounts)
{
    const struct {
        const char* Name;
        std::string Text;
        A Alphabet;
        // Units is the sum over the text, without the units that parts leave unused. With 152
        // letters, a euro sign and 10 letters it is 164, yet Left is 141 and not 306 - 164 = 142,
        // because septet 153 of part 1 stays empty.
        std::size_t Units, Parts, Left;
        // Bytes, not units, so that the exact place of the cut is fixed. For 36 emoji, 33 of them
        // make 66 units and one more would make 68, over 67, so the first part is 33 * 4 = 132
        // bytes.
        std::size_t FirstPartBytes;  // 0: not looked at
    } cases[] = {
        {"empty", "", A::Gsm7, 0, 1, 160, 0},
        {"159 septets", Repeat("a", 159), A::Gsm7, 159, 1, 1, 0},
        {"160 septets", Repeat("a", 160), A::Gsm7, 160, 1, 0, 0},
        {"161 septets", Repeat("a", 161), A::Gsm7, 161, 2, 145, 153},
        {"two full parts", Repeat("a", 306), A::Gsm7, 306, 2, 0, 153},
        {"one septet more", Repeat("a", 307), A::Gsm7, 307, 3, 152, 153},
        {"GSM letters beyond ASCII",
         "Gr\xC3\xBC\xC3\x9F"
         "e \xC3\xA0 \xCE\x94\xCE\xA6 \xC2\xA3\xC2\xA5\xC2\xA7\xC2\xBF\xC2\xA1",
         A::Gsm7, 16, 1, 144, 0},
        {"line breaks are GSM", "a\r\nb\n", A::Gsm7, 5, 1, 155, 0},
        {"extension characters count two", "^{}\\[~]|" + kEuro, A::Gsm7, 18, 1, 142, 0},
        {"form feed counts two", "\f", A::Gsm7, 2, 1, 158, 0},
        {"an extension character ending the SMS", Repeat("a", 158) + kEuro, A::Gsm7, 160, 1, 0, 0},
        {"an extension character one septet over", Repeat("a", 159) + kEuro, A::Gsm7, 161, 2, 145, 153},
        {"an extension character at septet 153 moves on", Repeat("a", 152) + kEuro + Repeat("b", 10), A::Gsm7, 164, 2,
         141, 152},
        {"an extension character ending part 1", Repeat("a", 151) + kEuro + Repeat("b", 10), A::Gsm7, 163, 2, 143,
         151 + 3},
        {"a tab is not GSM", "a\tb", A::Ucs2, 3, 1, 67, 0},
        {"a back quote is not GSM", "a`b", A::Ucs2, 3, 1, 67, 0},
        {"Greek small letters are not GSM", "\xCE\xB1\xCE\xB2", A::Ucs2, 2, 1, 68, 0},
        {"mixed Cyrillic and Chinese",
         "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD0\xBC\xD0\xB8\xD1\x80 " +
             std::string("\xE4\xBD\xA0\xE5\xA5\xBD"),
         A::Ucs2, 13, 1, 57, 0},
        {"70 units", Repeat(kZhe, 70), A::Ucs2, 70, 1, 0, 0},
        {"71 units", Repeat(kZhe, 71), A::Ucs2, 71, 2, 63, 67 * 2},
        {"two full UCS-2 parts", Repeat(kZhe, 134), A::Ucs2, 134, 2, 0, 67 * 2},
        {"the 68th unit of a part", Repeat(kZhe, 135), A::Ucs2, 135, 3, 66, 67 * 2},
        {"only the last character is not GSM", Repeat("a", 100) + kNi, A::Ucs2, 101, 2, 33, 67},
        {"extension characters in UCS-2 count one", Repeat(kEuro, 69) + kNi, A::Ucs2, 70, 1, 0, 0},
        {"35 emoji fill one SMS", Repeat(kGrin, 35), A::Ucs2, 70, 1, 0, 0},
        {"all emoji", Repeat(kGrin, 36), A::Ucs2, 72, 2, 61, 33 * 4},
        {"a surrogate pair at unit 67 moves on", Repeat(kZhe, 66) + kGrin + Repeat(kZhe, 5), A::Ucs2, 73, 2, 60,
         66 * 2},
        {"a surrogate pair ending part 1", Repeat(kZhe, 65) + kGrin + Repeat(kZhe, 5), A::Ucs2, 72, 2, 62, 65 * 2 + 4},
    };
    for (const auto& c : cases) {
        const TSmsCount count = CountSmsText(c.Text);
        EXPECT_EQ(count.Alphabet, c.Alphabet) << c.Name;
        // The alphabet is asked for in two ways, alone and as part of the count, and both must
        // give the same answer.
        EXPECT_EQ(SmsTextAlphabet(c.Text), c.Alphabet) << c.Name;
        EXPECT_EQ(count.Units, c.Units) << c.Name;
        EXPECT_EQ(count.Parts, c.Parts) << c.Name;
        EXPECT_EQ(count.Left, c.Left) << c.Name;
        ExpectSoundSplit(c.Text, c.Name);
        if (c.FirstPartBytes != 0) {
            EXPECT_EQ(SplitSmsText(c.Text).front().size(), c.FirstPartBytes) << c.Name;
        } else {
            // Cases with 0 are those that stay in one SMS, and the split must hand the text back
            // whole. For the empty text that means one empty piece, not an empty list.
            EXPECT_EQ(SplitSmsText(c.Text), std::vector<std::string>{c.Text}) << c.Name;
        }
    }
}

TEST(SmsParts, RandomTextsSplitSoundlyInEveryAlphabet)
{
    // Weighted towards the characters that end parts badly: escape pairs
    // and surrogate pairs, among one-unit ones of every UTF-8 length.
    const std::vector<std::string> pool = {"a", " ", "\n", "\xC3\xBC", "{", kEuro, "\\", kZhe, kNi, kGrin, kGrin};
    // The seed is fixed, so a failing round number leads back to the same text when the test is
    // run again with the same library.
    std::mt19937 random(35);
    // The length is in characters, not units. It runs from the empty text to texts of many parts:
    // 700 emoji alone would be 1400 units.
    std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1), length(0, 700);
    std::bernoulli_distribution gsmOnly(0.5);
    for (int round = 0; round < 400; ++round) {
        const bool gsm = gsmOnly(random);
        std::string text;
        for (std::size_t n = length(random); n > 0; --n) {
            // The first six entries of the pool must all be GSM characters, as GSM rounds draw
            // only from them. Of the 11 picks, 0 to 4 and 6 to 10 fall on the first five entries
            // twice and only 5 falls on the euro sign, so it comes up half as often as each of the
            // others.
            const std::string& piece = pool[gsm ? pick(random) % 6 : pick(random)];
            text += piece;
        }
        ExpectSoundSplit(text, "round " + std::to_string(round));
        // Nothing is claimed for the other rounds: a draw from the whole pool can still be empty
        // or hold GSM characters only.
        if (gsm) {
            EXPECT_EQ(CountSmsText(text).Alphabet, A::Gsm7) << "round " << round;
        }
    }
}

TEST(SmsParts, GsmAlphabetPlacesTheCharactersThatAreEasyToMisplace)
{
    const struct {
        char32_t Char;
        // The septet alone does not identify a character: U+00A1 and '|' both have 0x40 and differ
        // only in the extension flag. An empty optional means that the alphabet has no code for
        // the character.
        std::optional<TGsmCode> Code;
    } cases[] = {
        {U'@', TGsmCode{0x00, false}},
        {U'$', TGsmCode{0x02, false}},
        {U'\u00A4', TGsmCode{0x24, false}},
        {U'\u00A1', TGsmCode{0x40, false}},
        {U'\u00BF', TGsmCode{0x60, false}},
        {U'\u00E0', TGsmCode{0x7F, false}},
        {U'_', TGsmCode{0x11, false}},
        {U'\u039E', TGsmCode{0x1A, false}},
        {U'\u00C9', TGsmCode{0x1F, false}},
        {U'\u20AC', TGsmCode{0x65, true}},
        {U'|', TGsmCode{0x40, true}},
        {U'\f', TGsmCode{0x0A, true}},
        {U'^', TGsmCode{0x14, true}},
        {U'`', std::nullopt},
        {U'\x1B', std::nullopt},
        {U'\t', std::nullopt},
        {U'\u03B1', std::nullopt},
        {U'\U0001F600', std::nullopt},
        {U'\U000100A4', std::nullopt},  // beyond the BMP, whose low 16 bits are those of U+00A4
    };
    for (const auto& c : cases) {
        const auto code = GsmCodeOf(c.Char);
        // This has to be an ASSERT: once both sides agree on having a code, testing code alone is
        // enough to read through c.Code as well.
        ASSERT_EQ(code.has_value(), c.Code.has_value()) << std::hex << static_cast<unsigned>(c.Char);
        if (code) {
            EXPECT_EQ(code->Septet, c.Code->Septet) << std::hex << static_cast<unsigned>(c.Char);
            EXPECT_EQ(code->Extension, c.Code->Extension) << std::hex << static_cast<unsigned>(c.Char);
        }
    }
}

TEST(SmsParts, CodingSchemeFollowsTheAlphabet)
{
    // The flag lowers the value by two in either alphabet, 242 to 240 and 26 to 24. Binary data
    // has one fixed value and takes no flag.
    EXPECT_EQ(TextDataCodingScheme(A::Gsm7, true), 240);
    EXPECT_EQ(TextDataCodingScheme(A::Gsm7, false), 242);
    EXPECT_EQ(TextDataCodingScheme(A::Ucs2, true), 24);
    EXPECT_EQ(TextDataCodingScheme(A::Ucs2, false), 26);
    EXPECT_EQ(DcsBinary, 245);
}

TEST(SmsParts, BinaryDataSplitsWithRoomForTheHeaders)
{
    const std::string port = Bytes({0x05, 0x04, 0x0B, 0x84, 0x23, 0xF0});      // 16-bit port addressing
    // The largest header that can still be split: of 140 octets, one goes to the length, five to
    // the concatenation element and 133 to this header, which leaves one octet of data a part.
    const std::string nearlyAll = Bytes({0x70, 131}) + std::string(131, 'h');  // 133 octets
    const struct {
        const char* Name;
        std::string Header;
        std::size_t DataSize;
        // Without a header one SMS takes 140 octets, and a part takes 140 - 1 - 5 = 134. With the
        // six octets of port one SMS takes 140 - 1 - 6 = 133, and a part 140 - 1 - 5 - 6 = 128, so
        // 134 octets split into 128 and 6.
        std::vector<std::size_t> Pieces;
    } cases[] = {
        {"empty", "", 0, {0}},
        {"140 octets", "", 140, {140}},
        {"141 octets", "", 141, {134, 7}},
        {"three parts", "", 134 * 2 + 1, {134, 134, 1}},
        {"140 octets with a header", port, 133, {133}},
        {"141 octets with a header", port, 134, {128, 6}},
        {"a header leaving one octet a part", nearlyAll, 10, std::vector<std::size_t>(10, 1)},
        {"a header of the user's own concatenation that fits", Bytes({0x00, 0x03, 0x01, 0x02, 0x01}), 134, {134}},
    };
    for (const auto& c : cases) {
        std::string data;
        // The step of 7 shares no factor with 256, so the pattern repeats only after 256 octets,
        // and pieces that are swapped, lost or shifted show up when the joined data is compared.
        for (std::size_t i = 0; i < c.DataSize; ++i)
            data += static_cast<char>(i * 7);
        const auto pieces = SplitSmsBinary(c.Header, data);
        std::vector<std::size_t> sizes;
        std::string joined;
        for (const auto& piece : pieces) {
            sizes.push_back(piece.size());
            joined += piece;
        }
        EXPECT_EQ(sizes, c.Pieces) << c.Name;
        EXPECT_EQ(joined, data) << c.Name;
        // Data that fits one SMS gets no concatenation element, so there is no part header to add
        // up.
        if (pieces.size() < 2)
            continue;
        // Each part's user data: the length octet, the header and the piece.
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            const std::string header = ConcatPartHeader(9, pieces.size(), i + 1, c.Header);
            // The concatenation element takes the first five octets, and the caller's own elements
            // must follow it unchanged.
            EXPECT_EQ(header.substr(5), c.Header) << c.Name;
            const std::size_t octets = 1 + header.size() + pieces[i].size();
            if (i + 1 < pieces.size()) {
                // Every part but the last must be filled exactly. With port that is 1 + 11 + 128 =
                // 140.
                EXPECT_EQ(octets, 140u) << c.Name << ", part " << i + 1;
            } else {
                EXPECT_LE(octets, 140u) << c.Name << ", last part";
            }
        }
    }

    const std::string tooBig = Bytes({0x70, 132}) + std::string(132, 'h');  // 134 octets
    // Here 1 + 5 + 134 already makes 140, so a part could carry no data at all, and the 10 octets
    // do not fit a single SMS either.
    EXPECT_THROW(SplitSmsBinary(tooBig, std::string(10, 'd')), ESmsPartsError);
    // Room is not the reason here, as a header of 12 octets would leave 122 a part. It already
    // holds a concatenation element, which is accepted only while the data fits one SMS, as in the
    // last case above.
    EXPECT_THROW(SplitSmsBinary(port + Bytes({0x08, 0x04, 0, 1, 2, 1}), std::string(200, 'd')), ESmsPartsError);
    // EXPECT_THROW drops the exception, so the call is repeated to read its message. That it
    // throws is already checked above, so the try block needs no failure of its own.
    try {
        SplitSmsBinary(tooBig, std::string(10, 'd'));
    } catch (const ESmsPartsError& e) {
        EXPECT_EQ(e.Message(), "The user data header (134 octets) leaves no room for data in a part of a long message");
    }
}

TEST(SmsParts, ConcatenationElementsAreWrittenAndFound)
{
    // The arguments are the reference, the count and the index, and they are written in that order
    // after the identifier 00 and the length 03.
    EXPECT_EQ(Hex(ConcatPartHeader(0x2A, 3, 2)), "00 03 2A 03 02 ");
    EXPECT_EQ(Hex(ConcatPartHeader(0xFF, 255, 255, Bytes({0x05, 0x04, 0x0B, 0x84, 0x23, 0xF0}))),
              "00 03 FF FF FF 05 04 0B 84 23 F0 ");
    // In turn: a count of 0, an index of 0, an index above the count, and a count that does not
    // fit in one octet.
    const std::pair<std::size_t, std::size_t> badNumbers[] = {{0, 0}, {2, 0}, {2, 3}, {256, 1}};
    for (const auto& [count, index] : badNumbers)
        EXPECT_THROW(ConcatPartHeader(1, count, index), ESmsPartsError) << count << ", " << index;

    const struct {
        const char* Name;
        std::string Header;
        // An element counts only if the header around it is sound to the end: a stray octet after
        // a good element makes the result empty. Elements are stepped over by their lengths, so a
        // 00 03 within another element's data is not a match, and of two valid elements the last
        // one wins. A 16-bit reference has its high octet first, 12 34 giving 0x1234.
        std::optional<TConcatInfo> Found;
    } cases[] = {
        {"8-bit", Bytes({0x00, 0x03, 0x2A, 0x03, 0x02}), TConcatInfo{0x2A, 3, 2, false}},
        {"16-bit", Bytes({0x08, 0x04, 0x12, 0x34, 0x05, 0x01}), TConcatInfo{0x1234, 5, 1, true}},
        {"high octets", Bytes({0x08, 0x04, 0xFF, 0xFE, 0xFF, 0xFF}), TConcatInfo{0xFFFE, 255, 255, true}},
        {"after another element", Bytes({0x05, 0x04, 0x0B, 0x84, 0x23, 0xF0, 0x00, 0x03, 0x2A, 0x03, 0x03}),
         TConcatInfo{0x2A, 3, 3, false}},
        {"before another element", Bytes({0x00, 0x03, 0x2A, 0x03, 0x01, 0x05, 0x04, 0x0B, 0x84, 0x23, 0xF0}),
         TConcatInfo{0x2A, 3, 1, false}},
        {"the last of two", Bytes({0x00, 0x03, 0x01, 0x02, 0x01, 0x08, 0x04, 0x00, 0x09, 0x03, 0x03}),
         TConcatInfo{9, 3, 3, true}},
        {"written here", ConcatPartHeader(200, 4, 4, Bytes({0x05, 0x04, 0x0B, 0x84, 0x23, 0xF0})),
         TConcatInfo{200, 4, 4, false}},
        {"no header", "", std::nullopt},
        {"other elements only", Bytes({0x05, 0x04, 0x0B, 0x84, 0x23, 0xF0, 0x0A, 0x00}), std::nullopt},
        {"a concatenation identifier inside another element", Bytes({0x70, 0x05, 0x00, 0x03, 0x2A, 0x03, 0x01}),
         std::nullopt},
        {"truncated element", Bytes({0x00, 0x03, 0x2A, 0x03}), std::nullopt},
        {"identifier alone", Bytes({0x00}), std::nullopt},
        {"a lone octet after it", Bytes({0x00, 0x03, 0x2A, 0x03, 0x02, 0x05}), std::nullopt},
        {"an element before it running past the end",
         Bytes({0x05, 0x0A, 0x0B, 0x84, 0x23, 0xF0, 0x00, 0x03, 0x2A, 0x03, 0x02}), std::nullopt},
        {"a length of 255 in a short header", Bytes({0x00, 0x03, 0x2A, 0x03, 0x02, 0x70, 0xFF, 0x01}), std::nullopt},
        {"8-bit element too long", Bytes({0x00, 0x04, 0x2A, 0x03, 0x02, 0x01}), std::nullopt},
        {"16-bit element too short", Bytes({0x08, 0x03, 0x2A, 0x03, 0x02}), std::nullopt},
        {"count 0", Bytes({0x00, 0x03, 0x2A, 0x00, 0x00}), std::nullopt},
        {"index 0", Bytes({0x00, 0x03, 0x2A, 0x03, 0x00}), std::nullopt},
        {"index above the count", Bytes({0x08, 0x04, 0x00, 0x2A, 0x03, 0x04}), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto found = FindConcatElement(c.Header);
        // An ASSERT, so that the comparisons below never read an empty c.Found.
        ASSERT_EQ(found.has_value(), c.Found.has_value()) << c.Name;
        if (!found)
            continue;
        EXPECT_EQ(found->Reference, c.Found->Reference) << c.Name;
        EXPECT_EQ(found->Count, c.Found->Count) << c.Name;
        EXPECT_EQ(found->Index, c.Found->Index) << c.Name;
        EXPECT_EQ(found->Wide, c.Found->Wide) << c.Name;
    }
    // Every prefix of a good header is read without reading past its end.
    const std::string good = Bytes({0x05, 0x04, 0x0B, 0x84, 0x23, 0xF0, 0x08, 0x04, 0x01, 0x02, 0x03, 0x01});
    // The full header is left out, because it does hold a complete element. Of the shorter ones,
    // six octets end cleanly after the port element, none at all is an empty header, and the rest
    // cut an element short; none may yield a result.
    for (std::size_t size = 0; size < good.size(); ++size) {
        const std::string prefix = good.substr(0, size);  // its own allocation, so a sanitizer sees an overread
        EXPECT_FALSE(FindConcatElement(prefix).has_value()) << size;
    }
}

}  // namespace
