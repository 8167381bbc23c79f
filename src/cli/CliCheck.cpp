#include "CliCheck.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>

#include "CliFailure.h"
#include "CliOutput.h"
#include "CliRun.h"
#include "client/VelmoraWSClient.h"
#include "connect/Exceptions.h"
#include "connect/TextHelpers.h"
#include "service/SoapErrors.h"
#include "service/VelmoraWSPort.h"

namespace sorvik::cli {

namespace {

using TClock = std::chrono::system_clock;

constexpr int kFirstExitCode = 10;
constexpr std::size_t kLabelWidth = 20;
constexpr std::size_t kStateWidth = 9;
constexpr auto kExpiryWarning = std::chrono::hours(24 * 30);
constexpr std::size_t kMaxPemFileSize = 1024 * 1024;        // a certificate or a key
constexpr std::size_t kMaxRootFileSize = 16 * 1024 * 1024;  // a bundle of trusted roots
constexpr int kMaxAddressesShown = 4;
constexpr auto kPollSlice = std::chrono::milliseconds(100);  // how often a wait looks at the interrupt

constexpr const char* kStepNames[] = {"settings file",   "gateway address", "client certificate", "client key",
                                      "name resolution", "TCP connection",  "TLS handshake",      "ping"};
static_assert(std::size(kStepNames) == std::size(CheckSteps));

// A step's failure: its text is the line's detail.
class ECheckFailed : public Exception {
public:
    using Exception::Exception;
};

// ---------------------------------------------------------------- OpenSSL objects

template <class T, auto Free>
struct TFree {
    void operator()(T* aObject) const { Free(aObject); }
};
using TX509Ptr = std::unique_ptr<X509, TFree<X509, X509_free>>;
using TKeyPtr = std::unique_ptr<EVP_PKEY, TFree<EVP_PKEY, EVP_PKEY_free>>;
using TBioPtr = std::unique_ptr<BIO, TFree<BIO, BIO_free_all>>;
using TSslCtxPtr = std::unique_ptr<SSL_CTX, TFree<SSL_CTX, SSL_CTX_free>>;
using TSslPtr = std::unique_ptr<SSL, TFree<SSL, SSL_free>>;
using TNamesPtr = std::unique_ptr<GENERAL_NAMES, TFree<GENERAL_NAMES, GENERAL_NAMES_free>>;

// The earliest error of this thread's OpenSSL queue, which is the cause; the
// queue is emptied.
std::string OpenSslError(const char* aFallback = "no reason given")
{
    const unsigned long first = ERR_get_error();
    while (ERR_get_error() != 0) {
    }
    if (first == 0)
        return aFallback;
    if (const char* reason = ERR_reason_error_string(first))
        return reason;
    char text[256];
    ERR_error_string_n(first, text, sizeof text);
    return text;
}

// Texts that came from a certificate may hold anything.
std::string Printable(std::string_view aText)
{
    std::string result;
    for (char c : aText)
        result += (static_cast<unsigned char>(c) < ' ' || static_cast<unsigned char>(c) >= 0x7F) ? '?' : c;
    return result;
}

std::string NameText(const X509_NAME* aName)
{
    TBioPtr bio(BIO_new(BIO_s_mem()));
    if (!aName || !bio)
        return "(none)";
    // RFC 2253 escapes control characters and bytes above ASCII.
    X509_NAME_print_ex(bio.get(), aName, 0, XN_FLAG_RFC2253);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return size > 0 ? Printable(std::string_view(data, static_cast<std::size_t>(size))) : std::string("(empty)");
}

std::optional<TClock::time_point> TimeOf(const ASN1_TIME* aTime)
{
    std::tm tm{};
    if (!aTime || ASN1_TIME_to_tm(aTime, &tm) != 1)
        return std::nullopt;
    return TClock::from_time_t(timegm(&tm));
}

std::string TimeText(const ASN1_TIME* aTime)
{
    std::tm tm{};
    if (!aTime || ASN1_TIME_to_tm(aTime, &tm) != 1)
        return "(unreadable date)";
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return text;
}

// The names a certificate is for: its subjectAltName entries.
std::string HostNamesOf(X509* aCertificate)
{
    TNamesPtr names(
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(aCertificate, NID_subject_alt_name, nullptr, nullptr)));
    std::string text;
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
        std::string entry;
        if (name->type == GEN_DNS) {
            const ASN1_STRING* dns = name->d.dNSName;
            entry = "DNS:" + Printable(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                                                        static_cast<std::size_t>(ASN1_STRING_length(dns))));
        } else if (name->type == GEN_IPADD) {
            const ASN1_OCTET_STRING* ip = name->d.iPAddress;
            char address[INET6_ADDRSTRLEN] = "?";
            const int length = ASN1_STRING_length(ip);
            if (length == 4 || length == 16)
                inet_ntop(length == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(ip), address, sizeof address);
            entry = std::string("IP:") + address;
        }
        if (!entry.empty())
            text += (text.empty() ? "" : ", ") + entry;
    }
    return text.empty() ? "no host name (no subjectAltName)" : text;
}

// Keys are read without a passphrase, as the client's transports read them;
// never a prompt on the terminal.
int NoPassphrase(char*, int, int, void*)
{
    return 0;
}

