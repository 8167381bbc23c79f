#include "client/HttpServer.h"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <system_error>

#include "client/HttpHeaderCheck.h"
#include "connect/ConnectHelpers.h"
#include "connect/Exceptions.h"
#include "connect/TextHelpers.h"

namespace sorvik {

bool THttpNameLess::operator()(const std::string& aLeft, const std::string& aRight) const
{
    return CompareText(aLeft, aRight) < 0;
}

// A missing header and one with an empty value both give an empty string, so a caller cannot tell
// them apart here.
std::string THttpRequest::Header(const std::string& aName) const
{
    auto it = Headers.find(aName);
    return it == Headers.end() ? std::string() : it->second;
}

namespace {

std::string ReadWholeFile(const std::string& aFile)
{
    std::ifstream in(aFile, std::ios::binary);
    if (!in)
        throw Exception("Cannot read file " + aFile);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// What one request collects across the library's calls of the handler.
struct TRequestState {
    THttpRequest Request;
};

// Body source of a response that breaks off half-way.
struct TBrokenBody {
    std::string Body;
    std::size_t Limit = 0;
};

// The response is announced with the full size of Body, but the reader stops at Limit. For a body
// of 10 bytes Limit is 5: positions 0 to 4 are delivered, and the call at position 5 reports an
// error, so the library drops the connection with 5 bytes still owed.
ssize_t BrokenBodyReader(void* aCls, std::uint64_t aPos, char* aBuf, std::size_t aMax)
{
    auto* body = static_cast<TBrokenBody*>(aCls);
    if (aPos >= body->Limit)
        return MHD_CONTENT_READER_END_WITH_ERROR;
    const std::size_t n = std::min<std::size_t>(aMax, body->Limit - static_cast<std::size_t>(aPos));
    std::memcpy(aBuf, body->Body.data() + aPos, n);
    return static_cast<ssize_t>(n);
}

void FreeBrokenBody(void* aCls)
{
    delete static_cast<TBrokenBody*>(aCls);  // owned by the library's response since creation
}

enum MHD_Result CollectHeader(void* aCls, enum MHD_ValueKind, const char* aKey, const char* aValue)
{
    static_cast<THttpHeaderMap*>(aCls)->emplace(aKey, aValue ? aValue : "");
    return MHD_YES;
}

// emplace does not overwrite, so an argument given twice keeps its first value; one without a
// value is stored as empty.
enum MHD_Result CollectArgument(void* aCls, enum MHD_ValueKind, const char* aKey, const char* aValue)
{
    static_cast<std::map<std::string, std::string>*>(aCls)->emplace(aKey, aValue ? aValue : "");
    return MHD_YES;
}

// Gives an empty string for no address and for families other than IPv4 and IPv6. Admit compares
// these texts to count the connections of one peer, so accept and Notify must both name a peer
// through this function.
std::string AddressText(const sockaddr* aAddress)
{
    if (!aAddress)
        return {};
    char text[INET6_ADDRSTRLEN] = {};
    const sockaddr* address = aAddress;
    if (address->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
    } else if (address->sa_family == AF_INET6) {
        const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        // A listener on every address sees IPv4 peers as mapped IPv6
        // addresses; name them as they are known.
        if (IN6_IS_ADDR_V4MAPPED(&v6))
            inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text);
        else
            inet_ntop(AF_INET6, &v6, text, sizeof text);
    }
    return text;
}

std::string PeerAddressOf(MHD_Connection* aConnection)
{
    const MHD_ConnectionInfo* info = MHD_get_connection_info(aConnection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    return info ? AddressText(info->client_addr) : std::string();
}

// RFC 9110 token characters, those of a header name.
bool TokenChar(char aChar)
{
    if ((aChar >= 'a' && aChar <= 'z') || (aChar >= 'A' && aChar <= 'Z') || (aChar >= '0' && aChar <= '9'))
        return true;
    // strchr also finds the terminating zero of its list, so a zero byte has to be excluded by
    // hand.
    return std::strchr("!#$%&'*+-.^_`|~", aChar) != nullptr && aChar != '\0';
}

std::string TrimmedLower(std::string_view aText)
{
    while (!aText.empty() && (aText.front() == ' ' || aText.front() == '\t'))
        aText.remove_prefix(1);
    while (!aText.empty() && (aText.back() == ' ' || aText.back() == '\t'))
        aText.remove_suffix(1);
    return LowerCaseAscii(std::string(aText));
}

// The record that Notify attached to the connection, or null when there is none; the functions
// that arm and disarm deadlines accept null.
void* SocketContextOf(MHD_Connection* aConnection)
{
    const MHD_ConnectionInfo* info = MHD_get_connection_info(aConnection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? info->socket_context : nullptr;
}

gnutls_session_t TlsSessionOf(MHD_Connection* aConnection)
{
    const MHD_ConnectionInfo* info = MHD_get_connection_info(aConnection, MHD_CONNECTION_INFO_GNUTLS_SESSION);
    return info ? static_cast<gnutls_session_t>(info->tls_session) : nullptr;
}

// The path's and the query's %-escapes decoded in place, as the library
// does, except %00: a NUL would end the text there, so "/messages/1%00"
// would read as "/messages/1". It stays as written and names nothing.
std::size_t UnescapeKeepingNul(void*, MHD_Connection*, char* aText)
{
    char* out = aText;
    for (const char* in = aText; *in;) {
        const int high = in[0] == '%' ? HexDigitValue(in[1]) : -1;
        const int low = high >= 0 ? HexDigitValue(in[2]) : -1;
        if (low >= 0 && high * 16 + low != 0) {
            *out++ = static_cast<char>(high * 16 + low);
            in += 3;
        } else {
            *out++ = *in++;
        }
    }
    *out = '\0';
    return static_cast<std::size_t>(out - aText);
}

}  // namespace

struct THttpServerGlue {
    static enum MHD_Result Access(void* aCls, MHD_Connection* aConnection, const char* aUrl, const char* aMethod,
                                  const char* aVersion, const char* aUploadData, std::size_t* aUploadSize,
                                  void** aConCls)
    {
        auto* server = static_cast<THttpServer*>(aCls);
        auto* state = static_cast<TRequestState*>(*aConCls);
        if (!state) {
            // First call: the header is in; the body follows in later calls.
            auto fresh = std::make_unique<TRequestState>();
            fresh->Request.Method = aMethod ? aMethod : "";
            fresh->Request.Path = aUrl ? aUrl : "";
            MHD_get_connection_values(aConnection, MHD_HEADER_KIND, CollectHeader, &fresh->Request.Headers);
            MHD_get_connection_values(aConnection, MHD_GET_ARGUMENT_KIND, CollectArgument, &fresh->Request.Query);
            fresh->Request.PeerAddress = PeerAddressOf(aConnection);
            if (gnutls_session_t session = TlsSessionOf(aConnection))
                if (const char* name = gnutls_protocol_get_name(gnutls_protocol_get_version(session)))
                    fresh->Request.TlsProtocol = name;
            auto* watched = static_cast<THttpServer::TWatched*>(SocketContextOf(aConnection));
            server->ArmBodyDeadline(watched);
            std::string fault = THttpServer::FramingFault(fresh->Request.Headers);
            if (fault.empty())
                fault = THttpHeaderCheck::HostFault(aVersion ? aVersion : "", fresh->Request.Headers);
            if (fault.empty())
                fault = THttpHeaderCheck::ValueFault(aConnection, aMethod, aVersion);
            const std::string length = fresh->Request.Header("Content-Length");
            const bool tooLarge = !length.empty() && std::strtoull(length.c_str(), nullptr, 10) > server->FMaxBodySize;
            *aConCls = fresh.release();  // released in Completed
            if (!fault.empty()) {
                // What follows the header cannot be trusted to be this
                // request's body: nothing more is read from the connection.
                THttpResponse bad;
                bad.Status = MHD_HTTP_BAD_REQUEST;
                bad.Headers.emplace_back("Content-Type", "text/plain");
                bad.Headers.emplace_back("Connection", "close");
                bad.Body = fault;
                return Queue(aConnection, bad);
            }
            // Before a byte of the body is read.
            if (std::optional<THttpResponse> early =
                    server->DispatchHeader(static_cast<TRequestState*>(*aConCls)->Request))
                return Queue(aConnection, *early);
            if (tooLarge)
                return Queue(aConnection, TooLarge());
            return MHD_YES;
        }
        if (*aUploadSize != 0) {
            if (state->Request.Body.size() + *aUploadSize > server->FMaxBodySize)
                return MHD_NO;  // a chunked body past the cap: drop the connection rather than drain it
            state->Request.Body.append(aUploadData, *aUploadSize);
            *aUploadSize = 0;
            return MHD_YES;
        }
        // The whole request is in; what the handler takes is not the peer's time.
        server->DisarmHeaderDeadline(static_cast<THttpServer::TWatched*>(SocketContextOf(aConnection)));
        if (!server->FClientCaPem.empty()) {
            // The handshake already refused peers without a valid
            // certificate; this is the second lock on the same door.
            gnutls_session_t session = TlsSessionOf(aConnection);
            unsigned status = 0;
            state->Request.PeerCertificateVerified =
                session && gnutls_certificate_verify_peers2(session, &status) == GNUTLS_E_SUCCESS && status == 0;
            if (!state->Request.PeerCertificateVerified) {
                THttpResponse forbidden;
                forbidden.Status = MHD_HTTP_FORBIDDEN;
                forbidden.Headers.emplace_back("Content-Type", "text/plain");
                forbidden.Body = "Client certificate required";
                return Queue(aConnection, forbidden);
            }
        }
        THttpResponse response = server->Dispatch(state->Request);
        if (response.DelayMs > 0)
            server->WaitForStop(std::chrono::milliseconds(response.DelayMs));
        return Queue(aConnection, response);
    }

    static THttpResponse TooLarge()
    {
        THttpResponse tooLarge;
        tooLarge.Status = 413;
        tooLarge.Headers.emplace_back("Content-Type", "text/plain");
        tooLarge.Body = "Request body too large";
        return tooLarge;
    }

    static void Completed(void* aCls, MHD_Connection* aConnection, void** aConCls,
                          enum MHD_RequestTerminationCode /*aCode*/)
    {
        delete static_cast<TRequestState*>(*aConCls);  // created in Access
        *aConCls = nullptr;
        auto* server = static_cast<THttpServer*>(aCls);
        // Starts the wait for the next request on a kept-alive connection. If the connection is
        // closing instead, Notify soon removes the record.
        server->ArmHeaderDeadline(static_cast<THttpServer::TWatched*>(SocketContextOf(aConnection)), true);
    }

    static enum MHD_Result Accept(void* aCls, const sockaddr* aAddress, socklen_t /*aLength*/)
    {
        return static_cast<THttpServer*>(aCls)->Admit(AddressText(aAddress)) ? MHD_YES : MHD_NO;
    }

    // Before the handshake of each new connection: turn the library's
    // "request a client certificate" into "require a valid one", so that a
    // peer without one fails the handshake itself.
    static void Notify(void* aCls, MHD_Connection* aConnection, void** aSocketContext,
                       enum MHD_ConnectionNotificationCode aCode)
    {
        auto* server = static_cast<THttpServer*>(aCls);
        if (aCode == MHD_CONNECTION_NOTIFY_CLOSED) {
            // Called before the library closes the socket, so the watcher
            // never shuts down a number that another connection got since.
            auto* watched = static_cast<THttpServer::TWatched*>(*aSocketContext);
            if (watched) {
                {
                    std::lock_guard lock(server->FWatchLock);
                    std::erase(server->FWatched, watched);
                }
                delete watched;  // created below, at the connection's start
                *aSocketContext = nullptr;
            }
            return;
        }
        if (aCode != MHD_CONNECTION_NOTIFY_STARTED)
            return;
        // The record is armed before it enters FWatched, so the watcher cannot see it without a
        // deadline. ArmHeaderDeadline takes FWatchLock itself and therefore has to be called
        // before the lock is taken here.
        if (const MHD_ConnectionInfo* info = MHD_get_connection_info(aConnection, MHD_CONNECTION_INFO_CONNECTION_FD)) {
            auto watched = std::make_unique<THttpServer::TWatched>();
            watched->Socket = info->connect_fd;
            watched->Peer = PeerAddressOf(aConnection);
            server->ArmHeaderDeadline(watched.get(), false);
            std::lock_guard lock(server->FWatchLock);
            server->FWatched.push_back(watched.get());
            *aSocketContext = watched.release();  // deleted at MHD_CONNECTION_NOTIFY_CLOSED
        }
        if (server->FClientCaPem.empty())
            return;
        if (gnutls_session_t session = TlsSessionOf(aConnection)) {
            // Both calls are needed: the first makes a missing certificate an error, the second
            // has GnuTLS verify the one presented during the handshake. No host name is given, so
            // the chain to the client CA is checked and not the name in the certificate.
            gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
            gnutls_session_set_verify_cert(session, nullptr, 0);
        }
    }

    static enum MHD_Result Queue(MHD_Connection* aConnection, const THttpResponse& aResponse)
    {
        MHD_Response* response = nullptr;
        if (aResponse.ResetMidBody) {
            auto body = std::make_unique<TBrokenBody>();
            body->Body = aResponse.Body;
            body->Limit = aResponse.Body.size() / 2;
            // The full size is announced although the reader stops at half. The library frees the
            // body through FreeBrokenBody once it has a response; if creation fails, the
            // unique_ptr still owns it and frees it.
            response = MHD_create_response_from_callback(aResponse.Body.size(), 4096, BrokenBodyReader, body.get(),
                                                         FreeBrokenBody);
            if (response)
                body.release();  // now the response's
        } else {
            // The body must be copied: the caller's response is a local that is gone before the
            // library has sent it.
            response = MHD_create_response_from_buffer(aResponse.Body.size(), const_cast<char*>(aResponse.Body.data()),
                                                       MHD_RESPMEM_MUST_COPY);
        }
        if (!response)
            return MHD_NO;
        for (const auto& [name, value] : aResponse.Headers)
            MHD_add_response_header(response, name.c_str(), value.c_str());
        const enum MHD_Result result =
            MHD_queue_response(aConnection, static_cast<unsigned>(aResponse.Status), response);
        // Gives up this function's own reference. A queued response is kept alive by the library
        // until it has been sent; one that could not be queued is freed here.
        MHD_destroy_response(response);
        return result;
    }
};

THttpServer::THttpServer() = default;

// The library's threads and the watcher hold a pointer to this object, so they must have ended
// before its members go.
THttpServer::~THttpServer()
{
    Stop();
}

void THttpServer::SetTlsCertificate(const std::string& aCertPem, const std::string& aKeyPem)
{
    FCertPem = aCertPem;
    FKeyPem = aKeyPem;
}

// Both files are read before either member changes, so an unreadable one throws and leaves the
// previous pair in place.
void THttpServer::SetTlsCertificateFiles(const std::string& aCertFile, const std::string& aKeyFile)
{
    SetTlsCertificate(ReadWholeFile(aCertFile), ReadWholeFile(aKeyFile));
}

// An empty text turns the demand for client certificates off: Start, Notify and Access each test
// for it. Set it while the server is stopped, because connection threads read it without a lock.
void THttpServer::SetTlsClientCA(const std::string& aCaPem)
{
    FClientCaPem = aCaPem;
}

void THttpServer::SetTlsClientCAFile(const std::string& aCaFile)
{
    SetTlsClientCA(ReadWholeFile(aCaFile));
}

// Returns a bound, listening socket that the caller then owns, or throws with the system's reason.
// An empty FBindAddress means every address, tried first as one IPv6 socket that also takes IPv4.
// Otherwise the text must be a numeric IPv4 or IPv6 address, as host names are not resolved.
int THttpServer::Listen()
{
    sockaddr_storage address{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    const bool everyAddress = FBindAddress.empty();
    if (everyAddress) {
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_any;
        length = sizeof(sockaddr_in6);
    } else if (inet_pton(AF_INET, FBindAddress.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        length = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, FBindAddress.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        length = sizeof(sockaddr_in6);
    } else {
        throw Exception("Invalid bind address " + FBindAddress);
    }
    int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 && everyAddress && errno == EAFNOSUPPORT) {
        // A system without IPv6: every IPv4 address.
        address = {};
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_ANY);
        length = sizeof(sockaddr_in);
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    }
    // The error number comes in as an argument, so it is fixed before close can overwrite errno.
    const auto fail = [&](int aError) {
        if (fd >= 0)
            ::close(fd);
        throw EListenError(
            FormatText(SCannotListen, {static_cast<int>(FPort), everyAddress ? "all addresses" : FBindAddress,
                                       std::system_category().message(aError)}),
            aError);
    };
    if (fd < 0)
        fail(errno);
    if (address.ss_family == AF_INET)
        v4->sin_port = htons(FPort);
    else
        v6->sin6_port = htons(FPort);
    const int on = 1, off = 0;
    // A port whose last connections linger in TIME_WAIT can be taken again;
    // one that another socket listens on still cannot.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Set explicitly in both directions, so that the system's default does not matter: off lets
    // the socket for every address take IPv4 peers, on keeps a socket bound to one IPv6 address to
    // IPv6.
    if (address.ss_family == AF_INET6)
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, everyAddress ? &off : &on, sizeof on);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 || ::listen(fd, SOMAXCONN) != 0)
        fail(errno);
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    // With port 0 the system picks a free port, and this puts the real one into FPort. The value
    // stays there after Stop, so a later Start asks for that same port again.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) == 0)
        FPort = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(&bound)->sin_port
                                                 : reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port);
    return fd;
}

