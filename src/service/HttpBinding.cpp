#include "service/HttpBinding.h"

#include <strings.h>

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
    if (aStatus < 200 || aStatus > 299)
        throw ETransportError(aStatusLine.empty() ? "HTTP/1.1 " + std::to_string(aStatus) : aStatusLine);
    if (aBody.empty())
        throw ETransportError(SInvalidHttpLength);
    if (strcasecmp(aContentType.c_str(), "text/plain") == 0 || strcasecmp(aContentType.c_str(), "text/html") == 0) {
        std::string message = SInvalidContentType;
        message.replace(message.find("%s"), 2, aContentType);
        throw ETransportError(message);
    }
}

}  // namespace sorvik