bool IsIpAddress(const std::string& aHost)
{
    unsigned char address[sizeof(in6_addr)];
    return inet_pton(AF_INET, aHost.c_str(), address) == 1 || inet_pton(AF_INET6, aHost.c_str(), address) == 1;
}

// ---------------------------------------------------------------- files

// The content of a file that a parameter names: a regular file of at most
// aMaxSize bytes (a FIFO or a device would block or never end).
std::string ReadLocalFile(const std::string& aFile, const char* aParam, std::size_t aMaxSize)
{
    const std::string name = std::string(aParam) + "=" + aFile;
    struct stat info {};
    if (::stat(aFile.c_str(), &info) != 0)
        throw ECheckFailed(name + ": " + std::strerror(errno));
    if (!S_ISREG(info.st_mode))
        throw ECheckFailed(name + ": not a regular file");
    if (static_cast<std::size_t>(info.st_size) > aMaxSize)
        throw ECheckFailed(name + ": larger than " + std::to_string(aMaxSize / 1024) + " KiB");
    std::ifstream in(aFile, std::ios::binary);
    if (!in)
        throw ECheckFailed(name + ": " + std::strerror(errno));
    std::string text;
    char buffer[64 * 1024];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
        // It may have grown since stat.
        if (text.size() > aMaxSize)
            throw ECheckFailed(name + ": larger than " + std::to_string(aMaxSize / 1024) + " KiB");
    }
    if (in.bad())
        throw ECheckFailed(name + ": cannot be read");
    return text;
}

TBioPtr MemoryBio(const std::string& aText)
{
    TBioPtr bio(BIO_new_mem_buf(aText.data(), static_cast<int>(aText.size())));
    if (!bio)
        throw ECheckFailed("out of memory: " + OpenSslError());
    return bio;
}

// ---------------------------------------------------------------- sockets

class TSocket {
public:
    TSocket() = default;
    explicit TSocket(int aFd) : FFd(aFd) {}
    ~TSocket()
    {
        if (FFd >= 0)
            ::close(FFd);
    }
    TSocket(TSocket&& aOther) noexcept : FFd(std::exchange(aOther.FFd, -1)) {}
    TSocket& operator=(TSocket&& aOther) noexcept
    {
        std::swap(FFd, aOther.FFd);
        return *this;
    }
    int Fd() const { return FFd; }
    bool Valid() const { return FFd >= 0; }

private:
    int FFd = -1;
};

struct TAddress {
    sockaddr_storage Address{};
    socklen_t Length = 0;
    std::string Text;
};