void THttpServer::Start()
{
    if (FDaemon)
        throw Exception("HTTP server is already running");
    if (IsTls() && MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES)
        throw Exception("HTTPS is not supported by this build of libmicrohttpd");
    if (!FClientCaPem.empty() && !IsTls())
        throw Exception("A client CA needs a server certificate");
    {
        std::lock_guard lock(FStopLock);
        FStopping = false;
    }
    // Bound here rather than by the library, which would only say that it
    // failed: the caller learns why (in use, no permission).
    const int listenSocket = Listen();

    // Room for the connections that make room: one cut at accept is
    // counted by the library until its thread has ended.
    const unsigned libraryLimit = FEvictWaiting ? FConnectionLimit + FConnectionLimit / 4 + 1 : FConnectionLimit;
    std::vector<MHD_OptionItem> options = {
        {MHD_OPTION_LISTEN_SOCKET, listenSocket, nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(FConnectionTimeoutSec), nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(libraryLimit), nullptr},
        {MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<intptr_t>(FPerAddressLimit), nullptr},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&THttpServerGlue::Completed), this},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&THttpServerGlue::Notify), this},
        {MHD_OPTION_UNESCAPE_CALLBACK, reinterpret_cast<intptr_t>(&UnescapeKeepingNul), nullptr},
    };
    unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL;
    if (IsTls()) {
        flags |= MHD_USE_TLS;
        options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(FCertPem.c_str())});
        options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(FKeyPem.c_str())});
        if (!FTlsPriorities.empty())
            options.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(FTlsPriorities.c_str())});
        if (!FClientCaPem.empty())
            options.push_back({MHD_OPTION_HTTPS_MEM_TRUST, 0, const_cast<char*>(FClientCaPem.c_str())});
    }
    options.push_back({MHD_OPTION_END, 0, nullptr});

    // From here the library owns the listening socket and closes it when
    // stopped.
    FDaemon = MHD_start_daemon(flags, FPort, &THttpServerGlue::Accept, this, &THttpServerGlue::Access, this,
                               MHD_OPTION_ARRAY, options.data(), MHD_OPTION_END);
    if (!FDaemon)
        throw Exception("Cannot start the HTTP server on " + FBindAddress + ":" + std::to_string(FPort));
    if (FHeaderTimeoutSec > 0) {
        {
            std::lock_guard lock(FWatchLock);
            FWatchStop = false;
        }
        FWatchThread = std::thread([this] { WatchHeaders(); });
    }
}

