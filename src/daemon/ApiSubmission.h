// What a body of POST /messages asks to queue: a form or a JSON object of
// the fields the interface's header lists, read into an outbox row and
// checked as service/SmsInput.h checks what a user types.
#pragma once

#include <string>

#include "connect/Exceptions.h"
#include "store/Outbox.h"

namespace sorvik::daemon {

// The longest callback URL a submission may give.
inline constexpr std::size_t MaxCallbackUrl = 2048;

// A submission's fault: answered 400 with its text.
class EBadSubmission : public Exception {
public:
    using Exception::Exception;
};

class TApiSubmission {
public:
    // The media types a submission may come in, without parameters.
    static bool Readable(const std::string& aMediaType);
    // The row of a body of a readable media type. Raises EBadSubmission
    // naming the field that breaks a rule, an unknown field, or a field
    // given twice, or a message of more than aMaxParts SMS.
    static TOutboxMessage Read(const std::string& aMediaType, const std::string& aBody, int aMaxParts);
};

}  // namespace sorvik::daemon