std::string AddressText(const sockaddr* aAddress, socklen_t aLength)
{
    char host[NI_MAXHOST];
    if (getnameinfo(aAddress, aLength, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
        return "?";
    return host;
}

// What to change after a failed connection, by its errno.
std::string ConnectHint(int aError)
{
    switch (aError) {
    case ECONNREFUSED: return "nothing listens there: is the gateway running, and is the port in GATEWAY_URL right?";
    case ETIMEDOUT: return "a firewall may drop the packets, or the host is down";
    case ENETUNREACH:
    case EHOSTUNREACH: return "no route to it: check this machine's network";
    default: return "check the host and port in GATEWAY_URL, and this machine's network";
    }
}

// Keeps SIGPIPE off this thread while OpenSSL writes to a socket the gateway
// may have closed (having refused the handshake): a program that does not
// ignore the signal would die of it. A SIGPIPE raised meanwhile is taken
// back before the old mask returns.
class TNoSigPipe {
public:
    TNoSigPipe()
    {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        FWasPending = sigismember(&pending, SIGPIPE) == 1;
        FBlocked = pthread_sigmask(SIG_BLOCK, &pipe, &FOldMask) == 0;
    }
    ~TNoSigPipe()
    {
        if (!FBlocked)
            return;
        sigset_t pending;
        sigpending(&pending);
        if (!FWasPending && sigismember(&pending, SIGPIPE) == 1) {
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            const timespec now{0, 0};
            sigtimedwait(&pipe, nullptr, &now);
        }
        pthread_sigmask(SIG_SETMASK, &FOldMask, nullptr);
    }
    TNoSigPipe(const TNoSigPipe&) = delete;
    TNoSigPipe& operator=(const TNoSigPipe&) = delete;

private:
    sigset_t FOldMask{};
    bool FBlocked = false;
    bool FWasPending = false;
};

// ---------------------------------------------------------------- TLS

// What the handshake's info callback notes, reached through the SSL's app data.
struct THandshakeNotes {
    bool CertificateRequested = false;
};

void NoteHandshake(const SSL* aSsl, int aWhere, int)
{
    if (!(aWhere & SSL_CB_CONNECT_LOOP) || SSL_get_state(aSsl) != TLS_ST_CR_CERT_REQ)
        return;
    if (auto* notes = static_cast<THandshakeNotes*>(SSL_get_app_data(aSsl)))
        notes->CertificateRequested = true;
}

// A blocking socket's timeout shows as a wish to read or write again.
bool TimedOut(int aSslError, int aErrno)
{
    return aSslError == SSL_ERROR_WANT_READ || aSslError == SSL_ERROR_WANT_WRITE ||
           (aSslError == SSL_ERROR_SYSCALL && (aErrno == EAGAIN || aErrno == EWOULDBLOCK));
}

// The hint for the verification result of the gateway's chain.
std::string VerifyHint(long aResult, STACK_OF(X509) * aChain, const std::string& aRootFile)
{
    const std::string roots =
        aRootFile.empty() ? std::string("the system's roots") : "the roots of PULL_SSL_ROOT_CRT=" + aRootFile;
    switch (aResult) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE: {
        const int count = aChain ? sk_X509_num(aChain) : 0;
        const std::string issuer =
            count > 0 ? "\"" + NameText(X509_get_issuer_name(sk_X509_value(aChain, count - 1))) + "\"" : "its issuer";
        return "the CA " + issuer + " is not among " + roots + ": set PULL_SSL_ROOT_CRT to that CA's certificate (PEM)";
    }
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return "a certificate of the chain is outside its validity (see notAfter below): the gateway's operator must "
               "renew it, unless this machine's clock is wrong";
    case X509_V_ERR_CERT_CHAIN_TOO_LONG: return "raise PULL_SSL_VERIFY_DEPTH";
    default: return "compare the chain below with " + roots;
    }
}

// What to add to a TLS failure when the gateway asked for a client certificate.
std::string ClientCertificateHint(const THandshakeNotes& aNotes, const TCheckSettings& aSettings, bool aOffered)
{
    if (!aNotes.CertificateRequested)
        return {};
    if (aSettings.CertFile.empty())
        return "; the gateway asked for a client certificate: set PULL_SSL_CRT and PULL_SSL_KEY";
    if (!aOffered)
        return "; the gateway asked for a client certificate, and PULL_SSL_CRT could not be offered (see above)";
    return "; the gateway asked for a client certificate and did not take PULL_SSL_CRT=" + aSettings.CertFile +
           ": is it valid, and issued by a CA the gateway trusts?";
}

// Runs one OpenSSL call on a non-blocking socket until it is done, fails,
// or aDeadline passes; then aError is still "want read" or "want write",
// which TimedOut reads as a timeout. A socket's receive timeout would be
// restarted by every byte: a peer dripping its handshake could hold the
// step for ever.
template <class Call>
int SslUntil(SSL* aSsl, int aFd, std::chrono::steady_clock::time_point aDeadline, const std::atomic<bool>* aInterrupted,
             Call aCall, int& aError, int& aErrno)
{
    for (;;) {
        errno = 0;
        const int result = aCall();
        if (result > 0)
            return result;
        aError = SSL_get_error(aSsl, result);
        aErrno = errno;
        if (aError != SSL_ERROR_WANT_READ && aError != SSL_ERROR_WANT_WRITE)
            return result;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(aDeadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || (aInterrupted && aInterrupted->load()))
            return result;
        pollfd waiting{aFd, static_cast<short>(aError == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        ::poll(&waiting, 1, static_cast<int>(std::min(left, kPollSlice).count()));
    }
}

std::string HandshakeError(int aSslError, int aErrno, const TCheckSettings& aSettings)
{
    if (TimedOut(aSslError, aErrno))
        return "no TLS answer within " + std::to_string(aSettings.Timeout.count() / 1000) +
               " s: is the port one of TLS (https)?";
    if (aSslError == SSL_ERROR_SYSCALL || aSslError == SSL_ERROR_ZERO_RETURN) {
        const std::string reason = OpenSslError("");
        if (!reason.empty())
            return reason;
        return aErrno != 0 ? std::string(std::strerror(aErrno)) : "the gateway closed the connection";
    }
    const std::string reason = OpenSslError();
    if (reason == "wrong version number" || reason == "packet length too long" || reason == "record layer failure")
        return reason + ": the port does not speak TLS; is it the gateway's http port?";
    if (reason == "unsupported protocol")
        return reason + ": the gateway offers nothing of TLS 1.2 or higher";
    return reason;
}

}  // namespace

// ---------------------------------------------------------------- results

int CheckExitCode(TCheckStep aStep)
{
    return kFirstExitCode + static_cast<int>(aStep);
}

const char* CheckStepName(TCheckStep aStep)
{
    return kStepNames[static_cast<std::size_t>(aStep)];
}

std::string CheckLine(const TCheckResult& aResult)
{
    static constexpr const char* kStates[] = {"ok", "warning", "FAILED", "skipped"};
    std::string line = CheckStepName(aResult.Step);
    line.resize(kLabelWidth, ' ');
    std::string state = kStates[static_cast<std::size_t>(aResult.State)];
    if (!aResult.Detail.empty())
        state.resize(kStateWidth, ' ');
    return line + state + aResult.Detail;
}

TGatewayEndpoint ParseGatewayEndpoint(const std::string& aUrl)
{
    TGatewayEndpoint endpoint;
    std::string_view rest = aUrl;
    if (SameText(rest.substr(0, 8), "https://")) {
        endpoint.Tls = true;
        rest.remove_prefix(8);
    } else if (SameText(rest.substr(0, 7), "http://")) {
        rest.remove_prefix(7);
    } else {
        throw Exception("the scheme is not http:// or https://");
    }
    const std::size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    endpoint.Path = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
    if (endpoint.Path.front() != '/')
        endpoint.Path.insert(0, "/");
    // Credentials before the host are the transport's business.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string_view host, port;
    bool portGiven = false;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos)
            throw Exception("an IPv6 address without its closing ']'");
        host = authority.substr(1, close - 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty() && after.front() != ':')
            throw Exception("text after the IPv6 address's ']'");
        portGiven = !after.empty();
        port = portGiven ? after.substr(1) : std::string_view();
    } else {
        const std::size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        portGiven = colon != std::string_view::npos;
        port = portGiven ? authority.substr(colon + 1) : std::string_view();
    }
    if (host.empty())
        throw Exception("no host name");
    for (char c : host)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F)
            throw Exception("blanks or control characters in the host name");
    endpoint.Host = std::string(host);
    endpoint.Port = endpoint.Tls ? 443 : 80;
    if (portGiven) {
        unsigned long value = 0;
        bool digits = !port.empty() && port.size() <= 5;
        for (char c : port)
            digits = digits && c >= '0' && c <= '9';
        if (digits)
            value = std::stoul(std::string(port));
        if (!digits || value < 1 || value > 65535)
            throw Exception("the port '" + Printable(port.substr(0, 20)) + "' is not 1 to 65535");
        endpoint.Port = static_cast<std::uint16_t>(value);
    }
    return endpoint;
}

