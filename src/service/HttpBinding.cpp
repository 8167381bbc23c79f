/*
 * Builds the headers that go out with a SOAP call and turns an HTTP answer unfit for the codec
 * into an ETransportError.
 */
#include "service/HttpBinding.h"

#include "connect/TextHelpers.h"
#include "service/SoapErrors.h"

namespace sorvik {

std::vector<THttpHeader> SoapRequestHeaders(const std::string& aSoapAction)
{
    return {
        {"Content-Type", "text/xml"},
        {"SOAPAction", "\"" + aSoapAction + "\""},
        {"Accept-Charset", "utf-8"},
    };
}

void CheckSoapHttpAnswer(long aStatus, const std::string& aStatusLine, const std::string& aContentType,
                         const std::string& aBody)
{
    // The status is tested first, so a 500 with an empty body is reported by its status and not by
    // its length. Without a status line the message is built from the number: 503 gives "HTTP/1.1
    // 503".
    if (aStatus < 200 || aStatus > 299)
        throw ETransportError(aStatusLine.empty() ? "HTTP/1.1 " + std::to_string(aStatus) : aStatusLine);
    if (aBody.empty())
        throw ETransportError(SInvalidHttpLength);
    if (SameText(aContentType, "text/plain") || SameText(aContentType, "text/html")) {
        throw ETransportError(FormatText(SInvalidContentType, {aContentType}));
    }
}

}  // namespace sorvik