// Does nothing when the server is not running, so it may be called twice. FStopping is set first
// to wake the threads waiting out a delay, which the library joins further down. No callback of
// this server may call it, as its thread would then wait for itself.
void THttpServer::Stop()
{
    if (!FDaemon)
        return;
    {
        std::lock_guard lock(FStopLock);
        FStopping = true;
    }
    FStopChanged.notify_all();
    if (FWatchThread.joinable()) {
        {
            std::lock_guard lock(FWatchLock);
            FWatchStop = true;
        }
        FWatchWake.notify_all();
        FWatchThread.join();
    }
    MHD_stop_daemon(FDaemon);  // joins the listener and every connection thread
    FDaemon = nullptr;
}

// Marks the connection as waiting for its peer: Deadline is for the watcher, Since for the choice
// in Admit. With a header timeout of 10 seconds and a connection timeout of 60, a new connection
// gets 10 seconds and a kept-alive one 70. With a header timeout of 0 no watcher runs, but Admit
// can still choose the record.
void THttpServer::ArmHeaderDeadline(TWatched* aWatched, bool aAfterRequest)
{
    if (!aWatched)
        return;
    auto wait = std::chrono::seconds(FHeaderTimeoutSec);
    // A kept-alive connection may be idle before its next request begins.
    if (aAfterRequest)
        wait += std::chrono::seconds(FConnectionTimeoutSec);
    std::lock_guard lock(FWatchLock);
    const auto now = std::chrono::steady_clock::now();
    aWatched->Armed = true;
    aWatched->Since = now;
    aWatched->Deadline = now + wait;
}