TCheckSettings CheckSettingsOf(const TVelmoraWSClient& aClient, const std::string& aSettingsFile)
{
    TCheckSettings settings;
    settings.SettingsFile = aSettingsFile;
    settings.GatewayUrl = aClient.ParamValue(PARAM_GATEWAY_URL);
    settings.Endpoint = DefaultEndpoint(TGatewayPort::PPGw, settings.GatewayUrl);
    settings.BaId = aClient.ParamValue(PARAM_BA_ID);
    settings.SslMethod = aClient.ParamInt(PARAM_PULL_SSL_METHOD, 0);
    // The transports read the rest only for TLS.
    if (settings.SslMethod != 0) {
        settings.CertFile = aClient.ParamValue(PARAM_PULL_SSL_CRT);
        settings.KeyFile = aClient.ParamValue(PARAM_PULL_SSL_KEY);
        settings.RootCertFile = aClient.ParamValue(PARAM_PULL_SSL_ROOT_CRT);
        settings.VerifyMode = aClient.ParamInt(PARAM_PULL_SSL_VERIFY_MODE, 0);
        settings.VerifyDepth = aClient.ParamInt(PARAM_PULL_SSL_VERIFY_DEPTH, 2);
    }
    return settings;
}

// ---------------------------------------------------------------- the steps

struct TGatewayCheck::TState {
    std::optional<TGatewayEndpoint> Endpoint;
    TX509Ptr Certificate;              // the client certificate, even when out of its validity
    std::vector<TX509Ptr> ChainExtra;  // certificates after it in its file, offered with it
    TKeyPtr Key;                       // set only when it matches the certificate
    std::vector<TAddress> Addresses;
    TSocket Socket;  // connected
};

TGatewayCheck::TGatewayCheck(TCheckSettings aSettings, const std::atomic<bool>* aInterrupted)
    : FSettings(std::move(aSettings)), FInterrupted(aInterrupted), FState(std::make_unique<TState>())
{
}

TGatewayCheck::~TGatewayCheck() = default;

namespace {

// Runs a step's body: the detail of success, or an ECheckFailed's text.
template <class Body>
TCheckResult RunStep(TCheckStep aStep, Body aBody)
{
    TCheckResult result;
    result.Step = aStep;
    ERR_clear_error();
    try {
        aBody(result);
    } catch (const ECheckFailed& E) {
        result.State = TCheckState::Failed;
        result.Detail = E.what();
    }
    ERR_clear_error();
    return result;
}

TCheckResult Skipped(TCheckStep aStep, std::string aWhy)
{
    return {aStep, TCheckState::Skipped, std::move(aWhy), {}};
}

}  // namespace

TCheckResult TGatewayCheck::Settings()
{
    return RunStep(TCheckStep::Settings, [&](TCheckResult& aResult) {
        std::error_code ec;
        if (!std::filesystem::exists(FSettings.SettingsFile, ec))
            throw ECheckFailed(FSettings.SettingsFile +
                               " does not exist, so only --param values are in use: name the settings file with "
                               "--settings FILE or -I:FILE");
        aResult.Detail = FSettings.SettingsFile;
    });
}

