// What a port needs of the thing that carries its documents: an endpoint
// and one synchronous POST. The HTTP transport of the client implements it;
// tests implement it with canned answers.
#pragma once

#include <string>

namespace sorvik {

class ISoapTransport {
public:
    virtual ~ISoapTransport() = default;

    virtual void SetURL(const std::string& aURL) = 0;
    virtual std::string URL() const = 0;

    // Sends one SOAP request with the given action (unquoted) and returns
    // the answer's body, after the HTTP binding checks (HttpBinding.h).
    // Failures of the exchange raise ETransportError or a subclass.
    virtual std::string Post(const std::string& aSoapAction, const std::string& aRequest) = 0;
};

}  // namespace sorvik
