/*
 * Receives messages the gateway pushes over HTTP and hands them to the client's inbox. The
 * settings are parsed first into a listening address and an allow list, and the listener is not
 * built when either is wrong or missing. A connection passes the peer check, then the header
 * check, and then gets a dispatcher of its own, which picks an action, the SOAP service or the
 * WSDL by path. The SOAP way reads the call, checks the message's size and gives it to the inbox;
 * whatever raises on that way becomes a fault with status 500, and otherwise the answer is a
 * success.
 */
#include "client/VelmoraWSPush.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <optional>
#include <semaphore>

#include "client/VelmoraWSClient.h"
#include "client/VelmoraWSInbox.h"
#include "connect/ConnectHelpers.h"
#include "connect/TextHelpers.h"
#include "service/SoapCodec.h"
#include "service/SoapWsdl.h"
#include "service/SoapXml.h"

namespace sorvik {

namespace {

// Accepts one to five digits. The length limit comes first because callers pass the text to
// std::stoi: 99999 is the largest value that can reach it, so the conversion neither overflows nor
// meets an empty text.
bool AllDigits(std::string_view aText)
{
    if (aText.empty() || aText.size() > 5)
        return false;
    for (char c : aText)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// Returns a view into the caller's text, not a copy, so the text must outlive the result. A text
// of blanks alone ends up empty.
std::string_view TrimBlanks(std::string_view aText)
{
    while (!aText.empty() && std::isspace(static_cast<unsigned char>(aText.front())))
        aText.remove_prefix(1);
    while (!aText.empty() && std::isspace(static_cast<unsigned char>(aText.back())))
        aText.remove_suffix(1);
    return aText;
}

// The length is compared first, so a text shorter than the head is simply no match. It is a test
// of the beginning only: what follows the head is not looked at.
bool StartsWithText(std::string_view aText, std::string_view aHead)
{
    return aText.size() >= aHead.size() && SameText(aText.substr(0, aHead.size()), aHead);
}

THttpResponse TextAnswer(int aStatus, const char* aContentType, std::string aBody)
{
    THttpResponse response;
    response.Status = aStatus;
    response.Headers.emplace_back("Content-Type", aContentType);
    response.Body = std::move(aBody);
    return response;
}

}  // namespace

// ---- PUSH_PORT and PUSH_ALLOW

TPushEndpoint ParsePushEndpoint(const std::string& aValue)
{
    const std::string_view text = TrimBlanks(aValue);
    const auto invalid = [&] {
        // Names the whole value as it was set, not the trimmed text or the half that failed, so
        // the user recognises it in the message.
        return EVelmoraWSSettingsError(PARAM_PUSH_PORT, FormatText(SPushPortInvalid, {aValue}));
    };
    TPushEndpoint endpoint;
    // An empty value is no error: the endpoint keeps its defaults.
    if (text.empty())
        return endpoint;
    std::string_view address, port;
    // An IPv6 address has colons of its own, so it needs brackets to set the port apart. In
    // "[::1]:8090" the "]:" is found at 4, which gives the address "::1" and the port "8090". An
    // unbracketed "::1" falls to the IPv4 branch, where the text before its first colon is empty,
    // and is refused.
    if (text.front() == '[') {
        const std::size_t close = text.find("]:");
        if (close == std::string_view::npos)
            throw invalid();
        address = text.substr(1, close - 1);
        port = text.substr(close + 2);
        in6_addr v6{};
        if (inet_pton(AF_INET6, std::string(address).c_str(), &v6) != 1)
            throw invalid();
    } else if (const std::size_t colon = text.find(':'); colon != std::string_view::npos) {
        address = text.substr(0, colon);
        port = text.substr(colon + 1);
        in_addr v4{};
        if (inet_pton(AF_INET, std::string(address).c_str(), &v4) != 1)
            throw invalid();
    } else {
        // Digits alone, nothing before or after: "8090abc", "1e3", "0x5276"
        // or two ports are not taken for some other port.
        if (!AllDigits(text) || std::stoi(std::string(text)) < 1 || std::stoi(std::string(text)) > 65535)
            throw invalid();
        endpoint.Port = static_cast<std::uint16_t>(std::stoi(std::string(text)));
        return endpoint;
    }
    if (!AllDigits(port) || std::stoi(std::string(port)) > 65535)
        throw invalid();
    endpoint.Address = std::string(address);
    endpoint.Port = static_cast<std::uint16_t>(std::stoi(std::string(port)));
    return endpoint;
}

bool IsLoopbackAddress(const std::string& aAddress)
{
    in_addr v4{};
    if (inet_pton(AF_INET, aAddress.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, aAddress.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
    return false;  // every address, or none known
}

// Entries are parted by commas, semicolons, blanks or tabs, and the empty pieces between two
// separators are skipped. One bad entry fails the whole list, so a typing mistake is reported
// instead of quietly narrowing or widening who is let in.
TPushAllowList TPushAllowList::Parse(const std::string& aText)
{
    TPushAllowList list;
    std::string_view rest = aText;
    while (!rest.empty()) {
        const std::size_t end = rest.find_first_of(",; \t");
        const std::string_view entry = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (entry.empty())
            continue;
        if (entry == "*") {
            // The loop goes on after a star, so a malformed entry behind it is still reported.
            list.FEveryone = true;
            continue;
        }
        const auto invalid = [&] {
            return EVelmoraWSSettingsError(PARAM_PUSH_ALLOW, FormatText(SPushAllowInvalid, {entry}));
        };
        const std::size_t slash = entry.find('/');
        const std::string address(entry.substr(0, slash));
        TNet net;
        // Keeps the entry as written, for the log; the changes made to the address and prefix
        // below do not show in it.
        net.Text = std::string(entry);
        if (inet_pton(AF_INET, address.c_str(), net.Bytes.data()) == 1) {
            net.Family = AF_INET;
            // Without a slash the entry means the one address, so all its bits count.
            net.PrefixBits = 32;
        } else if (inet_pton(AF_INET6, address.c_str(), net.Bytes.data()) == 1) {
            net.Family = AF_INET6;
            net.PrefixBits = 128;
        } else {
            throw invalid();
        }
        if (slash != std::string_view::npos) {
            const std::string_view bits = entry.substr(slash + 1);
            // The limit is that of the entry's own family: "/33" is refused for IPv4 and fine for
            // IPv6. "/0" is allowed and takes in every peer of that family. A slash with nothing
            // behind it fails the digit check.
            if (!AllDigits(bits) || bits.size() > 3 || std::stoi(std::string(bits)) > net.PrefixBits)
                throw invalid();
            net.PrefixBits = std::stoi(std::string(bits));
        }
        // The server names an IPv4 peer that reaches an IPv6 socket by its
        // IPv4 address; an entry written in the mapped form means the same.
        in6_addr v6{};
        std::memcpy(&v6, net.Bytes.data(), sizeof v6);
        if (net.Family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&v6) && net.PrefixBits >= 96) {
            net.Family = AF_INET;
            std::memmove(net.Bytes.data(), net.Bytes.data() + 12, 4);
            std::fill(net.Bytes.begin() + 4, net.Bytes.end(), std::uint8_t{0});
            net.PrefixBits -= 96;
        }
        list.FNets.push_back(net);
    }
    // A list that names nobody is an error, not a listener that refuses every peer.
    if (list.Empty())
        throw EVelmoraWSSettingsError(PARAM_PUSH_ALLOW, FormatText(SPushAllowEmpty, {aText}));
    return list;
}

TPushAllowList TPushAllowList::Loopback()
{
    return Parse("127.0.0.0/8, ::1");
}

// Compares the peer's address bits with each net until one matches. A peer text that is no numeric
// address is refused, unless the list holds a star, which is looked at first.
bool TPushAllowList::Allows(const std::string& aPeer) const
{
    if (FEveryone)
        return true;
    std::array<std::uint8_t, 16> peer{};
    int family = AF_INET;
    if (inet_pton(AF_INET, aPeer.c_str(), peer.data()) != 1) {
        family = AF_INET6;
        if (inet_pton(AF_INET6, aPeer.c_str(), peer.data()) != 1)
            return false;
    }
    for (const TNet& net : FNets) {
        // Nets match within their own family only: "::/0" does not let an IPv4 peer in.
        if (net.Family != family)
            continue;
        const int whole = net.PrefixBits / 8;
        const int partial = net.PrefixBits % 8;
        if (std::memcmp(peer.data(), net.Bytes.data(), static_cast<std::size_t>(whole)) != 0)
            continue;
        // Must be skipped for a prefix on a byte boundary: with /32 or /128 there is no next byte
        // of the address to look at.
        if (partial != 0) {
            const auto mask = static_cast<std::uint8_t>(0xFF << (8 - partial));
            if ((peer[static_cast<std::size_t>(whole)] & mask) != (net.Bytes[static_cast<std::size_t>(whole)] & mask))
                continue;
        }
        return true;
    }
    return false;
}

std::string TPushAllowList::Text() const
{
    if (FEveryone)
        return "*";
    std::string text;
    for (const TNet& net : FNets)
        text += (text.empty() ? "" : ", ") + net.Text;
    return text;
}

// ---- the request dispatcher

namespace {

// Characters of UTF-8 text; a text that is not UTF-8 counts its bytes.
std::size_t CharacterCount(const std::string& aText)
{
    std::size_t count = 0;
    for (std::size_t i = 0; i < aText.size();) {
        const auto lead = static_cast<unsigned char>(aText[i]);
        // The lead byte tells the length of the sequence: 0xC3 shifted right by 5 is 0x6, so two
        // bytes. A continuation byte in the lead position gives 0, which marks the text as not
        // UTF-8.
        const std::size_t length = lead < 0x80           ? 1
                                   : (lead >> 5) == 0x6  ? 2
                                   : (lead >> 4) == 0xE  ? 3
                                   : (lead >> 3) == 0x1E ? 4
                                                         : 0;
        // A sequence cut off at the end of the text counts as not UTF-8 too, and this check keeps
        // the loop below within the text.
        if (length == 0 || i + length > aText.size())
            return aText.size();
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(aText[i + k]) & 0xC0) != 0x80)
                return aText.size();
        i += length;
        ++count;
    }
    return count;
}

}  // namespace

// Raises when a pushed message is larger than allowed. It runs before the inbox sees the message,
// so an oversized one is neither stored nor handed on, and the sender gets a fault.
void CheckPushedSize(const Message& aMsg)
{
    if (const auto* text = dynamic_cast<const TextSms*>(&aMsg)) {
        const std::size_t chars = CharacterCount(text->text);
        if (chars > PushMaxTextChars)
            throw ESoapError(FormatText(SPushTextTooLong, {chars, PushMaxTextChars}));
    }
    if (const auto* sms = dynamic_cast<const Sms*>(&aMsg)) {
        // Header and data share one limit: a header of 6 octets with data of 134 counts as 140.
        // For a message that is not binary the header alone is measured.
        std::size_t octets = sms->header.size();
        if (const auto* binary = dynamic_cast<const BinarySms*>(&aMsg))
            octets += binary->data.size();
        if (octets > PushMaxDataOctets)
            throw ESoapError(FormatText(SPushDataTooLong, {octets, PushMaxDataOctets}));
    }
}

TVelmoraWSPushWebModule::TVelmoraWSPushWebModule()
{
    FActions.push_back({PushSendPath, true, true, &TVelmoraWSPushWebModule::SendAction});
}

// Must run before Dispatch: the actions use the client through the pointer set here, which is not
// owned.
void TVelmoraWSPushWebModule::Prepare(TVelmoraWSClient& aClient)
{
    Client = &aClient;
    FTargetNamespace = aClient.ParamValue(PARAM_PUSH_TARGET_NAMESPACE);
}

THttpResponse TVelmoraWSPushWebModule::Dispatch(const THttpRequest& aRequest)
{
    if (aRequest.Path.empty()) {
        // The request is const, so an empty path is filled in on a copy, which then goes the usual
        // way.
        THttpRequest request = aRequest;
        request.Path = PushSendPath;
        return Dispatch(request);
    }
    const THttpRequest& request = aRequest;
    // Exact paths come before the two prefixes below, so a registered action wins over them.
    for (const TAction& action : FActions)
        if (action.Enabled && SameText(action.PathMask, request.Path))
            return (this->*action.Handler)(request);
    if (StartsWithText(request.Path, "/soap"))
        return SoapDispatch(request);
    if (StartsWithText(request.Path, "/wsdl"))
        return PublishWsdl(request);
    // Any other path is no push: the default action would answer it 200,
    // telling a caller who mistyped the path that the push went through.
    return TextAnswer(404, "text/plain", SPushNotFound);
}

THttpResponse TVelmoraWSPushWebModule::SendAction(const THttpRequest& /*aRequest*/)
{
    Client->DoPushNotice(SOnSendAction);
    return TextAnswer(200, "text/xml", {});
}

THttpResponse TVelmoraWSPushWebModule::SoapDispatch(const THttpRequest& aRequest)
{
    // Kept optional so that the reader of the request can tell a missing header from an empty one.
    std::optional<std::string> soapAction;
    if (auto it = aRequest.Headers.find("SOAPAction"); it != aRequest.Headers.end())
        soapAction = it->second;
    try {
        // The slot is held for the parse alone. Were it held through send, a handler at work on
        // one message would keep other pushes from even being read. The semaphore is static
        // because each request has a module of its own; the guard gives the slot back when the
        // parse raises as well.
        TSoapRequest call = [&] {
            // A document's tree is many times its text: the parses at once
            // are bounded, the others wait for a slot.
            static std::counting_semaphore<PushParseSlots> slots(PushParseSlots);
            slots.acquire();
            struct TRelease {
                ~TRelease() { slots.release(); }
            } release;
            return ReadRequest(aRequest.Body, soapAction, aRequest.Path);
        }();
        // PushPPGw has the one operation send(mc).
        std::unique_ptr<MessageContainer> container =
            call.Arguments.empty() ? nullptr : TakeObject<MessageContainer>(call.Arguments[0]);
        if (!container)
            throw ESoapError(FormatText(SPushNoMessage, {""}));
        std::unique_ptr<Response> answer = send(*container);
        return TextAnswer(200, "text/xml", WriteResponse(PushPPGwInfo(), call.Operation->Name, answer.get()));
    } catch (const std::exception& E) {
        // A fault travels with status 500, so the gateway delivers again.
        return TextAnswer(500, "text/xml", WriteFault(E));
    }
}

THttpResponse TVelmoraWSPushWebModule::PublishWsdl(const THttpRequest& aRequest)
{
    // The description's address names the host the peer asked for; a Host
    // header that is not a host name or address (with a port) could put
    // anything into the document, so it is not used.
    std::string host = aRequest.Header("Host");
    const bool plain = !host.empty() && host.size() <= 255 && std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == ':' || c == '[' || c == ']';
    });
    if (!plain)
        host = "localhost";
    return TextAnswer(200, "text/xml", WriteWsdl(FTargetNamespace, "http://" + host, {&PushPPGwInfo()}));
}

