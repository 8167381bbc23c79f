// The submission every entry sends: the window's Transmit, sorvik-cli send
// and the service's outbox gather the same fields (those of an outbox row)
// and make the message from them here, so that the three send the same
// request for the same fields.
#pragma once

#include <memory>

#include "service/VelmoraWSPort.h"
#include "store/Outbox.h"

namespace sorvik {

// The message of aFields: a text, or binary octets (aFields.Body in
// hexadecimal) with the user data header flag; the numbers, the protocol
// identifier, the report level, the priority and the validity period as
// given. The fields are taken as checked by the entry's own rule (an index
// out of its list raises std::out_of_range). The message id and the
// account are left to the client, which sets them at the call.
std::unique_ptr<Sms> MakeSubmission(const TOutboxMessage& aFields);

}  // namespace sorvik
