// A small HTTP and HTTPS server over libmicrohttpd, for the push listener and
// the gateway simulator: one thread per connection, so that a handler may
// hold a call (a long-poll receive) without stalling other connections.
// Every limit that keeps a slow or greedy peer from tying it up is set
// explicitly rather than left to the library's defaults.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "connect/Exceptions.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace sorvik {

// Orders header names without regard to letter case.
struct THttpNameLess {
    bool operator()(const std::string& aLeft, const std::string& aRight) const;
};

using THttpHeaderMap = std::multimap<std::string, std::string, THttpNameLess>;

struct THttpRequest {
    std::string Method;
    std::string Path;                          // without the query
    std::map<std::string, std::string> Query;  // decoded arguments of the query
    THttpHeaderMap Headers;                    // names compared without case
    std::string Body;
    std::string PeerAddress;               // numeric, e.g. "127.0.0.1"
    bool PeerCertificateVerified = false;  // HTTPS with a trusted CA only
    std::string TlsProtocol;               // e.g. "TLS1.3"; empty over plain HTTP

    // The first value of the header, or empty.
    std::string Header(const std::string& aName) const;
};

struct THttpResponse {
    int Status = 200;
    std::vector<std::pair<std::string, std::string>> Headers;
    std::string Body;

    // Failure injection for the tests and the gateway simulator.
    // Wait this long before answering; cut short when the server stops.
    std::uint32_t DelayMs = 0;
    // Announce the full body length, send only the first half of the body,
    // then drop the connection: the peer sees a reset mid-response.
    bool ResetMidBody = false;
};

using THttpRequestEvent = std::function<THttpResponse(const THttpRequest& aRequest)>;
// Sees a request once its header is in, before a byte of its body is read
// (Body is empty): an answer returned here is sent at once, and neither the
// body nor OnRequest is touched.
using THttpHeaderEvent = std::function<std::optional<THttpResponse>(const THttpRequest& aRequest)>;

inline constexpr const char* SCannotListen = "Cannot listen on port %d (%s): %s";

// The listener could not take its port; Error() is the system's error
// number, so that a caller can tell a port another program holds (which may
// be free later) from one it may never have.
class EListenError : public Exception {
public:
    EListenError(const std::string& aMessage, int aError) : Exception(aMessage), FError(aError) {}
    int Error() const { return FError; }

private:
    int FError;
};

class THttpServer {
public:
    THttpServer();
    virtual ~THttpServer();  // stops
    THttpServer(const THttpServer&) = delete;
    THttpServer& operator=(const THttpServer&) = delete;

    // Settings, read by Start; changing them while running has no effect
    // until the next Start.
    // A numeric IPv4 or IPv6 address; empty: every local address, IPv6 and
    // IPv4 alike where the system has both.
    const std::string& BindAddress() const { return FBindAddress; }
    void SetBindAddress(const std::string& aAddress) { FBindAddress = aAddress; }
    // 0 lets the system choose; Port() gives the chosen port after Start.
    std::uint16_t Port() const { return FPort; }
    void SetPort(std::uint16_t aPort) { FPort = aPort; }
    // Idle time after which a connection is closed.
    unsigned ConnectionTimeoutSec() const { return FConnectionTimeoutSec; }
    void SetConnectionTimeoutSec(unsigned aSeconds) { FConnectionTimeoutSec = aSeconds; }
    // The header of a request must be complete within this time of the
    // connection's start, or of the end of its previous request plus the
    // idle time; else the connection is cut. A peer that drips its header
    // a byte at a time never lets the idle timer fire. 0: no such limit.
    unsigned HeaderTimeoutSec() const { return FHeaderTimeoutSec; }
    void SetHeaderTimeoutSec(unsigned aSeconds) { FHeaderTimeoutSec = aSeconds; }
    // The whole request, header and body, must be in within this time of
    // the moment its header was awaited; a body dripped a byte at a time
    // is cut like a dripped header. Counts only with a header timeout set.
    // 0: the header timeout alone.
    unsigned RequestTimeoutSec() const { return FRequestTimeoutSec; }
    void SetRequestTimeoutSec(unsigned aSeconds) { FRequestTimeoutSec = aSeconds; }
    unsigned ConnectionLimit() const { return FConnectionLimit; }
    void SetConnectionLimit(unsigned aLimit) { FConnectionLimit = aLimit; }
    unsigned PerAddressLimit() const { return FPerAddressLimit; }
    void SetPerAddressLimit(unsigned aLimit) { FPerAddressLimit = aLimit; }
    // With every connection slot taken, a new connection makes room by
    // cutting one that is still waiting for its request (none that is being
    // answered): first from an address that holds more slots than the
    // newcomer's would, else the one that has waited longest, if it has
    // waited EvictAfterMs. Peers that hold slots without sending a request
    // then cannot lock out one that pushes. Off: the newcomer is refused.
    bool EvictWaiting() const { return FEvictWaiting; }
    void SetEvictWaiting(bool aOn, unsigned aAfterMs = 1000)
    {
        FEvictWaiting = aOn;
        FEvictAfterMs = aAfterMs;
    }
    // A request body larger than this is answered 413 without the handler.
    std::size_t MaxBodySize() const { return FMaxBodySize; }
    void SetMaxBodySize(std::size_t aSize) { FMaxBodySize = aSize; }

