// Errors of the SOAP layer and of the network transport under it.
#pragma once

#include <string>

#include "connect/Exceptions.h"

namespace sorvik {

// A malformed or unexpected SOAP document (either direction).
class ESoapError : public Exception {
public:
    using Exception::Exception;
};

// The peer answered with a SOAP fault.
class ESoapFault : public ESoapError {
public:
    ESoapFault(const std::string& aFaultString, std::string aFaultCode = {}, std::string aFaultActor = {},
               std::string aFaultDetail = {})
        : ESoapError(aFaultString),
          FaultCode(std::move(aFaultCode)),
          FaultActor(std::move(aFaultActor)),
          FaultDetail(std::move(aFaultDetail))
    {
    }
    std::string FaultCode;
    std::string FaultActor;
    std::string FaultDetail;  // the detail element as XML text, empty when absent
};

// Every failure of the HTTP exchange itself: no connection, TLS, a status
// other than 2xx, an empty or wrongly typed answer, an oversized answer.
// "Is this a transport error" is a type test on this class.
class ETransportError : public Exception {
public:
    using Exception::Exception;
};

// The read timeout of the I/O layer expired while waiting for the answer.
class ETransportTimeout : public ETransportError {
public:
    using ETransportError::ETransportError;
};

// The exchange was broken on purpose from another thread (a receiver being
// stopped). A transport error like any other for the caller.
class ETransportCancelled : public ETransportError {
public:
    using ETransportError::ETransportError;
};

}  // namespace sorvik
