#include "settings/MessageLines.h"

#include <algorithm>

#include "connect/TextHelpers.h"
#include "service/VelmoraWSPort.h"

namespace sorvik {

std::string StatusLine(const Response& aResponse)
{
    return FormatText(SStatusLine, {PrintableText(aResponse.code), PrintableText(aResponse.refMsgID),
                                    PrintableText(aResponse.description)});
}

std::string ReceivedLine(const Sms& aSms, TDateTime aStamp)
{
    const std::string body = aSms.GetPayload();
    const bool binary = dynamic_cast<const BinarySms*>(&aSms) != nullptr;
    std::string line = FormatText(
        SReceivedLine,
        {PrintableText(aSms.msgID), PrintableText(aSms.fromNumber), PrintableText(aSms.toNumber),
         aSms.dataCodingScheme & 0xFF, GetSmsPID(aSms) & 0xFF, GetSmsHeader(aSms).empty() ? 0 : 1,
         FormatDateTime(ShortDateFormat() + " hh:nn:ss", aStamp), binary ? StrToHex(body) : PrintableText(body)});
    if (!aSms.missingParts.empty()) {
        std::string arrived;
        for (int index = 1; index <= aSms.joinedParts; ++index) {
            if (std::find(aSms.missingParts.begin(), aSms.missingParts.end(), index) == aSms.missingParts.end())
                arrived += (arrived.empty() ? "" : ", ") + std::to_string(index);
        }
        line += FormatText(SIncompleteParts, {arrived, aSms.joinedParts});
    }
    return line;
}

std::string DescribeReceived(const Message& aMsg)
{
    if (const auto* response = dynamic_cast<const Response*>(&aMsg)) {
        // Success has the plain status line; other outcomes also show the type, since that layout
        // has no place for it.
        if (GetResponseStatus(*response) == rsSuccess)
            return StatusLine(*response);
        const std::string type = response->type_.empty() ? std::string("unknown") : PrintableText(response->type_);
        return "Status (" + type + "): \"" + PrintableText(response->code) + "\" Id:\"" +
               PrintableText(response->refMsgID) + "\" \"" + PrintableText(response->description) + "\"";
    }
    // The stamp is the moment of this call, not a time taken from the message.
    if (const auto* sms = dynamic_cast<const Sms*>(&aMsg))
        return ReceivedLine(*sms, std::chrono::system_clock::now());
    return "Received: a message of another kind";
}

std::string DeliveredLine(const Message& aMsg)
{
    std::string line;
    // An SMS that is neither text nor binary leaves body empty and still gets its line.
    if (const auto* sms = dynamic_cast<const Sms*>(&aMsg)) {
        std::string body;
        if (const auto* text = dynamic_cast<const TextSms*>(sms))
            body = text->text;
        else if (const auto* binary = dynamic_cast<const BinarySms*>(sms))
            body = StrToHex(std::string(binary->data.begin(), binary->data.end()));
        line = FormatText(SDeliveredSms, {PrintableText(sms->fromNumber), PrintableText(sms->toNumber)}) + " \"" +
               PrintableText(body) + "\"";
    } else if (const auto* mms = dynamic_cast<const Mms*>(&aMsg)) {
        line = FormatText(SDeliveredMms, {PrintableText(mms->fromNumber), PrintableText(mms->toNumber)});
    } else {
        // Returned before the prefix is added, so the caller can test for an empty result.
        return {};
    }
    return SDeliveredPrefix + line;
}

}  // namespace sorvik
