// An outbox row as a submission: checked by the rule every entry uses
// (service/SmsInput.h; a row may come from any program's SQL), then made
// into the request the client sends.
#pragma once

#include <memory>
#include <string>

#include "store/Outbox.h"

namespace sorvik {
class Request;
}  // namespace sorvik

namespace sorvik::daemon {

inline constexpr std::size_t MaxOutboxText = 160;    // characters
inline constexpr std::size_t MaxOutboxOctets = 140;  // binary, header included

// Why the row cannot be submitted, or empty when it can.
std::string OutboxRowFault(const TOutboxMessage& aRow);

// The request of a row that OutboxRowFault passed.
std::unique_ptr<Request> OutboxRequest(const TOutboxMessage& aRow);

}  // namespace sorvik::daemon
