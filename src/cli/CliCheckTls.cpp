// The TLS step of the check: what the probe's handshake found (through the
// client's own transport and its OpenSSL callbacks): the gateway's chain
// and the verdict on it, the host name, and the gateway's verdict on the
// client certificate.
#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <ctime>

#include "CliCheckSupport.h"

namespace sorvik::cli {

using namespace checkstep;

namespace {

// In UTC and in the same form as TimeText, so dates from the files and from the gateway can be
// compared by eye. A result of 0 from strftime leaves the buffer undefined, so it is tested before
// the text is used.
std::string DateText(TDateTime aTime)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(aTime);
    std::tm tm{};
    char text[32];
    if (!gmtime_r(&seconds, &tm) || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0)
        return "(unreadable date)";
    return text;
}

std::string Roots(const TCheckSettings& aSettings)
{
    return aSettings.RootCertFile.empty() ? std::string("the system's roots")
                                          : "the roots of PULL_SSL_ROOT_CRT=" + aSettings.RootCertFile;
}

// What to change when the TLS library did not trust the gateway's chain.
std::string VerifyHint(const TTransportProbe& aProbe, const TCheckSettings& aSettings)
{
    // The codes are OpenSSL's verification results. The first group has one remedy: in each case
    // the chain could not be followed to a trusted root.
    switch (aProbe.VerifyError) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE: {
        // The chain starts with the gateway's own certificate, so the last entry is the highest
        // one sent, and its issuer is where the search for a root went on. With a server
        // certificate issued by A and A's certificate issued by B, the text names B; if only the
        // server certificate was sent, it names A.
        const std::string issuer =
            aProbe.Chain.empty() ? std::string("its issuer") : "\"" + aProbe.Chain.back().Issuer + "\"";
        return "the CA " + issuer + " is not among " + Roots(aSettings) +
               ": set PULL_SSL_ROOT_CRT to that CA's certificate (PEM)";
    }
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return "a certificate of the chain is outside its validity (see notAfter below): the gateway's operator must "
               "renew it, unless this machine's clock is wrong";
    case X509_V_ERR_CERT_CHAIN_TOO_LONG:
        return "the chain below is deeper than PULL_SSL_VERIFY_DEPTH=" + std::to_string(aSettings.VerifyDepth) +
               ": raise it";
    default: return "compare the chain below with " + Roots(aSettings);
    }
}

// What to add to a TLS failure when the gateway asked for a client certificate.
std::string ClientCertificateHint(const TTransportProbe& aProbe, const TCheckSettings& aSettings)
{
    // Empty when none was asked for, so callers can append the result without a test; otherwise it
    // brings its own leading semicolon.
    if (!aProbe.ClientCertRequested)
        return {};
    if (aSettings.CertFile.empty())
        return "; the gateway asked for a client certificate: set PULL_SSL_CRT and PULL_SSL_KEY";
    return "; the gateway asked for a client certificate and did not take PULL_SSL_CRT=" + aSettings.CertFile +
           ": is it valid, and issued by a CA the gateway trusts?";
}

bool Contains(const std::string& aText, const char* aPart)
{
    return aText.find(aPart) != std::string::npos;
}

// Why the TLS part of the probe failed, and what to change.
std::string TlsFailure(const TTransportProbe& aProbe, const TCheckSettings& aSettings, const std::string& aHost)
{
    const std::string& error = aProbe.Error;
    // Comes before the switch because libcurl reports an untrusted chain and a wrong host name
    // with the same code, CURLE_PEER_FAILED_VERIFICATION. Once VerifyError is ruled out, that code
    // is read as a host name that does not match.
    if (aProbe.VerifyError != 0)
        return "the gateway's chain is not trusted: " + error + ": " + VerifyHint(aProbe, aSettings);
    switch (aProbe.CurlCode) {
    case CURLE_PEER_FAILED_VERIFICATION: {
        const std::string names = aProbe.Chain.empty() || aProbe.Chain.front().HostNames.empty()
                                      ? std::string("no host name (no subjectAltName)")
                                      : aProbe.Chain.front().HostNames;
        return error + ": the gateway's certificate is not for " + aHost + " (it is for " + names +
               "): GATEWAY_URL must name the gateway as its certificate does";
    }
    case CURLE_SSL_CACERT_BADFILE:
        // Called for its exception alone; the content is dropped. A missing, oversized or
        // unreadable file leaves from here with its exact cause, in place of the whole text
        // TlsFailure would have returned. If the file can be read, the fault is in what it holds,
        // which the return below says.
        if (!aSettings.RootCertFile.empty())
            ReadLocalFile(aSettings.RootCertFile, "PULL_SSL_ROOT_CRT", kMaxRootFileSize);
        return error + ": " +
               (aSettings.RootCertFile.empty() ? "the system's trusted roots cannot be loaded: set PULL_SSL_ROOT_CRT"
                                               : "PULL_SSL_ROOT_CRT=" + aSettings.RootCertFile +
                                                     " holds no usable certificate: name the CA's certificate (PEM)");
    case CURLE_SSL_CERTPROBLEM:
        return error + ": PULL_SSL_CRT and PULL_SSL_KEY must name a certificate and its key (see the steps above)";
    case CURLE_OPERATION_TIMEDOUT:
        return error + ": is the port one of TLS (https)?" + ClientCertificateHint(aProbe, aSettings);
    default: break;
    }
    // CURLE_SSL_CONNECT_ERROR covers many handshake failures, so OpenSSL's wording inside the
    // error text tells them apart. A plain HTTP reply read as a TLS record, for instance, gives
    // "wrong version number". Should a library word it differently, the text falls through to the
    // more general answers below.
    if (Contains(error, "wrong version number") || Contains(error, "packet length too long") ||
        Contains(error, "record layer failure"))
        return error + ": the port does not speak TLS; is it the gateway's http port?";
    if (Contains(error, "unsupported protocol"))
        return error + ": the gateway offers nothing of TLS 1.2 or higher";
    // Closed before it sent anything of a handshake.
    if (aProbe.CurlCode == CURLE_SSL_CONNECT_ERROR && aProbe.Chain.empty() && !aProbe.ClientCertRequested)
        return error +
               ": the gateway closed the connection without a TLS answer: the port does not speak TLS, or it refuses "
               "this machine";
    return error + ClientCertificateHint(aProbe, aSettings);
}

