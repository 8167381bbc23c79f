// An outbox row as a submission: checked by the rule every entry uses
// (service/SmsInput.h; a row may come from any program's SQL), then made
// into the request the client sends.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "store/Outbox.h"

namespace sorvik {
class Request;
}  // namespace sorvik

namespace sorvik::daemon {

// Why the row cannot be submitted, or empty when it can: a long text or
// data goes as its parts, at most aMaxParts.
std::string OutboxRowFault(const TOutboxMessage& aRow, int aMaxParts);

// How many SMS a row goes as; 1 for one that cannot be split (it is
// refused as it is).
std::size_t OutboxRowParts(const TOutboxMessage& aRow);

// The requests of a row that OutboxRowFault passed, one a part, under the
// row's reference (client/Submission.h).
std::vector<std::unique_ptr<Request>> OutboxRequests(const TOutboxMessage& aRow);

}  // namespace sorvik::daemon
