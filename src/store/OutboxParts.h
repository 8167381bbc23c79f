// The parts of an outbox row sent as a concatenated message, as both
// backends make and keep them: made at the row's first claim, one row of
// table outbox_part a part, marked when the gateway takes it.
#pragma once

#include <cstdint>
#include <string>

#include "store/Outbox.h"

namespace sorvik {

// Gives a row just given its MsgID the parts aPlan counts for it: none
// for one SMS, else the first with MsgID and the others with ids of their
// own from aNewMsgID, and its reference.
void PlanOutboxParts(TOutboxMessage& aRow, std::string (*aNewMsgID)(), const TOutboxPartsPlan& aPlan);

}  // namespace sorvik
