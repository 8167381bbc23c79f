// The SOAP transport of the client: one HTTP(S) connection over libcurl with
// the hooks the client relies on (a name, a connected-callback, a read
// timeout, a traffic interceptor, a peer-certificate check, a trace of the
// exchange) and a way to break a pending exchange from another thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <istream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "connect/ConnectHelpers.h"
#include "service/HttpBinding.h"
#include "service/SoapTransport.h"
#include "service/SoapXml.h"

namespace sorvik {

// Sees every byte of the HTTP exchange as it goes over the wire (request and
// answer, headers and bodies; TLS records are below it). Called in the
// thread that makes the call. An exception thrown here fails the exchange.
class ITrafficIntercept {
public:
    virtual ~ITrafficIntercept() = default;
    virtual void Sent(std::string_view aBytes) = 0;
    virtual void Received(std::string_view aBytes) = 0;
};

// TLS of a transport. Method 0 is plain HTTP; 1 to 4 all mean "TLS on" and
// negotiate TLS 1.2 or higher (the older protocols the numbers once named
// are broken and refused by the TLS library). The gateway's chain and host
// name are always verified: against RootCertFile alone when it is set, else
// against the system's trust store. VerifyMode 1 adds the depth limit and
// the peer-certificate hook (THttpTransport::OnVerifyPeer).
struct TTlsOptions {
    int Method = 0;
    std::string CertFile;      // client certificate, PEM; empty: none
    std::string KeyFile;       // its private key, PEM; empty: taken from CertFile
    std::string RootCertFile;  // trusted roots, PEM; empty: system store
    int VerifyMode = 0;
    int VerifyDepth = 2;  // greatest accepted depth (0 = the peer itself)
};

// A certificate of the gateway's chain, as the peer check sees it.
struct TPeerCertificate {
    int Depth = 0;  // 0 is the gateway's own certificate
    std::string Subject;
    std::string Issuer;
    TDateTime NotBefore;
    TDateTime NotAfter;
    std::string HostNames;  // its subjectAltName entries, "DNS:a, IP:b"; empty: none
};

// What one probe of the gateway did, as the transfer itself saw it: how far
// it came, whom it talked to, what the TLS library was shown. A self-test
// reads this instead of repeating the transfer with code of its own.
struct TTransportProbe {
    std::vector<std::string> Tried;  // "ADDRESS:PORT", each address a connection was tried to
    std::string Address;             // the address connected to; empty: no TCP connection
    long Port = 0;
    bool Handshaken = false;  // the TLS handshake completed
    bool Answered = false;    // an HTTP status line came back
    // From the start of the transfer; 0 when it did not get there.
    std::chrono::microseconds NameLookupTime{0};
    std::chrono::microseconds ConnectTime{0};
    std::chrono::microseconds TlsTime{0};
    std::string TlsVersion, Cipher;
    std::vector<TPeerCertificate> Chain;  // as the gateway sent it, its own first
    int VerifyError = 0;                  // the TLS library's verdict on the chain (X509_V_ERR_*); 0: none
    bool ClientCertRequested = false;     // the gateway's handshake asked for one
    int CurlCode = 0;                     // libcurl's result; 0: the exchange went through
    int OsErrno = 0;                      // the system's error of the last failed connect
    std::string Error;                    // the transport's text of the failure; empty: none
    std::vector<std::string> Info;        // libcurl's informational lines, as a verbose transfer gives them
};

class THttpTransport;
using THttpTransportNotify = std::function<void(THttpTransport& Sender)>;
using THttpTraceEvent = std::function<void(bool aIncoming, bool aHeader, std::istream& aStream)>;
using TVerifyPeerEvent = std::function<bool(const TPeerCertificate& aCertificate)>;

inline constexpr const char* SReadTimeout = "Read timed out.";
inline constexpr const char* SAnswerDeadline = "The answer was not complete within %d seconds";
inline constexpr const char* SConnectTimeout = "No connection to %s within %d seconds";
inline constexpr const char* SHttpsWithoutTls =
    "The gateway address %s is https but TLS is off (PULL_SSL_METHOD=0): set PULL_SSL_METHOD to 1 or use an "
    "http address";
inline constexpr const char* SHttpWithTls =
    "The gateway address %s is plain http but TLS is on (PULL_SSL_METHOD=%d): use an https address or set "
    "PULL_SSL_METHOD to 0";
inline constexpr const char* SExchangeCancelled = "The exchange was cancelled";
inline constexpr const char* SAnswerTooLarge = "Answer body exceeds the limit of %d bytes";
inline constexpr const char* SClientCertRequired =
    "TLS handshake failed: the gateway demands a client certificate and none is configured";
inline constexpr const char* SClientCertRefused =
    "TLS connection dropped by the gateway after it asked for a client certificate: ours was not accepted";
// The largest answer is the largest document the codec reads: a message
// that passes the one limit must pass the other, or it would be fetched
// again and again and never confirmed.
inline constexpr std::size_t DefaultMaxAnswerSize = MaxXmlSize;
// Every exchange is bounded even when no read timeout is set: a connection
// must be made within DefaultConnectTimeout, and the whole answer must be in
// within the read timeout plus DefaultAnswerMargin (a gateway that drips one
// byte at a time never lets the idle timeout fire).
inline constexpr std::uint32_t DefaultConnectTimeout = 30 * 1000;
inline constexpr std::uint32_t DefaultAnswerMargin = 120 * 1000;

// One easy handle driven by a private multi handle. Post is serialised: at
// most one exchange at a time, whichever thread calls; the connection (and
// its cookies) is kept between calls.
class THttpTransport : public ISoapTransport {
public:
    // Raises ETransportError naming the option when libcurl refuses one.
    explicit THttpTransport(std::string aName);
    ~THttpTransport() override;
    THttpTransport(const THttpTransport&) = delete;
    THttpTransport& operator=(const THttpTransport&) = delete;