TCheckResult TGatewayCheck::Address()
{
    return RunStep(TCheckStep::Address, [&](TCheckResult& aResult) {
        TGatewayEndpoint endpoint;
        try {
            endpoint = ParseGatewayEndpoint(FSettings.Endpoint);
        } catch (const Exception& E) {
            throw ECheckFailed("GATEWAY_URL=" + FSettings.GatewayUrl + ": " + E.what() +
                               ": set it to scheme, host and port, as http://127.0.0.1:8080");
        }
        const int method = FSettings.SslMethod;
        if (method < 0 || method > 4)
            throw ECheckFailed("PULL_SSL_METHOD=" + std::to_string(method) +
                               " is not 0 (http) or 1 to 4 (https, TLS 1.2 or higher)");
        if (endpoint.Tls && method == 0)
            throw ECheckFailed(FSettings.Endpoint + " is https, and PULL_SSL_METHOD is 0: set it to 1 (1 to 4)");
        if (!endpoint.Tls && method != 0)
            throw ECheckFailed(FSettings.Endpoint + " is http, and PULL_SSL_METHOD is " + std::to_string(method) +
                               ": use https:// in GATEWAY_URL, or set PULL_SSL_METHOD=0");
        FState->Endpoint = endpoint;
        aResult.Detail = FSettings.Endpoint;
        if (FSettings.GatewayUrl.empty())
            aResult.Detail += " (the operator's; GATEWAY_URL replaces it)";
    });
}

TCheckResult TGatewayCheck::ClientCertificate(TClock::time_point aNow)
{
    const TCheckStep step = TCheckStep::ClientCertificate;
    if (!UsesTls())
        return Skipped(step, "PULL_SSL_METHOD is 0: no TLS");
    if (FSettings.CertFile.empty())
        return Skipped(step, "PULL_SSL_CRT is not set: none is offered");
    return RunStep(step, [&](TCheckResult& aResult) {
        const std::string name = "PULL_SSL_CRT=" + FSettings.CertFile;
        const std::string pem = ReadLocalFile(FSettings.CertFile, "PULL_SSL_CRT", kMaxPemFileSize);
        TBioPtr bio = MemoryBio(pem);
        TX509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr));
        if (!certificate)
            throw ECheckFailed(name + " holds no certificate in PEM (" + OpenSslError() + ")");
        // The rest of the file is its chain, sent along as the transports send it.
        while (TX509Ptr more{PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr)})
            FState->ChainExtra.push_back(std::move(more));
        ERR_clear_error();

        const std::string subject = "\"" + NameText(X509_get_subject_name(certificate.get())) + "\"";
        const ASN1_TIME* notBefore = X509_get0_notBefore(certificate.get());
        const ASN1_TIME* notAfter = X509_get0_notAfter(certificate.get());
        const auto from = TimeOf(notBefore);
        const auto until = TimeOf(notAfter);
        FState->Certificate = std::move(certificate);
        if (!from || !until)
            throw ECheckFailed(name + ": its validity dates cannot be read");
        if (aNow < *from)
            throw ECheckFailed(subject + " is valid only from " + TimeText(notBefore) +
                               ": wait, or check this machine's clock");
        if (aNow > *until)
            throw ECheckFailed(subject + " expired on " + TimeText(notAfter) +
                               ": ask the gateway's operator for a new certificate");
        aResult.Detail = subject + ", valid until " + TimeText(notAfter);
        if (*until - aNow < kExpiryWarning) {
            const auto days = std::chrono::duration_cast<std::chrono::hours>(*until - aNow).count() / 24;
            aResult.State = TCheckState::Warning;
            aResult.Detail += " (" + std::to_string(days) + " days left): ask for a new one in time";
        }
    });
}

TCheckResult TGatewayCheck::ClientKey()
{
    const TCheckStep step = TCheckStep::ClientKey;
    if (!UsesTls())
        return Skipped(step, "PULL_SSL_METHOD is 0: no TLS");
    if (FSettings.CertFile.empty())
        return Skipped(step, "PULL_SSL_CRT is not set");
    if (!FState->Certificate)
        return Skipped(step, "needs a readable client certificate");
    return RunStep(step, [&](TCheckResult& aResult) {
        // Without PULL_SSL_KEY the transports take the key from the certificate's file.
        const bool own = !FSettings.KeyFile.empty();
        const char* param = own ? "PULL_SSL_KEY" : "PULL_SSL_CRT";
        const std::string& file = own ? FSettings.KeyFile : FSettings.CertFile;
        const std::string name = std::string(param) + "=" + file;
        const std::string pem = ReadLocalFile(file, param, kMaxPemFileSize);
        TBioPtr bio = MemoryBio(pem);
        TKeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr));
        if (!key)
            throw ECheckFailed(name + " holds no private key in PEM that opens without a passphrase (" +
                               OpenSslError() + ")" + (own ? "" : ": set PULL_SSL_KEY to the key's file"));
        if (X509_check_private_key(FState->Certificate.get(), key.get()) != 1)
            throw ECheckFailed(name + " does not belong to the certificate PULL_SSL_CRT=" + FSettings.CertFile +
                               ": name the key made together with that certificate");
        const char* type = EVP_PKEY_get0_type_name(key.get());
        aResult.Detail = std::string(type ? type : "a") + " key of " + std::to_string(EVP_PKEY_get_bits(key.get())) +
                         " bits, matches the certificate";
        FState->Key = std::move(key);
    });
}