// Called once the header is in, to allow for the body. The deadline is moved on, not counted anew:
// with 10 seconds for the header and 60 for the request, 50 are added. A request timeout of 0
// lifts the limit, and one no longer than the header timeout leaves the deadline as it was.
void THttpServer::ArmBodyDeadline(TWatched* aWatched)
{
    if (!aWatched)
        return;
    std::lock_guard lock(FWatchLock);
    if (FRequestTimeoutSec > FHeaderTimeoutSec && FHeaderTimeoutSec > 0)
        aWatched->Deadline += std::chrono::seconds(FRequestTimeoutSec - FHeaderTimeoutSec);
    else if (FRequestTimeoutSec == 0)
        aWatched->Armed = false;
}

// Decides on a new connection before the library sets it up. The owner's screen comes first; then,
// when the server is full, one waiting connection may be cut to make room. Connections whose
// request is being handled are not armed and so cannot be chosen.
bool THttpServer::Admit(const std::string& aPeer)
{
    if (OnAccept) {
        try {
            if (!OnAccept(aPeer))
                return false;
        } catch (...) {
            return false;  // a screen that fails admits nobody
        }
    }
    // Without eviction the library was given FConnectionLimit itself and applies it alone.
    if (!FEvictWaiting)
        return true;
    std::lock_guard lock(FWatchLock);
    std::map<std::string, unsigned> held;
    unsigned live = 0;
    for (const TWatched* watched : FWatched) {
        if (watched->Evicted)
            continue;
        ++live;
        ++held[watched->Peer];
    }
    // Evicted connections are left out of this count, though the library still counts them until
    // their threads end. That is why Start gives it a higher limit: for 100 connections it is told
    // 100 + 25 + 1 = 126.
    if (live < FConnectionLimit)
        return true;
    const unsigned mine = held[aPeer];
    const auto now = std::chrono::steady_clock::now();
    TWatched* greedy = nullptr;  // the longest waiting of an address with more than its share
    TWatched* oldest = nullptr;
    for (TWatched* watched : FWatched) {
        if (watched->Evicted || !watched->Armed)
            continue;
        // The address must hold more than the newcomer's would after being admitted. If the
        // newcomer's address holds none, one with 2 connections qualifies (2 > 1) and one with a
        // single connection does not, so two peers cannot keep displacing each other by this rule.
        if (held[watched->Peer] > mine + 1 && (!greedy || watched->Since < greedy->Since))
            greedy = watched;
        if (!oldest || watched->Since < oldest->Since)
            oldest = watched;
    }
    TWatched* victim = greedy;
    // With no such address, the longest waiting connection goes, but only after FEvictAfterMs,
    // which gives a peer that has just connected time to send its request.
    if (!victim && oldest && now - oldest->Since >= std::chrono::milliseconds(FEvictAfterMs))
        victim = oldest;
    if (!victim)
        return false;
    // Wakes the connection's thread, which then closes it.
    ::shutdown(victim->Socket, SHUT_RDWR);
    // Unlike Armed, this mark is not taken back. Completed may arm the record again while its
    // thread is ending, and the mark keeps it from being counted or chosen a second time.
    victim->Evicted = true;
    victim->Armed = false;
    return true;
}