// Runs one push to its end: the message is taken out of the container, measured, and passed
// through the inbox. A normal return is what becomes the SUCCESS answer, so every failure has to
// leave as an exception.
std::unique_ptr<Response> TVelmoraWSPushWebModule::send(MessageContainer& mc)
{
    Client->DoPushNotice(SInvokedSend);
    std::unique_ptr<Message> msg = TakeContainedMessage(mc);
    if (!msg)
        throw ESoapError(FormatText(SPushNoMessage, {mc.selector}));
    CheckPushedSize(*msg);
    // Read before the hand-over: the inbox gets the pointer by reference and may take the message,
    // after which its ids could no longer be read for the answer.
    const auto [refBaID, refMsgID] = TVelmoraWSClient::ConfirmIds(msg.get());
    bool queued = false;
    // Raises when the application failed on it: the fault makes the
    // gateway deliver again. A silent abort returns: the application chose
    // to drop the message, and that is an answer too.
    Client->Inbox().Dispatch(nullptr, msg, queued, TVelmoraWSInbox::TRoom());
    auto answer = std::make_unique<Response>();
    answer->baID = Client->ParamValue(PARAM_BA_ID);
    answer->code = "ISUC_RECEIVED";
    answer->description = queued ? "received" : "dropped by the application";
    answer->refBaID = refBaID;
    answer->refMsgID = refMsgID;
    answer->timestamp = std::make_unique<TXSDateTime>(TXSDateTime::NowUTC());
    answer->type_ = ResponseTypeSuccess;
    return answer;
}

