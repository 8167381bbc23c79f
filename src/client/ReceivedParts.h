// A received message that is a part of a long one, and the long message
// joined from its parts. Pure over the messages; the inbox decides when.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/MessageStore.h"

namespace sorvik {

class Message;

struct TReceivedPart {
    std::string Key;  // PartKeyOf the message's fields
    int Index = 0;
    int Count = 0;
};

// Whether aMsg (received on aAccount, unless it names its own) is a part:
// a text or binary message whose header holds a well-formed concatenation
// element. Nothing for any other item, which is handed on as it came.
std::optional<TReceivedPart> ReceivedPartOf(const Message& aMsg, const std::string& aAccount);

// The header's elements without its concatenation elements: what the
// whole message keeps of a part's header.
std::string HeaderWithoutConcat(const std::string& aHeader);

// The message aParts (the stored parts of one message, one an index, in
// index order) make: the first one's fields with every part's text or data
// joined in order and the concatenation element taken out of its header;
// joinedParts says their count and missingParts the indexes that did not
// arrive. Null when no part can be read back.
std::unique_ptr<Message> JoinReceivedParts(const std::vector<TInboxItem>& aParts);

}  // namespace sorvik