// Returns the reason to refuse the request, or an empty string when its headers leave no doubt
// where the body ends. Access sends the reason as the body of a 400 response.
std::string THttpServer::FramingFault(const THttpHeaderMap& aHeaders)
{
    std::string length, coding;
    bool hasLength = false, hasCoding = false;
    for (const auto& [name, value] : aHeaders) {
        if (name.empty() || !std::all_of(name.begin(), name.end(), TokenChar))
            return "Malformed header name";
        if (SameText(name, "Content-Length")) {
            const std::string trimmed = TrimmedLower(value);
            if (trimmed.empty() ||
                !std::all_of(trimmed.begin(), trimmed.end(), [](char c) { return c >= '0' && c <= '9'; }))
                return "Malformed Content-Length";
            // Repeated lengths pass if they agree as text once trimmed: "12" and " 12 " do, "12"
            // and "012" do not.
            if (hasLength && trimmed != length)
                return "Conflicting Content-Length values";
            length = trimmed;
            hasLength = true;
        } else if (SameText(name, "Transfer-Encoding")) {
            // Several fields count as one list, as HTTP defines it. "gzip" and "chunked" become
            // "gzip,chunked", which is refused below, since chunked on its own is the one coding
            // accepted.
            coding += (hasCoding ? "," : "") + value;
            hasCoding = true;
        }
    }
    if (hasCoding && hasLength)
        return "Content-Length together with Transfer-Encoding";
    if (hasCoding && TrimmedLower(coding) != "chunked")
        return "Unsupported transfer coding";
    return {};
}