// ---- the listener

namespace {

// The value of a parameter, or nothing when the parameters do not name it:
// PUSH_ALLOW set to nothing is a mistake to report, not an absence.
std::optional<std::string> ParamIfSet(const TVelmoraWSClient& aClient, std::string_view aKey)
{
    // Looks for the name among the "name=value" lines, with blanks around the name ignored. A line
    // without an equals sign does not count as setting it.
    for (const std::string& line : aClient.Params()) {
        const std::size_t equals = line.find('=');
        if (equals != std::string::npos && SameText(TrimBlanks(std::string_view(line).substr(0, equals)), aKey))
            return aClient.ParamValue(std::string(aKey));
    }
    return std::nullopt;
}

}  // namespace

// Settles who may connect before the server is set up. An explicit list is used as given; without
// one, a loopback address gets the loopback list, and any other address fails the construction, so
// that a listener open to the network needs a deliberate choice. Nothing listens until Start.
TVelmoraWSPushWebApplication::TVelmoraWSPushWebApplication(TVelmoraWSClient& aOwner)
    : FOwner(aOwner), FEndpoint(ParsePushEndpoint(aOwner.ParamValue(PARAM_PUSH_PORT)))
{
    if (const std::optional<std::string> allow = ParamIfSet(aOwner, PARAM_PUSH_ALLOW)) {
        FAllow = TPushAllowList::Parse(*allow);
    } else if (IsLoopbackAddress(FEndpoint.Address)) {
        FAllow = TPushAllowList::Loopback();
        FImplicitLoopback = true;
    } else {
        throw EVelmoraWSSettingsError(
            PARAM_PUSH_ALLOW, FormatText(SPushAllowNeeded, {FEndpoint.Address.empty() ? std::string("every address")
                                                                                      : FEndpoint.Address}));
    }
    FServer.SetBindAddress(FEndpoint.Address);
    FServer.SetPort(FEndpoint.Port);
    FServer.SetHeaderTimeoutSec(PushHeaderTimeoutSec);
    FServer.SetRequestTimeoutSec(PushRequestTimeoutSec);
    FServer.SetConnectionTimeoutSec(PushIdleTimeoutSec);
    FServer.SetConnectionLimit(PushConnectionLimit);
    FServer.SetPerAddressLimit(PushPerAddressLimit);
    FServer.SetEvictWaiting(true);
    FServer.SetMaxBodySize(PushMaxBodySize);
    // The three callbacks hold this object's address, so it must stay where it is while the server
    // runs; the destructor stops the server first.
    FServer.OnAccept = [this](const std::string& aPeer) { return Accept(aPeer); };
    FServer.OnHeader = [this](const THttpRequest& aRequest) { return Screen(aRequest); };
    FServer.OnRequest = [this](const THttpRequest& aRequest) { return Handle(aRequest); };
}

