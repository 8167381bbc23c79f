// libFuzzer target: an outbox row as any program's SQL could write it,
// through the outbox's check and, when the check passes it, the request
// the sender makes of it and its encoding, which the gateway's side then
// reads back. The input is a flag byte (bit 0 binary, bit 1 a user data
// header, bit 2 immediate), validity, priority, report and pid as two
// bytes each (signed, low byte first), then the number, the sender suffix
// and the body, the first two each ended by a byte FF (which UTF-8 never
// holds). Findings besides a crash: a row the check passes that cannot be
// encoded, and one whose number or text arrives other than it was written.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "OutboxRowCheck.h"
#include "service/SoapCodec.h"
#include "service/VelmoraWSPort.h"

namespace sorvik::fuzz {
namespace {

int TakeI16(std::string_view& aRest)
{
    const std::uint16_t low = TakeByte(aRest);
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (TakeByte(aRest) << 8)));
}

void CheckReadBack(const TOutboxMessage& aRow, const std::string& aXml)
{
    TSoapRequest call;
    try {
        call = ReadDocumentRequest(aXml, PPGwInfo());
    } catch (const std::exception& E) {
        Finding(std::string("the request of an outbox row cannot be read back: ") + E.what());
    }
    std::unique_ptr<MessageContainer> container;
    if (call.Arguments.size() == 1)
        container = TakeObject<MessageContainer>(call.Arguments[0]);
    if (!container)
        Finding("the request of an outbox row carries no message");
    const Sms* sms = aRow.Binary ? static_cast<const Sms*>(container->binarySms.get())
                                 : static_cast<const Sms*>(container->textSms.get());
    if (!sms)
        Finding("the request of an outbox row carries another kind of message");
    if (sms->toNumber != aRow.To)
        Finding("the number of an outbox row arrives as \"" + sms->toNumber + "\"");
    if (sms->fromNumber != aRow.From)
        Finding("the sender suffix of an outbox row arrives as \"" + sms->fromNumber + "\"");
    if (!aRow.Binary && container->textSms->text != aRow.Body)
        Finding("the text of an outbox row arrives as \"" + container->textSms->text + "\"");
}

void Check(std::string_view aInput)
{
    std::string_view rest = aInput;
    TOutboxMessage row;
    const std::uint8_t flags = TakeByte(rest);
    row.Binary = flags & 1;
    row.WithUDH = flags & 2;
    row.Immediate = flags & 4;
    row.Validity = TakeI16(rest);
    row.Priority = TakeI16(rest);
    row.Report = TakeI16(rest);
    row.PID = TakeI16(rest);
    row.To = std::string(TakeUntil(rest, '\xff'));
    row.From = std::string(TakeUntil(rest, '\xff'));
    row.Body = std::string(rest);
    row.Id = 1;
    row.MsgID = "m1";

    std::string xml;
    if (CheckOutboxRow(row, &xml).empty())
        CheckReadBack(row, xml);
}

}  // namespace
}  // namespace sorvik::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize)
{
    sorvik::fuzz::Check(std::string_view(reinterpret_cast<const char*>(aData), aSize));
    return 0;
}