    const std::string& Name() const { return FName; }

    void SetURL(const std::string& aURL) override;
    std::string URL() const override;

    // POST of aRequest with the SOAP headers for aSoapAction; returns the
    // answer's body once it passed the HTTP binding checks. Failures:
    // ETransportTimeout when no byte arrived for ReadTimeout() ms while
    // waiting for the answer, or when the answer was not complete within
    // ReadTimeout() + AnswerMargin() ms; ETransportCancelled after Cancel;
    // ETransportError for every other failure of the exchange.
    std::string Post(const std::string& aSoapAction, const std::string& aRequest) override;

    // POST of aBody with aHeaders, for a document that is no SOAP call;
    // returns the answer's status, whatever it is. Fails as Post does for
    // a failure of the exchange itself.
    long PostDocument(const std::vector<THttpHeader>& aHeaders, const std::string& aBody);

    // A HEAD request to URL() with every option a Post uses, for a
    // self-test: never throws for a failure of the exchange, it reports it.
    // A request, not a bare connection: a TLS 1.3 gateway judges the client
    // certificate after the handshake, and its verdict comes with the first
    // answer. Stops early once *aInterrupted is true (or after Cancel).
    TTransportProbe Probe(const std::atomic<bool>* aInterrupted = nullptr);

    // Applies the TLS options; raises ETransportError naming any option that
    // libcurl refuses, so that a transport never runs with less than asked.
    void SetTls(const TTlsOptions& aOptions);

    // Milliseconds without a received byte after which the exchange fails;
    // 0 waits without limit. Callable at any time, also from OnConnected.
    std::uint32_t ReadTimeout() const { return FReadTimeout.load(); }
    void SetReadTimeout(std::uint32_t aMs) { FReadTimeout.store(aMs); }

    // Not owned; nullptr for none. Waits for a running Post.
    void SetIntercept(ITrafficIntercept* aIntercept);

    // Milliseconds within which a connection (TLS handshake included) must
    // be made; 0 for libcurl's own limit.
    void SetConnectTimeout(std::uint32_t aMs) { FConnectTimeout.store(aMs); }
    // What the whole exchange may take beyond the read timeout.
    void SetAnswerMargin(std::uint32_t aMs) { FAnswerMargin.store(aMs); }

    // An answer body larger than this fails the call.
    void SetMaxAnswerSize(std::size_t aSize) { FMaxAnswerSize.store(aSize); }