// Whether a failure after the handshake is the gateway's verdict on the
// set-up (its host name, the client certificate), not a slow or closed
// answer, which tells nothing against it.
bool RefusedAfterHandshake(const TTransportProbe& aProbe)
{
    // In TLS 1.3 the client finishes its handshake before the gateway has judged the client
    // certificate, so a refusal can arrive as a failed read or write afterwards. That is why
    // receive and send errors count here, but only while no answer has come: CURLE_RECV_ERROR
    // gives true with Answered false, and false once it is set.
    switch (aProbe.CurlCode) {
    case CURLE_OK:
    case CURLE_OPERATION_TIMEDOUT: return false;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR: return !aProbe.Answered;
    // Other codes count against the set-up only if a client certificate was asked for and no
    // answer came.
    default: return aProbe.ClientCertRequested && !aProbe.Answered;
    }
}

}  // namespace

// Reads the probe but does not start it: Resolve has to run first, since it calls RunProbe. When
// the transport refused the settings, Resolve and Connect are skipped and the failure is reported
// here.
TCheckResult TGatewayCheck::Tls()
{
    const TCheckStep step = TCheckStep::Tls;
    if (FState->Endpoint && !FState->Endpoint->Tls)
        return Skipped(step, "http: no TLS");
    // Tested before the probe, which does not exist in this case: the check below would only skip
    // the step, and the reason would be shown nowhere.
    if (!FState->ProbeSetupError.empty())
        return RunStep(step, [&](TCheckResult&) {
            throw ECheckFailed(FState->ProbeSetupError +
                               (FSettings.VerifyDepth < 0 ? ": set PULL_SSL_VERIFY_DEPTH to the greatest depth of the "
                                                            "gateway's chain"
                                                          : std::string()));
        });
    const TTransportProbe* probe = FState->Probe ? &*FState->Probe : nullptr;
    if (!probe || probe->Address.empty())
        return Skipped(step, "needs the TCP connection");
    return RunStep(step, [&](TCheckResult& aResult) {
        // Endpoint is set whenever a probe exists, because RunProbe makes none without it.
        const std::string& host = FState->Endpoint->Host;
        // The chain as the gateway sent it, its own certificate first.
        for (const TPeerCertificate& certificate : probe->Chain)
            aResult.More.push_back("certificate " + std::to_string(certificate.Depth) + ": subject \"" +
                                   certificate.Subject + "\", notAfter " + DateText(certificate.NotAfter));
        if (!probe->Handshaken || RefusedAfterHandshake(*probe)) {
            const std::vector<std::string> info = InfoLines(*probe);
            aResult.More.insert(aResult.More.end(), info.begin(), info.end());
            throw ECheckFailed((probe->Handshaken ? "after the handshake: " : "the handshake failed: ") +
                               TlsFailure(*probe, FSettings, host));
        }
        aResult.Detail = probe->TlsVersion + " (" + probe->Cipher + "), the chain is trusted and names " + host;
        // Both times count from the start of the transfer, so the difference is the handshake
        // alone: 12 ms to connect and 40 ms until TLS was ready show as 28 ms. An unset connect
        // time would make the whole span look like handshake, so then no time is shown.
        if (probe->ConnectTime.count() > 0 && probe->TlsTime > probe->ConnectTime)
            aResult.Detail += ", in " + Milliseconds(probe->TlsTime - probe->ConnectTime);
        // Whether a certificate was offered and whether one was asked for give four cases; if
        // neither holds, nothing is added.
        const bool offered = !FSettings.CertFile.empty();
        if (probe->ClientCertRequested)
            aResult.Detail += offered ? "; the client certificate was taken" : "; a client certificate was asked for";
        else if (offered)
            aResult.Detail += "; the gateway did not ask for the client certificate";
    });
}

}  // namespace sorvik::cli
