#include "store/OutboxParts.h"

namespace sorvik {

void PlanOutboxParts(TOutboxMessage& aRow, std::string (*aNewMsgID)(), const TOutboxPartsPlan& aPlan)
{
    aRow.Parts.clear();
    const std::size_t count = aPlan.Count ? aPlan.Count(aRow) : 1;
    if (count <= 1)
        return;
    aRow.Parts.reserve(count);
    aRow.Parts.push_back(TOutboxPart{aRow.MsgID, false});
    for (std::size_t i = 1; i < count; ++i)
        aRow.Parts.push_back(TOutboxPart{aNewMsgID(), false});
    // Without a counter the row's id still differs from one row to the
    // next to a number, which is what the phone needs.
    aRow.Reference =
        aPlan.Reference ? aPlan.Reference(aRow.Account, aRow.To) : static_cast<std::uint8_t>(aRow.Id & 0xFF);
}

}  // namespace sorvik
