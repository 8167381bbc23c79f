// One part of a long text beside a single text of the same fields: what
// the header and multiPart a part carries cost the encoder.
#include <stdexcept>

#include "CodecCases.h"
#include "service/SmsParts.h"
#include "service/SoapCodec.h"
#include "service/VelmoraWSPort.h"

namespace sorvik::bench {

namespace {

// Both messages of AddPartCases are filled here, so they start out differing in their text alone.
std::unique_ptr<MessageContainer> SendContainer(const std::string& aText)
{
    auto mc = std::make_unique<MessageContainer>();
    mc->selector = SelectorTextSms;
    mc->textSms = std::make_unique<TextSms>();
    TextSms& sms = *mc->textSms;
    sms.baID = "ACME01";
    sms.msgID = "ACME01-20261215-000001";
    SetSmsPriority(sms, 2);
    sms.dataCodingScheme = DcsGsmStored;
    sms.fromNumber = "ACME01123";
    SetSmsPID(sms, 0);
    SetSmsReportLevel(sms, 3);
    sms.toNumber = "+4917012345678";
    SetSmsValidityPeriod(sms, 1);
    sms.text = aText;
    return mc;
}

std::string Encode(const MessageContainer& aContainer)
{
    TSoapArg arg = static_cast<const TRemotable*>(&aContainer);
    return WriteRequest(PPGwInfo(), "send", std::span<const TSoapArg>(&arg, 1));
}

template <class T>
void Sink(const T& aValue)
{
    // The memory clobber makes the compiler treat the encoded request as read, so the encoding is
    // not optimised away.
    asm volatile("" : : "g"(&aValue) : "memory");
}

}  // namespace

// The cases are added last, after the checks, so a failed check leaves aCases as it was.
void AddPartCases(std::vector<TCodecCase>& aCases)
{
    std::string longText;
    const std::string words = "Meeting moved to 15:30 in room B, bring the Q3 figures & the draft. ";
    while (longText.size() < 2 * PartSeptets)
        longText += words;
    // Each character of the sentence takes one septet in the GSM alphabet, so characters count as
    // septets and the cut leaves exactly two parts' worth.
    longText.resize(2 * PartSeptets);
    const std::vector<std::string> pieces = SplitSmsText(longText);
    if (pieces.size() != 2)
        throw std::runtime_error("the part case's text does not take two parts");

    // Held by shared_ptr because std::function needs copyable closures; the containers live on in
    // the cases after this function returns.
    std::shared_ptr<MessageContainer> single = SendContainer(longText.substr(0, SingleSmsSeptets));
    std::shared_ptr<MessageContainer> part = SendContainer(pieces[0]);
    // The 1 goes with pieces[0], the first part. The header text expected below belongs to exactly
    // these arguments, so changing one of them means changing that string too.
    part->textSms->header = StringToBytes(ConcatPartHeader(0x2A, pieces.size(), 1));
    part->textSms->multiPart = true;
    const std::string written = Encode(*part);
    if (written.find("<header>AAMqAgE=</header>") == std::string::npos ||
        written.find("<multiPart>true</multiPart>") == std::string::npos)
        throw std::runtime_error("the part case does not write a part:\n" + written);

    // The floor is the single text, as codec.encode_send_textsms encodes it.
    aCases.push_back({"codec.encode_send_part", [part] { Sink(Encode(*part)); }});
    aCases.push_back({"codec.encode_send_part_floor", [single] { Sink(Encode(*single)); }});
}

}  // namespace sorvik::bench