TCheckResult TGatewayCheck::Resolve()
{
    const TCheckStep step = TCheckStep::Resolve;
    if (!FState->Endpoint)
        return Skipped(step, "needs a usable gateway address");
    return RunStep(step, [&](TCheckResult& aResult) {
        const std::string& host = FState->Endpoint->Host;
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICSERV;
        addrinfo* list = nullptr;
        const int rc = getaddrinfo(host.c_str(), std::to_string(FState->Endpoint->Port).c_str(), &hints, &list);
        if (rc != 0)
            throw ECheckFailed("cannot resolve " + host + ": " +
                               (rc == EAI_SYSTEM ? std::string(std::strerror(errno)) : gai_strerror(rc)) +
                               ": check the host name in GATEWAY_URL, and this machine's name service");
        std::unique_ptr<addrinfo, TFree<addrinfo, freeaddrinfo>> owned(list);
        std::string shown;
        int count = 0;
        for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
            if (ai->ai_addrlen > sizeof(sockaddr_storage))
                continue;
            TAddress address;
            std::memcpy(&address.Address, ai->ai_addr, ai->ai_addrlen);
            address.Length = ai->ai_addrlen;
            address.Text = AddressText(ai->ai_addr, ai->ai_addrlen);
            if (++count <= kMaxAddressesShown)
                shown += (shown.empty() ? "" : ", ") + address.Text;
            FState->Addresses.push_back(std::move(address));
        }
        if (FState->Addresses.empty())
            throw ECheckFailed(host + " has no address for a TCP connection");
        if (count > kMaxAddressesShown)
            shown += " and " + std::to_string(count - kMaxAddressesShown) + " more";
        aResult.Detail = IsIpAddress(host) ? host + " (an address: nothing to resolve)" : host + " is " + shown;
    });
}

