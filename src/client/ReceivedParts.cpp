/*
 * Recognises a received SMS as one part of a longer message, and later folds the stored parts into
 * one. ReceivedPartOf derives the key that groups the parts and each one's position;
 * JoinReceivedParts reads the stored items back, strings their payloads together and strips the
 * part marking through HeaderWithoutConcat.
 */
#include "client/ReceivedParts.h"

#include "client/VelmoraWSInbox.h"
#include "service/SmsParts.h"
#include "service/VelmoraWSPort.h"

namespace sorvik {

std::optional<TReceivedPart> ReceivedPartOf(const Message& aMsg, const std::string& aAccount)
{
    const auto* sms = dynamic_cast<const Sms*>(&aMsg);
    if (!sms || sms->header.empty())
        return std::nullopt;
    const bool binary = dynamic_cast<const BinarySms*>(sms) != nullptr;
    if (!binary && !dynamic_cast<const TextSms*>(sms))
        return std::nullopt;
    const std::optional<TConcatInfo> concat = FindConcatElement(GetSmsHeader(*sms));
    if (!concat)
        return std::nullopt;
    TReceivedPart part;
    part.Key = PartKeyOf(aMsg.baID.empty() ? aAccount : aMsg.baID, sms->fromNumber, sms->toNumber, binary, concat->Wide,
                         concat->Reference, concat->Count);
    part.Index = concat->Index;
    part.Count = concat->Count;
    return part;
}

std::string HeaderWithoutConcat(const std::string& aHeader)
{
    std::string kept;
    // An element is an id octet, a length octet and that many data octets: 00 03 2A 02 01 spans
    // five and is dropped. A length past the end is cut to the end, and a lone last octet is not
    // kept.
    for (std::size_t at = 0; at + 1 < aHeader.size();) {
        const auto id = static_cast<unsigned char>(aHeader[at]);
        const std::size_t length = static_cast<unsigned char>(aHeader[at + 1]);
        const std::size_t end = std::min(aHeader.size(), at + 2 + length);
        if (!((id == 0x00 && length == 3) || (id == 0x08 && length == 4)))
            kept.append(aHeader, at, end - at);
        at = end;
    }
    return kept;
}

std::unique_ptr<Message> JoinReceivedParts(const std::vector<TInboxItem>& aParts)
{
    std::unique_ptr<Message> whole;
    std::string payload;
    std::vector<bool> arrived;
    for (const TInboxItem& item : aParts) {
        std::unique_ptr<Message> msg = TVelmoraWSInbox::Deserialize(item.Serialized);
        auto* sms = dynamic_cast<Sms*>(msg.get());
        if (!sms)
            continue;  // unreadable: the message goes without it, and says so
        payload += sms->GetPayload();
        if (arrived.empty())
            arrived.assign(static_cast<std::size_t>(item.PartCount), false);
        if (item.PartIndex >= 1 && static_cast<std::size_t>(item.PartIndex) <= arrived.size())
            arrived[static_cast<std::size_t>(item.PartIndex) - 1] = true;
        // The first readable part becomes the whole and keeps its other fields; later ones give
        // only their payload.
        if (!whole)
            whole = std::move(msg);
    }
    auto* sms = dynamic_cast<Sms*>(whole.get());
    if (!sms)
        return nullptr;
    sms->SetPayload(payload);
    SetSmsHeader(*sms, HeaderWithoutConcat(GetSmsHeader(*sms)));
    if (auto* text = dynamic_cast<TextSms*>(sms))
        text->multiPart = false;
    // The expected total, not the number read back: with parts 1 and 3 of 3, joinedParts is 3 and
    // missingParts holds 2.
    sms->joinedParts = static_cast<int>(arrived.size());
    for (std::size_t i = 0; i < arrived.size(); ++i) {
        if (!arrived[i])
            sms->missingParts.push_back(static_cast<int>(i) + 1);
    }
    return whole;
}

}  // namespace sorvik
