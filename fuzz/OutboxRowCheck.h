// The promise the outbox makes of every row, shared by the targets that
// make rows: a row its check passes is written as a request to the gateway.
// A failure to encode after an empty fault would be taken by the sender
// for a transport failure and retried while every later row waits.
#pragma once

#include <exception>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "daemon/OutboxMessage.h"
#include "service/SoapCodec.h"
#include "service/VelmoraWSPort.h"

namespace sorvik::fuzz {

// The row's fault, empty when it was sent through the encoder (its request
// into aXml when given); a finding when the check passes a row the encoder
// cannot write.
inline std::string CheckOutboxRow(const TOutboxMessage& aRow, std::string* aXml = nullptr)
{
    static const bool registered = (RegisterVelmoraWS(), true);
    (void)registered;
    const std::string fault = daemon::OutboxRowFault(aRow, 10);
    if (!fault.empty())
        return fault;
    try {
        // Every part of a long row (a row passes with up to 10).
        for (const std::unique_ptr<Request>& request : daemon::OutboxRequests(aRow)) {
            request->baID = "fuzz";
            request->msgID = "m1";
            TLentContainer container(*request);
            const TSoapArg argument = static_cast<const TRemotable*>(&container.Get());
            const std::string xml = WriteRequest(PPGwInfo(), "send", {&argument, 1});
            if (xml.empty())
                Finding("an outbox row passed its check and was written as nothing");
            if (aXml)
                *aXml = xml;
        }
    } catch (const std::exception& E) {
        Finding(std::string("an outbox row passed its check and cannot be sent: ") + E.what());
    }
    return {};
}

}  // namespace sorvik::fuzz
