// The push listener: an HTTP listener on which the gateway delivers
// messages itself by calling PushPPGw.send, the request dispatcher that
// routes each request, and the rules of who may push.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/HttpServer.h"
#include "service/VelmoraWSPort.h"

namespace sorvik {

class TVelmoraWSClient;

// Texts of the push listener.
inline constexpr const char* SOnSendAction = "OnSendAction";
inline constexpr const char* SInvokedSend = "INVOKED send";
inline constexpr const char* SPushPortInvalid = "PUSH_PORT=%s is not a port, or an address and a port";
inline constexpr const char* SPushAllowInvalid = "PUSH_ALLOW: '%s' is not an address or a network";
inline constexpr const char* SPushAllowMissing = "PUSH_ALLOW is not set: pushes from every address are served";
inline constexpr const char* SPushRefused = "Push from %s refused: not in PUSH_ALLOW";
inline constexpr const char* SPushNoMessage = "The pushed container holds no message (selector '%s')";
inline constexpr const char* SPushMethodNotAllowed = "Method not allowed";
inline constexpr const char* SPushForbidden = "Forbidden";

// The action's path; an empty path is handled as this one.
inline constexpr const char* PushSendPath = "/PushPPGw/send";

// Limits of the listener. The body cap is the codec's document cap: a push
// that one refuses the other need not read.
inline constexpr unsigned PushHeaderTimeoutSec = 10;
inline constexpr unsigned PushIdleTimeoutSec = 60;
inline constexpr unsigned PushConnectionLimit = 64;
inline constexpr unsigned PushPerAddressLimit = 16;
inline constexpr std::uint16_t DefaultPushPort = 80;

// Where the listener listens: PUSH_PORT is a port ("8090", every local
// address), or a numeric address and a port ("127.0.0.1:8090",
// "[::1]:8090"). Empty or malformed text without an address gives port 80,
// as for every integer parameter; a port out of range, or an address form
// that does not parse, raises EVelmoraWSError.
struct TPushEndpoint {
    std::string Address;  // empty: every local address
    std::uint16_t Port = DefaultPushPort;
};
TPushEndpoint ParsePushEndpoint(const std::string& aValue);

// The addresses and networks whose pushes are served (PUSH_ALLOW):
// "203.0.113.0/24, 127.0.0.1, 2001:db8::/32", separated by commas,
// semicolons or blanks. Empty: every address.
class TPushAllowList {
public:
    // Raises EVelmoraWSError naming the first entry that does not parse.
    static TPushAllowList Parse(const std::string& aText);
    bool Empty() const { return FNets.empty(); }
    // aPeer is a numeric address as the server names it.
    bool Allows(const std::string& aPeer) const;

private:
    struct TNet {
        int Family = 0;
        std::array<std::uint8_t, 16> Bytes{};
        int PrefixBits = 0;
    };
    std::vector<TNet> FNets;
};

// Handles one request at a time: made for a request (each concurrent
// request has its own), prepared with the client, then dispatched.
class TVelmoraWSPushWebModule : public PushPPGw {
public:
    TVelmoraWSPushWebModule();

    // Before each request: the client that owns the listener, and the target
    // namespace of the description as its parameter says now.
    void Prepare(TVelmoraWSClient& aClient);
    // The routing: the action for its path, /soap... to the SOAP
    // dispatcher, /wsdl... to the description, anything else to the default
    // action. GET, POST and HEAD only; the server answers other methods.
    THttpResponse Dispatch(const THttpRequest& aRequest);

    // PushPPGw: hands the container's message to the client as a pull
    // receiver does, and answers SUCCESS once it is queued (or dropped on
    // purpose by the application). Any failure raises, and the request is
    // answered with a fault so that the gateway delivers again.
    std::unique_ptr<Response> send(MessageContainer& mc) override;

    TVelmoraWSClient* Client = nullptr;  // not owned; set by Prepare

private:
    using THandler = THttpResponse (TVelmoraWSPushWebModule::*)(const THttpRequest&);
    struct TAction {
        std::string PathMask;
        bool Default = false;
        bool Enabled = true;
        THandler Handler = nullptr;
    };

    THttpResponse SendAction(const THttpRequest& aRequest);
    THttpResponse SoapDispatch(const THttpRequest& aRequest);
    THttpResponse PublishWsdl(const THttpRequest& aRequest);

    std::vector<TAction> FActions;
    std::string FTargetNamespace;
};

// The listener the client owns while open in push mode: an HTTP server
// with explicit limits, screening who may push, handing each request to a
// fresh module.
class TVelmoraWSPushWebApplication {
public:
    // Reads PUSH_PORT and PUSH_ALLOW; raises EVelmoraWSError when either is
    // malformed.
    explicit TVelmoraWSPushWebApplication(TVelmoraWSClient& aOwner);
    // Stops: no new connection is accepted, and every connection thread has
    // ended when it returns.
    ~TVelmoraWSPushWebApplication();
    TVelmoraWSPushWebApplication(const TVelmoraWSPushWebApplication&) = delete;
    TVelmoraWSPushWebApplication& operator=(const TVelmoraWSPushWebApplication&) = delete;

    // Raises Exception naming the port and the reason when it cannot listen.
    void Start();
    std::uint16_t Port() const { return FServer.Port(); }
    const TPushAllowList& AllowList() const { return FAllow; }
    // The server, for tests that check its limits.
    const THttpServer& Server() const { return FServer; }

private:
    std::optional<THttpResponse> Screen(const THttpRequest& aRequest);
    THttpResponse Handle(const THttpRequest& aRequest);

    TVelmoraWSClient& FOwner;  // outlives this object
    TPushAllowList FAllow;     // written by the constructor only
    THttpServer FServer;       // last: stopped first, before what its threads use
};

}  // namespace sorvik
