// The submission builder's parts: where a long text or long data splits,
// the header that ties each part to the others, and the coding of each
// alphabet, one SMS or many.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client/Submission.h"
#include "connect/ConnectHelpers.h"
#include "connect/TextHelpers.h"
#include "service/SmsParts.h"
#include "service/VelmoraWSPort.h"

namespace sorvik::testing {
namespace {

constexpr std::uint8_t kReference = 0x5A;

std::string Repeat(const std::string& aPiece, std::size_t aTimes)
{
    std::string text;
    for (std::size_t i = 0; i < aTimes; ++i)
        text += aPiece;
    return text;
}

TOutboxMessage Text(const std::string& aText, bool aImmediate = false)
{
    TOutboxMessage fields;
    fields.To = "4917000";
    fields.From = "77";
    fields.Body = aText;
    fields.Immediate = aImmediate;
    return fields;
}

// aHeader (hexadecimal, with its length octet; empty for none) before aData.
TOutboxMessage Binary(const std::string& aHeader, const std::string& aData)
{
    TOutboxMessage fields = Text({});
    fields.Binary = true;
    fields.WithUDH = !aHeader.empty();
    fields.Body = aHeader + StrToHex(aData);
    return fields;
}

std::string Octets(std::size_t aCount)
{
    std::string data;
    for (std::size_t i = 0; i < aCount; ++i)
        data += static_cast<char>(i * 7 + 1);
    return data;
}

TEST(Submission, LongMessagesSplitIntoPartsTiedByTheirHeader)
{
    const std::string zhe = "\u0416";        // Cyrillic: UCS-2, one unit
    const std::string smile = "\U0001F600";  // beyond the BMP: two units
    const struct {
        const char* Name;
        TOutboxMessage Fields;
        std::vector<std::size_t> Pieces;  // characters of a text part, octets of a data part
        std::int32_t Dcs;
        std::string UserHeader;  // hexadecimal: the user's elements each part carries after the element
    } cases[] = {
        {"159 septets", Text(std::string(159, 'a')), {159}, DcsGsmStored, ""},
        {"160 septets", Text(std::string(160, 'a'), true), {160}, DcsGsmImmediate, ""},
        {"161 septets", Text(std::string(161, 'a')), {153, 8}, DcsGsmStored, ""},
        {"an extension character at 153 moves whole",
         Text(std::string(152, 'a') + "\u20ac" + std::string(10, 'a')),
         {152, 11},
         DcsGsmStored,
         ""},
        {"70 units", Text(Repeat(zhe, 70)), {70}, DcsUcs2Stored, ""},
        {"70 units, immediately", Text(Repeat(zhe, 70), true), {70}, DcsUcs2Immediate, ""},
        {"71 units", Text(Repeat(zhe, 71), true), {67, 4}, DcsUcs2Immediate, ""},
        {"two parts of 67 units", Text(Repeat(zhe, 134)), {67, 67}, DcsUcs2Stored, ""},
        {"68 units past a part", Text(Repeat(zhe, 135)), {67, 67, 1}, DcsUcs2Stored, ""},
        {"a surrogate pair at 67 moves whole",
         Text(Repeat(zhe, 66) + smile + Repeat(zhe, 10)),
         {66, 11},
         DcsUcs2Stored,
         ""},
        {"35 emoji fill one SMS", Text(Repeat(smile, 35)), {35}, DcsUcs2Stored, ""},
        {"36 emoji", Text(Repeat(smile, 36)), {33, 3}, DcsUcs2Stored, ""},
        {"140 octets", Binary("", Octets(140)), {140}, DcsBinary, ""},
        {"141 octets", Binary("", Octets(141)), {134, 7}, DcsBinary, ""},
        {"a header and 133 octets", Binary("0605040B8423F0", Octets(133)), {133}, DcsBinary, "05040B8423F0"},
        {"a header and 134 octets", Binary("0605040B8423F0", Octets(134)), {128, 6}, DcsBinary, "05040B8423F0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::vector<std::unique_ptr<Sms>> parts = MakeSubmissions(c.Fields, kReference);
        ASSERT_EQ(parts.size(), c.Pieces.size());
        EXPECT_EQ(SubmissionParts(c.Fields), parts.size());
        const bool single = parts.size() == 1;
        std::string joined;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            SCOPED_TRACE(i + 1);
            const Sms& part = *parts[i];
            EXPECT_EQ(part.dataCodingScheme, c.Dcs);
            EXPECT_EQ(part.toNumber, "4917000");
            EXPECT_EQ(part.fromNumber, "77");
            const auto* text = dynamic_cast<const TextSms*>(&part);
            ASSERT_EQ(text != nullptr, !c.Fields.Binary);
            // One SMS goes as it always has: its own header alone.
            const std::string header =
                single ? c.UserHeader : StrToHex(ConcatPartHeader(kReference, parts.size(), i + 1)) + c.UserHeader;
            EXPECT_EQ(StrToHex(GetSmsHeader(part)), header);
            if (text) {
                EXPECT_EQ(text->multiPart, !single);
                EXPECT_EQ(text->intruder, c.Fields.Immediate);
                EXPECT_EQ(Utf8Length(text->text), c.Pieces[i]);
            } else {
                EXPECT_EQ(part.GetPayload().size(), c.Pieces[i]);
            }
            joined += part.GetPayload();
        }
        EXPECT_EQ(
            c.Fields.Binary ? StrToHex(joined) : joined,
            c.Fields.Binary ? c.Fields.Body.substr(c.UserHeader.empty() ? 0 : 2 + c.UserHeader.size()) : c.Fields.Body);
    }
}

TEST(Submission, AUserHeaderThatLeavesNoRoomOrHoldsAConcatenationIsRefused)
{
    // 134 octets of elements leave a part no room for data.
    EXPECT_THROW(MakeSubmissions(Binary("86" + std::string(2 * 134, 'A'), Octets(10)), kReference), ESmsPartsError);
    // The user's own concatenation element, on data that must be split.
    EXPECT_THROW(SubmissionParts(Binary("050003010201", Octets(140))), ESmsPartsError);
    // The same fits whole and goes as the user wrote it.
    EXPECT_EQ(SubmissionParts(Binary("050003010201", Octets(100))), 1u);
}

}  // namespace
}  // namespace sorvik::testing