std::string TVelmoraWSPushWebApplication::ExposureText() const
{
    if (FAllow.Everyone())
        return SPushServesEveryone;
    if (FImplicitLoopback)
        return FormatText(SPushServesLoopback, {FEndpoint.Address});
    return FormatText(SPushServesList, {FAllow.Text()});
}

TVelmoraWSPushWebApplication::~TVelmoraWSPushWebApplication()
{
    FServer.Stop();
}

void TVelmoraWSPushWebApplication::Start()
{
    // The exposure line follows the start, so a start that raises leaves no claim in the log that
    // pushes are served.
    FServer.Start();
    FOwner.Log(chError, FormatLogStamp(std::chrono::system_clock::now()) + " " + ExposureText() + "\r\n");
}

// Decides on a connection by its peer's address alone. Refusals are logged at most once a second,
// so a peer that keeps knocking cannot flood the log. Of five refusals within one second the first
// is logged and four are counted; the next refusal after that second is logged with the four
// added.
bool TVelmoraWSPushWebApplication::Accept(const std::string& aPeer)
{
    if (FAllow.Allows(aPeer))
        return true;
    std::string line;
    {
        std::lock_guard<std::mutex> lock(FRefusalLock);
        const auto now = std::chrono::steady_clock::now();
        // A default time point means that nothing was logged yet, so the first refusal gets its
        // line whatever the clock says.
        if (FLastRefusalLine != std::chrono::steady_clock::time_point{} &&
            now - FLastRefusalLine < std::chrono::seconds(1)) {
            ++FRefusalsUnlogged;
            return false;
        }
        FLastRefusalLine = now;
        line = FormatLogStamp(std::chrono::system_clock::now()) + " " + FormatText(SPushRefused, {aPeer});
        if (FRefusalsUnlogged > 0)
            line += FormatText(SPushRefusedMore, {FRefusalsUnlogged});
        FRefusalsUnlogged = 0;
    }
    // Logged after the lock is released, so that a slow log does not hold up other refusals.
    FOwner.Log(chError, line + "\r\n");
    return false;
}

