// The push listener: an HTTP listener on which the gateway delivers
// messages itself by calling PushPPGw.send, the request dispatcher that
// routes each request, and the rules of who may push.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/HttpServer.h"
#include "client/VelmoraWSError.h"
#include "service/VelmoraWSPort.h"

namespace sorvik {

class TVelmoraWSClient;

// Texts of the push listener.
inline constexpr const char* SOnSendAction = "OnSendAction";
inline constexpr const char* SInvokedSend = "INVOKED send";
inline constexpr const char* SPushPortInvalid =
    "PUSH_PORT=%s is not a port (1 to 65535), or an address and a port (127.0.0.1:8090, [::1]:8090)";
inline constexpr const char* SPushAllowInvalid = "PUSH_ALLOW: '%s' is not an address or a network";
inline constexpr const char* SPushAllowEmpty = "PUSH_ALLOW='%s' names no address or network";
inline constexpr const char* SPushAllowNeeded =
    "PUSH_ALLOW is not set: a listener on %s, beyond this machine, needs PUSH_ALLOW (addresses and networks, or * "
    "to serve every address)";
// Kept for callers that still warn of an empty list; a listener no longer
// has one (see SPushAllowNeeded).
inline constexpr const char* SPushServesEveryone = "Pushes are served from every address (PUSH_ALLOW=*)";
inline constexpr const char* SPushServesLoopback = "Pushes are served from this machine only (listening on %s)";
inline constexpr const char* SPushServesList = "Pushes are served only from PUSH_ALLOW: %s";
inline constexpr const char* SPushRefused = "Push from %s refused: not in PUSH_ALLOW";
inline constexpr const char* SPushRefusedMore = " (%d more refused since the last line)";
inline constexpr const char* SPushNoMessage = "The pushed container holds no message (selector '%s')";
inline constexpr const char* SPushTextTooLong = "The pushed text has %d characters, more than an SMS holds (%d)";
inline constexpr const char* SPushDataTooLong =
    "The pushed data and header have %d octets, more than an SMS holds (%d)";
inline constexpr const char* SPushMethodNotAllowed = "Method not allowed";
inline constexpr const char* SPushForbidden = "Forbidden";
inline constexpr const char* SPushNotFound = "Not found";

// The action's path; an empty path is handled as this one.
inline constexpr const char* PushSendPath = "/PushPPGw/send";

// Limits of the listener.
inline constexpr unsigned PushHeaderTimeoutSec = 10;
// Header and body together: a push is a few kilobytes, in well under a
// second on any link a gateway uses.
inline constexpr unsigned PushRequestTimeoutSec = 20;
inline constexpr unsigned PushIdleTimeoutSec = 60;
inline constexpr unsigned PushConnectionLimit = 64;
inline constexpr unsigned PushPerAddressLimit = 16;
// A push carries one message container with one SMS: at most 160
// characters of text (under 2 KB even written as numeric character
// references) or 140 octets of data and header (188 in base64), with its
// numbers, ids and envelope, about 3 KB in all. 64 KiB leaves a peer's
// verbose namespaces and indentation twenty times that room, and keeps
// the tree a hostile body can parse into at a few megabytes.
inline constexpr std::size_t PushMaxBodySize = 64 * 1024;
// Documents parsed at once; the other requests wait their turn. As many as
// a gateway's usual pushers (eight), so that they never wait for each
// other; 64 bodies of the worst shape then peak at about 50 MB.
inline constexpr std::ptrdiff_t PushParseSlots = 8;
// What one SMS holds.
inline constexpr std::size_t PushMaxTextChars = 160;
inline constexpr std::size_t PushMaxDataOctets = 140;
inline constexpr std::uint16_t DefaultPushPort = 80;

// Where the listener listens: PUSH_PORT is a port from 1 to 65535 ("8090",
// every local address), or a numeric address and a port ("127.0.0.1:8090",
// "[::1]:8090"; port 0 there lets the system choose). Empty: port 80.
// Anything else raises EVelmoraWSSettingsError naming the value.
struct TPushEndpoint {
    std::string Address;  // empty: every local address
    std::uint16_t Port = DefaultPushPort;
};
TPushEndpoint ParsePushEndpoint(const std::string& aValue);
// Whether a listener on aAddress (as in TPushEndpoint) is reachable from
// this machine only.
bool IsLoopbackAddress(const std::string& aAddress);

// The addresses and networks whose pushes are served (PUSH_ALLOW):
// "203.0.113.0/24, 127.0.0.1, 2001:db8::/32", separated by commas,
// semicolons or blanks, or "*" for every address.
class TPushAllowList {
public:
    // Raises EVelmoraWSSettingsError naming the first entry that does not
    // parse, or the text when it names nothing (empty, separators only).
    static TPushAllowList Parse(const std::string& aText);
    // 127.0.0.0/8 and ::1: who can reach a loopback listener anyway.
    static TPushAllowList Loopback();
    bool Empty() const { return FNets.empty() && !FEveryone; }
    bool Everyone() const { return FEveryone; }
    // aPeer is a numeric address as the server names it.
    bool Allows(const std::string& aPeer) const;
    // The entries as understood, separated by ", "; "*" for everyone.
    std::string Text() const;

private:
    struct TNet {
        int Family = 0;
        std::array<std::uint8_t, 16> Bytes{};
        int PrefixBits = 0;
        std::string Text;
    };
    std::vector<TNet> FNets;
    bool FEveryone = false;
};

// Raises ESoapError when a pushed message holds more than one SMS can: a
// text over PushMaxTextChars characters, data and header over
// PushMaxDataOctets. The fault tells the gateway, which would deliver it
// again unchanged, that it will never be taken.
void CheckPushedSize(const Message& aMsg);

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
    // Reads PUSH_PORT and PUSH_ALLOW; raises EVelmoraWSSettingsError when
    // either is malformed, or when PUSH_ALLOW is missing for a listener
    // that is reachable from beyond this machine.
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
    // Who is served, one line for the general log: SPushServesEveryone,
    // SPushServesLoopback or SPushServesList.
    std::string ExposureText() const;
    // The server, for tests that check its limits.
    const THttpServer& Server() const { return FServer; }

private:
    bool Accept(const std::string& aPeer);
    std::optional<THttpResponse> Screen(const THttpRequest& aRequest);
    THttpResponse Handle(const THttpRequest& aRequest);

    TVelmoraWSClient& FOwner;        // outlives this object
    TPushEndpoint FEndpoint;         // written by the constructor only
    TPushAllowList FAllow;           // written by the constructor only
    bool FImplicitLoopback = false;  // written by the constructor only
    // Refusals are logged one dated line at a time, at most one a second,
    // so that a peer knocking in a loop cannot fill the log.
    std::mutex FRefusalLock;
    std::chrono::steady_clock::time_point FLastRefusalLine{};  // guarded by FRefusalLock
    int FRefusalsUnlogged = 0;                                 // guarded by FRefusalLock
    THttpServer FServer;                                       // last: stopped first, before what its threads use
};

}  // namespace sorvik