TCheckResult TGatewayCheck::Connect()
{
    const TCheckStep step = TCheckStep::Connect;
    if (FState->Addresses.empty())
        return Skipped(step, "needs name resolution");
    return RunStep(step, [&](TCheckResult& aResult) {
        const std::string port = std::to_string(FState->Endpoint->Port);
        std::string failures;
        int lastError = 0;
        for (const TAddress& address : FState->Addresses) {
            const auto start = std::chrono::steady_clock::now();
            const auto deadline = start + FSettings.Timeout;
            TSocket socket(::socket(address.Address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            int error = 0;
            if (!socket.Valid()) {
                error = errno;
            } else if (::connect(socket.Fd(), reinterpret_cast<const sockaddr*>(&address.Address), address.Length) !=
                       0) {
                error = errno;
                while (error == EINPROGRESS) {
                    if (FInterrupted && FInterrupted->load()) {
                        error = EINTR;
                        break;
                    }
                    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now());
                    if (left.count() <= 0) {
                        error = ETIMEDOUT;
                        break;
                    }
                    pollfd waiting{socket.Fd(), POLLOUT, 0};
                    const int ready = ::poll(&waiting, 1, static_cast<int>(std::min(left, kPollSlice).count()));
                    if (ready < 0 && errno != EINTR) {
                        error = errno;
                    } else if (ready > 0) {
                        socklen_t length = sizeof error;
                        if (::getsockopt(socket.Fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
                            error = errno;
                    }
                }
            }
            if (error == 0) {
                // Left non-blocking: the handshake waits against a deadline of
                // its own, which no trickle of bytes pushes back.
                const auto took =
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
                aResult.Detail = address.Text + " port " + port + ", in " + std::to_string(took.count()) + " ms";
                FState->Socket = std::move(socket);
                return;
            }
            lastError = error;
            const std::string reason =
                error == ETIMEDOUT ? "no answer within " + std::to_string(FSettings.Timeout.count() / 1000) + " s"
                                   : std::string(std::strerror(error));
            failures += (failures.empty() ? "" : "; ") + address.Text + ": " + reason;
        }
        throw ECheckFailed("port " + port + " of " + failures + ": " + ConnectHint(lastError));
    });
}

void TGatewayCheck::CloseConnection()
{
    FState->Socket = TSocket();
}

TCheckResult TGatewayCheck::Tls()
{
    const TCheckStep step = TCheckStep::Tls;
    if (FState->Endpoint && !FState->Endpoint->Tls)
        return Skipped(step, "http: no TLS");
    if (!FState->Socket.Valid())
        return Skipped(step, "needs the TCP connection");
    return RunStep(step, [&](TCheckResult& aResult) {
        const TGatewayEndpoint& endpoint = *FState->Endpoint;
        if (FSettings.VerifyMode == 1 && FSettings.VerifyDepth < 0)
            throw ECheckFailed("PULL_SSL_VERIFY_DEPTH=" + std::to_string(FSettings.VerifyDepth) +
                               " is below 0: set it to the greatest depth of the gateway's chain");
        TSslCtxPtr context(SSL_CTX_new(TLS_client_method()));
        if (!context)
            throw ECheckFailed("OpenSSL: " + OpenSslError());
        SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
        SSL_CTX_set_default_passwd_cb(context.get(), NoPassphrase);
        if (!FSettings.RootCertFile.empty()) {
            // The given roots alone, as the transports trust them.
            ReadLocalFile(FSettings.RootCertFile, "PULL_SSL_ROOT_CRT", kMaxRootFileSize);
            if (SSL_CTX_load_verify_locations(context.get(), FSettings.RootCertFile.c_str(), nullptr) != 1)
                throw ECheckFailed("PULL_SSL_ROOT_CRT=" + FSettings.RootCertFile + " holds no usable certificate (" +
                                   OpenSslError() + ")");
        } else if (SSL_CTX_set_default_verify_paths(context.get()) != 1) {
            throw ECheckFailed("the system's trusted roots cannot be loaded (" + OpenSslError() +
                               "): set PULL_SSL_ROOT_CRT");
        }
        // The client certificate is offered when it and its key could be
        // read and belong together; out of its validity too, so that the
        // gateway's own verdict shows.
        const bool offered = FState->Certificate && FState->Key;
        if (offered) {
            if (SSL_CTX_use_certificate(context.get(), FState->Certificate.get()) != 1 ||
                SSL_CTX_use_PrivateKey(context.get(), FState->Key.get()) != 1)
                throw ECheckFailed("the client certificate cannot be used: " + OpenSslError());
            for (const TX509Ptr& more : FState->ChainExtra)
                if (SSL_CTX_add1_chain_cert(context.get(), more.get()) != 1)
                    throw ECheckFailed("the chain of PULL_SSL_CRT cannot be used: " + OpenSslError());
        }

        TSslPtr ssl(SSL_new(context.get()));
        if (!ssl || SSL_set_fd(ssl.get(), FState->Socket.Fd()) != 1)
            throw ECheckFailed("OpenSSL: " + OpenSslError());
        THandshakeNotes notes;
        SSL_set_app_data(ssl.get(), &notes);
        SSL_set_info_callback(ssl.get(), NoteHandshake);
        if (!IsIpAddress(endpoint.Host))
            SSL_set_tlsext_host_name(ssl.get(), endpoint.Host.c_str());
        // The chain is verified during the handshake, but the handshake goes
        // on whatever the verdict, so that the chain can be shown.
        SSL_set_verify(ssl.get(), SSL_VERIFY_NONE, nullptr);
        if (FSettings.VerifyMode == 1)
            SSL_set_verify_depth(ssl.get(), FSettings.VerifyDepth);
        // The handshake and the probe after it, together, within the timeout.
        const auto deadline = std::chrono::steady_clock::now() + FSettings.Timeout;
        const int fd = FState->Socket.Fd();
        const TNoSigPipe noSigPipe;
        int error = 0, savedErrno = 0;
        const int connected = SslUntil(
            ssl.get(), fd, deadline, FInterrupted, [&] { return SSL_connect(ssl.get()); }, error, savedErrno);
        if (connected != 1) {
            throw ECheckFailed("the handshake failed: " + HandshakeError(error, savedErrno, FSettings) +
                               ClientCertificateHint(notes, FSettings, offered));
        }

        // The chain as the gateway sent it, its own certificate first.
        STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl.get());
        for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
            X509* certificate = sk_X509_value(chain, i);
            aResult.More.push_back("certificate " + std::to_string(i) + ": subject \"" +
                                   NameText(X509_get_subject_name(certificate)) + "\", notAfter " +
                                   TimeText(X509_get0_notAfter(certificate)));
        }
        const long verdict = SSL_get_verify_result(ssl.get());
        if (verdict != X509_V_OK)
            throw ECheckFailed(std::string("the gateway's chain is not trusted: ") +
                               X509_verify_cert_error_string(verdict) + ": " +
                               VerifyHint(verdict, chain, FSettings.RootCertFile));
        if (FSettings.VerifyMode == 1) {
            // The transports take depths 0 to PULL_SSL_VERIFY_DEPTH, the root included.
            STACK_OF(X509)* verified = SSL_get0_verified_chain(ssl.get());
            const int deepest = verified ? sk_X509_num(verified) - 1 : 0;
            if (deepest > FSettings.VerifyDepth)
                throw ECheckFailed("the gateway's chain reaches depth " + std::to_string(deepest) +
                                   ", more than PULL_SSL_VERIFY_DEPTH=" + std::to_string(FSettings.VerifyDepth) +
                                   ": raise it to " + std::to_string(deepest));
        }
        X509* own = SSL_get0_peer_certificate(ssl.get());
        const bool hostMatches =
            own && (IsIpAddress(endpoint.Host)
                        ? X509_check_ip_asc(own, endpoint.Host.c_str(), 0) == 1
                        : X509_check_host(own, endpoint.Host.data(), endpoint.Host.size(), 0, nullptr) == 1);
        if (!hostMatches)
            throw ECheckFailed("the gateway's certificate is not for " + endpoint.Host + " (it is for " +
                               (own ? HostNamesOf(own) : std::string("nothing")) +
                               "): GATEWAY_URL must name the gateway as its certificate does");

        // With TLS 1.3 a gateway judges the client certificate after the
        // client's part of the handshake: its verdict comes with the first
        // answer, so one is asked for.
        const std::string host =
            endpoint.Host.find(':') != std::string::npos ? "[" + endpoint.Host + "]" : endpoint.Host;
        const std::string probe = "HEAD " + endpoint.Path + " HTTP/1.1\r\nHost: " + host + ":" +
                                  std::to_string(endpoint.Port) + "\r\nConnection: close\r\n\r\n";
        int done = SslUntil(
            ssl.get(), fd, deadline, FInterrupted,
            [&] { return SSL_write(ssl.get(), probe.data(), static_cast<int>(probe.size())); }, error, savedErrno);
        if (done > 0) {
            char answer[64];
            done = SslUntil(
                ssl.get(), fd, deadline, FInterrupted, [&] { return SSL_read(ssl.get(), answer, sizeof answer); },
                error, savedErrno);
        }
        if (done <= 0) {
            // No answer in time, or a plain close, tells nothing against the set-up.
            const bool refused = error == SSL_ERROR_SSL || (error == SSL_ERROR_SYSCALL && notes.CertificateRequested &&
                                                            !TimedOut(error, savedErrno));
            if (refused)
                throw ECheckFailed("the gateway ended the connection after the handshake: " +
                                   HandshakeError(error, savedErrno, FSettings) +
                                   ClientCertificateHint(notes, FSettings, offered));
        }

        aResult.Detail = std::string(SSL_get_version(ssl.get())) + " (" + SSL_get_cipher_name(ssl.get()) +
                         "), the chain is trusted and names " + endpoint.Host;
        if (notes.CertificateRequested)
            aResult.Detail += offered ? "; the client certificate was taken" : "; a client certificate was asked for";
        else if (offered)
            aResult.Detail += "; the gateway did not ask for the client certificate";
    });
}

// ---------------------------------------------------------------- the run

namespace {

TCheckResult Ping(TVelmoraWSClient& aClient, const TCheckSettings& aSettings, bool aConnected,
                  const std::atomic<bool>* aInterrupted)
{
    TCheckResult result;
    result.Step = TCheckStep::Ping;
    if (!aConnected)
        return Skipped(TCheckStep::Ping, "needs the TCP connection");
    if (aSettings.BaId.empty()) {
        result.State = TCheckState::Failed;
        result.Detail = "BA_ID is not set: set it to the account's id";
        return result;
    }
    try {
        // A ping needs no receivers and no listener, whatever the settings say.
        std::vector<std::string> params = aClient.Params();
        params.insert(params.begin(), std::string(PARAM_RECEIVE_MODE) + "=0");
        aClient.SetParams(params);
        // Nor a message store: a check reads, and creates no file.
        aClient.SetStoreSettings({});
        aClient.Open();
        aClient.Ping();
        aClient.Close();
        result.Detail = "the gateway answered the ping of BA_ID \"" + aSettings.BaId + "\"";
    } catch (...) {
        const TCliFailure failure = DescribeFailure(std::current_exception(), aInterrupted);
        if (aInterrupted && aInterrupted->load())
            throw;
        result.State = TCheckState::Failed;
        result.Detail = failure.Text;
        if (failure.Code == ecRefused)
            result.Detail += ": check BA_ID \"" + aSettings.BaId + "\" with the gateway's operator";
    }
    return result;
}

// Prints a result: every line unless quiet; quiet, a failure on standard
// error. The first failure's exit code is kept in aCode.
void Report(const TCheckResult& aResult, TCliOutput& aOutput, int& aCode)
{
    if (aResult.State == TCheckState::Failed && aCode == ecSuccess)
        aCode = CheckExitCode(aResult.Step);
    if (aOutput.Quiet()) {
        if (aResult.State == TCheckState::Failed)
            aOutput.Error(std::string(CheckStepName(aResult.Step)) + ": " + aResult.Detail);
        return;
    }
    aOutput.Say(CheckLine(aResult));
    for (const std::string& line : aResult.More)
        aOutput.Say(std::string(kLabelWidth + kStateWidth, ' ') + line);
}

}  // namespace

int RunCheck(TVelmoraWSClient& aClient, const std::string& aSettingsFile, TCliOutput& aOutput,
             const std::atomic<bool>* aInterrupted)
{
    const TCheckSettings settings = CheckSettingsOf(aClient, aSettingsFile);
    TGatewayCheck check(settings, aInterrupted);
    int code = ecSuccess;
    const auto report = [&](const TCheckResult& aResult) {
        // A step cut short by the interrupt would tell nothing.
        if (aInterrupted && aInterrupted->load())
            throw ETransportCancelled("interrupted");
        Report(aResult, aOutput, code);
    };
    report(check.Settings());
    report(check.Address());
    report(check.ClientCertificate(TClock::now()));
    report(check.ClientKey());
    report(check.Resolve());
    const TCheckResult connected = check.Connect();
    report(connected);
    report(check.Tls());
    // The ping makes its own connection; a peer that serves one at a time
    // would otherwise still be busy with the check's, and the ping would
    // fail for a cause that is not the set-up's.
    check.CloseConnection();
    report(Ping(aClient, settings, connected.State == TCheckState::Ok, aInterrupted));
    return code;
}

int CheckUnreadableSettings(const std::string& aReason, TCliOutput& aOutput)
{
    int code = ecSuccess;
    for (TCheckStep step : CheckSteps)
        Report(step == TCheckStep::Settings ? TCheckResult{step, TCheckState::Failed, aReason, {}}
                                            : Skipped(step, "needs the settings"),
               aOutput, code);
    return code;
}

}  // namespace sorvik::cli
