// The submission every entry sends: the window's Transmit, sorvik-cli send
// and the service's outbox gather the same fields (those of an outbox row)
// and make the message from them here, so that the three send the same
// request for the same fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "service/VelmoraWSPort.h"
#include "store/Outbox.h"

namespace sorvik {

// The message of aFields as one SMS: a text, or binary octets (aFields.Body
// in hexadecimal) with the user data header flag; the numbers, the protocol
// identifier, the report level, the priority and the validity period as
// given. A text goes in the coding its alphabet needs (GSM 7-bit or UCS-2,
// displayed at once or kept as aFields.Immediate says); binary as 8-bit
// data. The fields are taken as checked by the entry's own rule (an index
// out of its list raises std::out_of_range). The message id and the
// account are left to the client, which sets them at the call.
std::unique_ptr<Sms> MakeSubmission(const TOutboxMessage& aFields);

// The parts aFields is sent as: one, MakeSubmission's, when it fits in one
// SMS; else one SMS a part, in order, each with the concatenation element
// of aReference before the user's own header elements (a text part also
// marked multiPart), its piece of the text or the data, and the envelope
// and coding of the whole. Raises ESmsPartsError (service/SmsParts.h) for
// binary data whose user header leaves no room to split it, and Exception
// for one whose header length runs past its octets.
std::vector<std::unique_ptr<Sms>> MakeSubmissions(const TOutboxMessage& aFields, std::uint8_t aReference);

// How many parts MakeSubmissions makes of aFields (the same errors), so
// that an entry can refuse a message over its limit before it sends any.
std::size_t SubmissionParts(const TOutboxMessage& aFields);

}  // namespace sorvik
