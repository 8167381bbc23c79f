// One request to the push listener's handling from arbitrary bytes, shared
// by the libFuzzer target and the replay of its seed corpus in the tests.
// The bytes are: a method line, a path line, a SOAPAction line ("-" for no
// header), a peer address line, any number of header lines each led by "@"
// ("@Content-Length : 5", taken as the server would see it: the name up to
// the colon as it stands), then the body.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

#include "client/VelmoraWSClient.h"
#include "client/VelmoraWSPush.h"

namespace sorvik::fuzz {

inline std::string_view TakeLine(std::string_view& aRest)
{
    const std::size_t end = aRest.find('\n');
    std::string_view line = aRest.substr(0, end);
    aRest = end == std::string_view::npos ? std::string_view() : aRest.substr(end + 1);
    return line;
}

// Handles the request as the listener does after its screening; aborts on
// an answer the listener must never give.
inline void HandlePushListenerInput(TVelmoraWSClient& aClient, std::string_view aInput)
{
    std::string_view rest = aInput;
    THttpRequest request;
    request.Method = std::string(TakeLine(rest));
    request.Path = std::string(TakeLine(rest));
    const std::string_view action = TakeLine(rest);
    if (action != "-")
        request.Headers.emplace("SOAPAction", std::string(action));
    request.PeerAddress = std::string(TakeLine(rest));
    request.Headers.emplace("Host", request.PeerAddress);
    while (!rest.empty() && rest.front() == '@') {
        std::string_view line = TakeLine(rest);
        line.remove_prefix(1);
        const std::size_t colon = line.find(':');
        std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        request.Headers.emplace(std::string(line.substr(0, colon)), std::string(value));
    }
    request.Body = std::string(rest);

    // The parameters the listener reads from outside text.
    try {
        ParsePushEndpoint(request.Path);
    } catch (const EVelmoraWSError&) {
    }
    try {
        TPushAllowList::Parse(request.Method).Allows(request.PeerAddress);
    } catch (const EVelmoraWSError&) {
    }

    // A request whose framing is in doubt is answered 400 by the server,
    // before anything here sees it.
    if (!THttpServer::FramingFault(request.Headers).empty())
        return;

    TVelmoraWSPushWebModule module;
    module.Prepare(aClient);
    const THttpResponse answer = module.Dispatch(request);
    if (answer.Status != 200 && answer.Status != 404 && answer.Status != 500)
        std::abort();
}

}  // namespace sorvik::fuzz