// From here until Completed arms it again, neither the watcher nor Admit will cut the connection,
// however long the handler takes.
void THttpServer::DisarmHeaderDeadline(TWatched* aWatched)
{
    if (!aWatched)
        return;
    std::lock_guard lock(FWatchLock);
    aWatched->Armed = false;
}

// Looks at all connections about ten times a second, so a peer may be cut a little after its
// deadline. The wait releases FWatchLock, which lets connections be added, armed and removed
// between rounds, and Stop's notification ends it early.
void THttpServer::WatchHeaders()
{
    std::unique_lock lock(FWatchLock);
    while (!FWatchStop) {
        const auto now = std::chrono::steady_clock::now();
        for (TWatched* watched : FWatched) {
            if (FHeaderTimeoutSec > 0 && watched->Armed && now >= watched->Deadline) {
                // Wakes the connection's thread, which then closes it.
                ::shutdown(watched->Socket, SHUT_RDWR);
                // Keeps the following rounds from shutting the same socket down again while its
                // thread is still closing it.
                watched->Armed = false;
            }
        }
        FWatchWake.wait_for(lock, std::chrono::milliseconds(100), [this] { return FWatchStop; });
    }
}

// Returns true when the server is stopping and false when the time ran out. The flag is tested
// before waiting, so a call made after Stop has begun returns at once.
bool THttpServer::WaitForStop(std::chrono::milliseconds aTimeout)
{
    std::unique_lock lock(FStopLock);
    return FStopChanged.wait_for(lock, aTimeout, [this] { return FStopping; });
}

