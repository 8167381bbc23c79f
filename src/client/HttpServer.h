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
#include <string>
#include <utility>
#include <vector>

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

class THttpServer {
public:
    THttpServer();
    virtual ~THttpServer();  // stops
    THttpServer(const THttpServer&) = delete;
    THttpServer& operator=(const THttpServer&) = delete;

    // Settings, read by Start; changing them while running has no effect
    // until the next Start.
    const std::string& BindAddress() const { return FBindAddress; }
    void SetBindAddress(const std::string& aAddress) { FBindAddress = aAddress; }
    // 0 lets the system choose; Port() gives the chosen port after Start.
    std::uint16_t Port() const { return FPort; }
    void SetPort(std::uint16_t aPort) { FPort = aPort; }
    // Idle time after which a connection is closed.
    unsigned ConnectionTimeoutSec() const { return FConnectionTimeoutSec; }
    void SetConnectionTimeoutSec(unsigned aSeconds) { FConnectionTimeoutSec = aSeconds; }
    unsigned ConnectionLimit() const { return FConnectionLimit; }
    void SetConnectionLimit(unsigned aLimit) { FConnectionLimit = aLimit; }
    unsigned PerAddressLimit() const { return FPerAddressLimit; }
    void SetPerAddressLimit(unsigned aLimit) { FPerAddressLimit = aLimit; }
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

    // Raises Exception when the port cannot be bound or TLS is unavailable.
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

protected:
    virtual THttpResponse DoRequest(const THttpRequest& aRequest);

private:
    friend struct THttpServerGlue;  // the library's callbacks
    THttpResponse Dispatch(const THttpRequest& aRequest) noexcept;

    std::string FBindAddress = "127.0.0.1";
    std::uint16_t FPort = 0;
    unsigned FConnectionTimeoutSec = 60;
    unsigned FConnectionLimit = 64;
    unsigned FPerAddressLimit = 32;
    std::size_t FMaxBodySize = 1024 * 1024;
    std::string FCertPem, FKeyPem, FClientCaPem, FTlsPriorities;

    MHD_Daemon* FDaemon = nullptr;  // owned (MHD_stop_daemon); Start and Stop only

    std::mutex FStopLock;
    std::condition_variable FStopChanged;
    bool FStopping = false;  // guarded by FStopLock
};

}  // namespace sorvik
