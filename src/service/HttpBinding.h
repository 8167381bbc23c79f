// The HTTP rules of a SOAP call, apart from any HTTP library: the headers of
// a request and the tests an answer passes before it is read as SOAP.
#pragma once

#include <string>
#include <vector>

namespace sorvik {

struct THttpHeader {
    std::string Name;
    std::string Value;
};

inline constexpr const char* SInvalidHttpLength = "Invalid HTTP Response: Length is 0";
inline constexpr const char* SInvalidContentType =
    "Received content of invalid Content-Type setting: %s - SOAP expects \"text/xml\"";

// Content-Type "text/xml", SOAPAction with the action in double quotes,
// Accept-Charset "utf-8", in this order.
std::vector<THttpHeader> SoapRequestHeaders(const std::string& aSoapAction);

// Raises ETransportError unless the answer may be read as SOAP:
// a status other than 2xx fails with aStatusLine as the message (the answer's
// status line as received, e.g. "HTTP/1.1 500 Internal Server Error");
// an empty body and a text/plain or text/html content type fail with the
// texts above.
void CheckSoapHttpAnswer(long aStatus, const std::string& aStatusLine, const std::string& aContentType,
                         const std::string& aBody);

}  // namespace sorvik
