#include "service/HttpBinding.h"

#include <strings.h>

#include <string_view>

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
        // Built by appending: GCC 12 gives a false -Wrestrict for replace() at -O3.
        const std::string_view format = SInvalidContentType;
        const auto at = format.find("%s");
        std::string message(format.substr(0, at));
        message += aContentType;
        message += format.substr(at + 2);
        throw ETransportError(message);
    }
}

}  // namespace sorvik