    // Thread-safe. Breaks a pending exchange at once (it fails with
    // ETransportCancelled and its connection is dropped) and makes every
    // later Post fail the same way without connecting, until ResetCancel:
    // a receiver being stopped must not start a new exchange afterwards.
    void Cancel();
    void ResetCancel();

    // Fired in the calling thread each time a new connection (and its TLS
    // handshake) has been established, before the request goes out.
    THttpTransportNotify OnConnected;
    // Inside OnConnected: the numeric address the new connection goes to.
    const std::string& ConnectedAddress() const { return FConnectedAddress; }
    // The traffic trace: start line, request headers, request body; then
    // either the error text or, when the answer has a body, the status
    // line, the answer headers and the body. Exceptions are ignored.
    THttpTraceEvent OnTrace;
    // Asked at the start of each exchange whether OnTrace wants it: when
    // it answers false, the exchange is not traced (and libcurl's debug
    // callback, which the trace needs, stays off unless an interceptor is
    // set). Unassigned: always traced.
    std::function<bool()> OnTraceWanted;
    // With TLS VerifyMode 1: each certificate of the gateway's chain that
    // the TLS library accepted; false fails the handshake.
    TVerifyPeerEvent OnVerifyPeer;

protected:
    virtual void DoConnected();
    virtual void DoTrace(bool aIncoming, bool aHeader, const std::string& aText);
    virtual bool DoTraceWanted();
    virtual bool DoVerifyPeer(const TPeerCertificate& aCertificate);

private:
    friend struct THttpTransportGlue;  // libcurl's callbacks
    friend struct THttpTransportTls;   // OpenSSL's callbacks

    struct TExchange;  // the state of one Post, valid while it runs
    using TAnswerCheck = std::function<void(long aStatus, const std::string& aStatusLine,
                                            const std::string& aContentType, const std::string& aBody)>;
    std::string Exchange(const std::vector<THttpHeader>& aHeaders, const std::string& aRequest,
                         const TAnswerCheck& aCheck);
    void SetupHttp();
    // Names the mismatch between the address's scheme and the TLS setting,
    // which libcurl would only call an unsupported protocol.
    void CheckScheme(const std::string& aURL) const;
    [[noreturn]] void RaiseFailure(const TExchange& aExchange, const std::string& aURL);
    // What the TLS callbacks tell the running exchange, if any.
    void NoteClientCertRequested();
    // What the TLS callbacks tell a running probe.
    bool Probing() const;
    void NoteHandshake(std::string aVersion, std::string aCipher);
    void NotePeerChain(std::vector<TPeerCertificate> aChain);
    void NoteVerifyError(int aError);
    void NoteHookError(std::exception_ptr aError);
    void Perform(TExchange& aExchange);
    void TraceRequest(TExchange& aExchange);
    void Trace(bool aIncoming, bool aHeader, const std::string& aText) noexcept;

    const std::string FName;
    void* FEasy = nullptr;          // CURL*, owned; used under FCallLock only
    std::string FConnectedAddress;  // of the last new connection; under FCallLock
    void* FMulti = nullptr;         // CURLM*, owned; curl_multi_wakeup from any thread

    // Serialises Post and the setters of the handle's options; none of
    // these may be called from the transport's own hooks.
    std::mutex FCallLock;
    mutable std::mutex FURLLock;              // never held across an exchange
    std::string FURL;                         // guarded by FURLLock
    TTlsOptions FTls;                         // guarded by FCallLock
    ITrafficIntercept* FIntercept = nullptr;  // not owned; guarded by FCallLock
    TExchange* FExchange = nullptr;           // guarded by FCallLock; the running Post's

    std::atomic<std::uint32_t> FReadTimeout{0};
    std::atomic<std::uint32_t> FConnectTimeout{DefaultConnectTimeout};
    std::atomic<std::uint32_t> FAnswerMargin{DefaultAnswerMargin};
    std::atomic<std::size_t> FMaxAnswerSize{DefaultMaxAnswerSize};
    std::atomic<bool> FCancelled{false};
};

}  // namespace sorvik
