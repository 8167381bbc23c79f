#include "client/Submission.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "connect/ConnectHelpers.h"
#include "service/SmsParts.h"

namespace sorvik {

namespace {

// The body and the envelope are made apart: each part of a long message
// takes a body of its own under the same envelope.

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
    // Every text goes in the GSM 7-bit coding, displayed at once (class 0)
    // or kept (class 2).
    text->dataCodingScheme = aFields.Immediate ? DcsGsmImmediate : DcsGsmStored;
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

}  // namespace sorvik