THttpResponse THttpServer::DoRequest(const THttpRequest& aRequest)
{
    if (OnRequest)
        return OnRequest(aRequest);
    THttpResponse notFound;
    notFound.Status = 404;
    notFound.Headers.emplace_back("Content-Type", "text/plain");
    notFound.Body = "Not found";
    return notFound;
}

// No value means that the request goes on to its body; a response ends it there. An exception must
// not pass through the library's C code, so it becomes a 500 response, and the body is not
// collected.
std::optional<THttpResponse> THttpServer::DispatchHeader(const THttpRequest& aRequest) noexcept
{
    if (!OnHeader)
        return std::nullopt;
    try {
        return OnHeader(aRequest);
    } catch (const std::exception& E) {
        THttpResponse failed;
        failed.Status = 500;
        failed.Headers.emplace_back("Content-Type", "text/plain");
        failed.Body = E.what();
        return failed;
    } catch (...) {
        THttpResponse failed;
        failed.Status = 500;
        return failed;
    }
}

// Turns whatever DoRequest throws into a 500 response, for the same reason as DispatchHeader: the
// caller is a callback of a C library.
THttpResponse THttpServer::Dispatch(const THttpRequest& aRequest) noexcept
{
    THttpResponse failed;
    failed.Status = 500;
    failed.Headers.emplace_back("Content-Type", "text/plain");
    try {
        return DoRequest(aRequest);
    } catch (const std::exception& E) {
        failed.Body = E.what();
    } catch (...) {
        failed.Body = "Internal server error";
    }
    return failed;
}

}  // namespace sorvik
