// The TLS step of the check: the handshake over the check's connection,
// the gateway's chain and names, and the gateway's verdict on the client
// certificate.
#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstring>

#include "CliCheckSupport.h"

namespace sorvik::cli {

using namespace checkstep;

namespace {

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
}  // namespace sorvik::cli