    // HTTPS: the server's certificate (chain) and key as PEM text. Empty
    // certificate: plain HTTP.
    void SetTlsCertificate(const std::string& aCertPem, const std::string& aKeyPem);
    void SetTlsCertificateFiles(const std::string& aCertFile, const std::string& aKeyFile);
    // Demand a client certificate issued by one of these CAs (PEM); a peer
    // without one fails the handshake. Empty: no client certificate asked.
    void SetTlsClientCA(const std::string& aCaPem);
    void SetTlsClientCAFile(const std::string& aCaFile);
    bool IsTls() const { return !FCertPem.empty(); }
    // GnuTLS priority string; empty: the library's default.
    void SetTlsPriorities(const std::string& aPriorities) { FTlsPriorities = aPriorities; }

    // Raises EListenError when the port cannot be bound (SCannotListen, with
    // the system's reason), Exception when TLS is unavailable.
    void Start();
    // Wakes delayed handlers, closes the listener and joins every
    // connection thread; a handler still holding a call delays it, so
    // handlers that hold wait with WaitForStop. Idempotent.
    void Stop();
    bool Running() const { return FDaemon != nullptr; }

    // For handlers that hold a call: waits up to aTimeout, returns true
    // at once when the server is stopping.
    bool WaitForStop(std::chrono::milliseconds aTimeout);

    // Runs on the connection's thread, concurrently with other requests.
    // An exception becomes a 500 answer with its message as the body.
    THttpRequestEvent OnRequest;
    // Runs on the connection's thread; an exception becomes a 500 answer.
    THttpHeaderEvent OnHeader;
    // Asked on the listener's thread for each new connection, with the
    // peer's numeric address (IPv4-mapped peers as IPv4), before it takes a
    // slot: false closes it at once. Must not block. Unset: every peer.
    std::function<bool(const std::string& aPeer)> OnAccept;

    // The framing of a request whose header is in: an empty text when it
    // is sound, else why it is refused. A request with both Content-Length
    // and Transfer-Encoding, with two different lengths, a header name
    // that is not a token (whitespace before the colon), or a transfer
    // coding other than chunked alone could be read one way here and
    // another way by a proxy in front: such a request is answered 400 and
    // its connection closed.
    static std::string FramingFault(const THttpHeaderMap& aHeaders);

protected:
    virtual THttpResponse DoRequest(const THttpRequest& aRequest);

private:
    friend struct THttpServerGlue;  // the library's callbacks
    THttpResponse Dispatch(const THttpRequest& aRequest) noexcept;
    std::optional<THttpResponse> DispatchHeader(const THttpRequest& aRequest) noexcept;
    // Binds and listens; returns the socket, raises SCannotListen.
    int Listen();
    void WatchHeaders();

    // A connection, watched by FWatchThread while its request is awaited.
    struct TWatched {
        int Socket = -1;
        std::string Peer;
        bool Armed = false;                                // its request (header or body) is awaited
        bool Evicted = false;                              // cut to make room; no longer counted
        std::chrono::steady_clock::time_point Since{};     // the request began to be awaited
        std::chrono::steady_clock::time_point Deadline{};  // of the header, then of the whole request
    };
    void ArmHeaderDeadline(TWatched* aWatched, bool aAfterRequest);
    // The header is in: the rest of the request has until the request deadline.
    void ArmBodyDeadline(TWatched* aWatched);
    void DisarmHeaderDeadline(TWatched* aWatched);
    // At accept: whether aPeer may have a slot, cutting a waiting
    // connection to make room when every slot is taken.
    bool Admit(const std::string& aPeer);

    std::string FBindAddress = "127.0.0.1";
    std::uint16_t FPort = 0;
    unsigned FConnectionTimeoutSec = 60;
    unsigned FHeaderTimeoutSec = 0;
    unsigned FRequestTimeoutSec = 0;
    bool FEvictWaiting = false;
    unsigned FEvictAfterMs = 1000;
    unsigned FConnectionLimit = 64;
    unsigned FPerAddressLimit = 32;
    std::size_t FMaxBodySize = 1024 * 1024;
    std::string FCertPem, FKeyPem, FClientCaPem, FTlsPriorities;

    MHD_Daemon* FDaemon = nullptr;  // owned (MHD_stop_daemon); Start and Stop only

    std::mutex FStopLock;
    std::condition_variable FStopChanged;
    bool FStopping = false;  // guarded by FStopLock

    // Connections are added and removed by the library's notifications on
    // its own threads; the entries themselves are owned by the library's
    // per-socket context (allocated at start, freed at close). Every
    // connection is listed, whether or not the watcher runs.
    std::mutex FWatchLock;
    std::condition_variable FWatchWake;
    std::vector<TWatched*> FWatched;  // guarded by FWatchLock, as are the entries' fields
    bool FWatchStop = false;          // guarded by FWatchLock
    std::thread FWatchThread;         // Start and Stop only; runs while FHeaderTimeoutSec > 0
};

}  // namespace sorvik
