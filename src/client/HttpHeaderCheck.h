// Checks of a request's header that libmicrohttpd leaves to its user,
// made once the header is in and before a byte of the body is read. Each
// gives an empty text for a sound header, else why it is refused; the
// server answers 400 and closes the connection.
#pragma once

#include <string>
#include <string_view>

#include "client/HttpServer.h"

struct MHD_Connection;

namespace sorvik {

class THttpHeaderCheck {
public:
    // RFC 9112: an HTTP/1.1 request names its host, and no request names
    // two; HTTP/1.0 may name none.
    static std::string HostFault(std::string_view aVersion, const THttpHeaderMap& aHeaders);
    // A header value holding NUL, which the library would hand on cut at
    // it, or folded over lines. aMethod and aVersion are the request's as
    // the library gave them to the request handler.
    static std::string ValueFault(MHD_Connection* aConnection, const char* aMethod, const char* aVersion);
};

}  // namespace sorvik
