// A long received message as the network brings it: its parts, each an
// SMS of its own whose header holds the concatenation element, queued in
// the order a test asks for, with parts left out or brought twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "GatewayState.h"

namespace sorvik::sim {

struct TLongMessage {
    TItemKind Kind = TItemKind::Text;  // Text or Binary
    std::string FromNumber;
    std::string ToNumber;
    std::string Text;        // Text: the whole text, UTF-8; GSM or UCS-2 as its characters need
    std::string Data;        // Binary: the whole data
    std::string UserHeader;  // Binary: the user's own header elements, put after the concatenation element
    std::uint8_t Reference = 0;
    // The part numbers (1 to the count) in the order they arrive; a number
    // left out is a part lost, a number given twice a part brought twice.
    // Empty: every part once, in order.
    std::vector<std::size_t> Order;
};

// The parts of aMessage (its count: as SplitSmsText or SplitSmsBinary cut
// it) in aMessage.Order, as items without ids. Raises Exception for a
// report, a part number out of range or a message the split refuses.
std::vector<TQueuedItem> PartsOf(const TLongMessage& aMessage);

}  // namespace sorvik::sim