// Runs on the request's header: a response returned here ends the request, and nullopt lets it go
// on.
std::optional<THttpResponse> TVelmoraWSPushWebApplication::Screen(const THttpRequest& aRequest)
{
    // Refused at accept already; a second lock on the same door.
    if (!FAllow.Allows(aRequest.PeerAddress))
        return TextAnswer(403, "text/plain", SPushForbidden);
    const std::string& method = aRequest.Method;
    if (method != "GET" && method != "POST" && method != "HEAD") {
        THttpResponse refused = TextAnswer(405, "text/plain", SPushMethodNotAllowed);
        // HTTP requires a 405 answer to name the methods that are allowed.
        refused.Headers.emplace_back("Allow", "GET, POST, HEAD");
        return refused;
    }
    return std::nullopt;
}

THttpResponse TVelmoraWSPushWebApplication::Handle(const THttpRequest& aRequest)
{
    // Asked once, so that a request and its answer are either both traced or both left out.
    const bool traced = !FOwner.LogDiscarded();
    if (traced) {
        // What the peer sent goes to the response channels and the answer to the request channels:
        // the channels follow the direction of the data, in or out, not its role in this exchange.
        FOwner.Log(chResponseHeader, aRequest.Method + " " + aRequest.Path + "  [PUSH from " + aRequest.PeerAddress +
                                         " @ " + FormatLogStamp(std::chrono::system_clock::now()) + "]\r\n");
        FOwner.Log(chResponseBody, aRequest.Body);
    }
    // A module for each request, so requests handled at once share no dispatcher state, only the
    // client behind it.
    TVelmoraWSPushWebModule module;
    module.Prepare(FOwner);
    THttpResponse response = module.Dispatch(aRequest);
    if (traced) {
        FOwner.Log(chRequestHeader, "HTTP/1.1 " + std::to_string(response.Status) + "  [PUSH to " +
                                        aRequest.PeerAddress + " @ " +
                                        FormatLogStamp(std::chrono::system_clock::now()) + "]\r\n");
        FOwner.Log(chRequestBody, response.Body);
    }
    return response;
}

}  // namespace sorvik
