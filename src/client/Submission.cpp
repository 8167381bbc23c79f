#include "client/Submission.h"

#include <string>
#include <utility>

#include "connect/ConnectHelpers.h"
#include "service/SmsParts.h"

namespace sorvik {

namespace {

// The body and the envelope are made apart: each part of a long message
// takes a body of its own under the same envelope.

struct TBinaryUserData {
    std::string Header;  // the user's elements, without the length octet
    std::string Data;
};

// A binary message's octets as they are split: with the header flag, the
// first octet is the header's length (checked as a single SMS checks it).
TBinaryUserData BinaryUserData(const TOutboxMessage& aFields)
{
    BinarySms split;
    SetSmsPayload(split, HexToStr(aFields.Body), aFields.WithUDH);
    return {GetSmsHeader(split), split.GetPayload()};
}

std::int32_t TextCoding(const TOutboxMessage& aFields)
{
    return TextDataCodingScheme(SmsTextAlphabet(aFields.Body), aFields.Immediate);
}

// The message's body alone: its kind, its payload and its coding.
std::unique_ptr<Sms> MakePayload(const TOutboxMessage& aFields)
{
    if (aFields.Binary) {
        auto binary = std::make_unique<BinarySms>();
        binary->dataCodingScheme = DcsBinary;
        SetSmsPayload(*binary, HexToStr(aFields.Body), aFields.WithUDH);
        return binary;
    }
    auto text = std::make_unique<TextSms>();
    text->SetPayload(aFields.Body);
    text->intruder = aFields.Immediate;
    text->dataCodingScheme = TextCoding(aFields);
    return text;
}

// What every message of the submission carries beside its body.
void SetEnvelope(Sms& aSms, const TOutboxMessage& aFields)
{
    aSms.toNumber = aFields.To;
    aSms.fromNumber = aFields.From;
    SetSmsPID(aSms, static_cast<std::uint8_t>(aFields.PID));
    SetSmsReportLevel(aSms, static_cast<std::uint8_t>(aFields.Report));
    SetSmsPriority(aSms, static_cast<std::uint8_t>(aFields.Priority));
    SetSmsValidityPeriod(aSms, ValidityPeriods.at(static_cast<std::size_t>(aFields.Validity)).Value);
}

}  // namespace

std::unique_ptr<Sms> MakeSubmission(const TOutboxMessage& aFields)
{
    std::unique_ptr<Sms> sms = MakePayload(aFields);
    SetEnvelope(*sms, aFields);
    return sms;
}

std::vector<std::unique_ptr<Sms>> MakeSubmissions(const TOutboxMessage& aFields, std::uint8_t aReference)
{
    std::vector<std::unique_ptr<Sms>> parts;
    if (aFields.Binary) {
        const TBinaryUserData whole = BinaryUserData(aFields);
        const std::vector<std::string> pieces = SplitSmsBinary(whole.Header, whole.Data);
        if (pieces.size() == 1) {
            parts.push_back(MakeSubmission(aFields));
            return parts;
        }
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            auto binary = std::make_unique<BinarySms>();
            binary->dataCodingScheme = DcsBinary;
            binary->SetPayload(pieces[i]);
            binary->header = StringToBytes(ConcatPartHeader(aReference, pieces.size(), i + 1, whole.Header));
            SetEnvelope(*binary, aFields);
            parts.push_back(std::move(binary));
        }
        return parts;
    }
    const std::vector<std::string> pieces = SplitSmsText(aFields.Body);
    if (pieces.size() == 1) {
        parts.push_back(MakeSubmission(aFields));
        return parts;
    }
    const std::int32_t coding = TextCoding(aFields);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        auto text = std::make_unique<TextSms>();
        text->SetPayload(pieces[i]);
        text->intruder = aFields.Immediate;
        text->dataCodingScheme = coding;
        text->header = StringToBytes(ConcatPartHeader(aReference, pieces.size(), i + 1));
        text->multiPart = true;
        SetEnvelope(*text, aFields);
        parts.push_back(std::move(text));
    }
    return parts;
}

std::size_t SubmissionParts(const TOutboxMessage& aFields)
{
    if (!aFields.Binary)
        return CountSmsText(aFields.Body).Parts;
    const TBinaryUserData whole = BinaryUserData(aFields);
    return SplitSmsBinary(whole.Header, whole.Data).size();
}

}  // namespace sorvik
