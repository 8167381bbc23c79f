#include "GatewayParts.h"

#include "connect/Exceptions.h"
#include "service/SmsParts.h"

namespace sorvik::sim {

std::vector<TQueuedItem> PartsOf(const TLongMessage& aMessage)
{
    if (aMessage.Kind == TItemKind::Report)
        throw Exception("a delivery report has no parts");
    const bool text = aMessage.Kind == TItemKind::Text;
    std::vector<std::string> pieces;
    try {
        pieces = text ? SplitSmsText(aMessage.Text) : SplitSmsBinary(aMessage.UserHeader, aMessage.Data);
    } catch (const ESmsPartsError& E) {
        throw Exception(E.what());
    }
    if (pieces.size() > MaxConcatParts)
        throw Exception("the message takes " + std::to_string(pieces.size()) + " parts, more than " +
                        std::to_string(MaxConcatParts));
    // As a phone sends them: kept on the SIM (class 2), so a received text
    // reads as the window's own stored texts do.
    const std::int32_t dcs = text ? TextDataCodingScheme(SmsTextAlphabet(aMessage.Text), false) : DcsBinary;

    std::vector<std::size_t> order = aMessage.Order;
    if (order.empty())
        for (std::size_t i = 1; i <= pieces.size(); ++i)
            order.push_back(i);
    std::vector<TQueuedItem> items;
    for (std::size_t index : order) {
        if (index < 1 || index > pieces.size())
            throw Exception("part " + std::to_string(index) + " of " + std::to_string(pieces.size()) +
                            " does not exist");
        TQueuedItem item;
        item.Kind = aMessage.Kind;
        item.FromNumber = aMessage.FromNumber;
        item.ToNumber = aMessage.ToNumber;
        (text ? item.Text : item.Data) = pieces[index - 1];
        item.Header = ConcatPartHeader(aMessage.Reference, pieces.size(), index, text ? "" : aMessage.UserHeader);
        item.MultiPart = true;
        item.DataCodingScheme = dcs;
        items.push_back(std::move(item));
    }
    return items;
}

}  // namespace sorvik::sim
