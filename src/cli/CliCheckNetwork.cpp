// The network steps of the check before TLS: name resolution and the TCP
// connection, both read from one probe through the client's own transport,
// so that what they show is what a call's transfer does.
#include <curl/curl.h>

#include <cerrno>
#include <cstring>

#include "CliCheckSupport.h"

namespace sorvik::cli {

using namespace checkstep;

namespace {

constexpr int kMaxAddressesShown = 4;

// What to change after a failed connection, by the system's error.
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

}  // namespace

const TTransportProbe* TGatewayCheck::RunProbe()
{
    if (FState->Probe || !FState->ProbeSetupError.empty() || !FState->Endpoint)
        return FState->Probe ? &*FState->Probe : nullptr;
    // A transport of the client's kind with the settings a call uses; its
    // connection ends with it, so the ping that follows makes its own.
    try {
        THttpTransport transport("check");
        if (FSettings.SetupTransport) {
            FSettings.SetupTransport(transport);
        } else {
            TTlsOptions tls;
            tls.Method = FSettings.SslMethod;
            tls.CertFile = FSettings.CertFile;
            tls.KeyFile = FSettings.KeyFile;
            tls.RootCertFile = FSettings.RootCertFile;
            tls.VerifyMode = FSettings.VerifyMode;
            tls.VerifyDepth = FSettings.VerifyDepth;
            transport.SetTls(tls);
        }
        transport.SetURL(FSettings.Endpoint);
        const auto timeout = static_cast<std::uint32_t>(FSettings.Timeout.count());
        transport.SetConnectTimeout(timeout);
        transport.SetReadTimeout(timeout);
        // The connect timeout (the handshake included) ends a silent or dripping
        // peer first, naming the connection; the answer gets as long again.
        transport.SetAnswerMargin(timeout);
        FState->Probe = transport.Probe(FInterrupted);
    } catch (const Exception& E) {
        FState->ProbeSetupError = E.what();
        return nullptr;
    }
    return &*FState->Probe;
}

TCheckResult TGatewayCheck::Resolve()
{
    const TCheckStep step = TCheckStep::Resolve;
    if (!FState->Endpoint)
        return Skipped(step, "needs a usable gateway address");
    const TTransportProbe* probe = RunProbe();
    if (!probe)
        return Skipped(step, "needs TLS settings the transport takes (see TLS handshake)");
    return RunStep(step, [&](TCheckResult& aResult) {
        const std::string& host = FState->Endpoint->Host;
        if (probe->CurlCode == CURLE_COULDNT_RESOLVE_HOST) {
            aResult.More = InfoLines(*probe);
            throw ECheckFailed(probe->Error + ": check the host name in GATEWAY_URL, and this machine's name service");
        }
        if (probe->Tried.empty() && probe->Address.empty()) {
            aResult.More = InfoLines(*probe);
            throw ECheckFailed(host + " was not resolved: " + probe->Error);
        }
        if (IsIpAddress(host)) {
            aResult.Detail = host + " (an address: nothing to resolve)";
            return;
        }
        std::string shown;
        const int count = static_cast<int>(probe->Tried.size());
        for (int i = 0; i < count && i < kMaxAddressesShown; ++i)
            shown += (shown.empty() ? "" : ", ") + probe->Tried[static_cast<std::size_t>(i)];
        if (count > kMaxAddressesShown)
            shown += " and " + std::to_string(count - kMaxAddressesShown) + " more";
        aResult.Detail = host + " resolved in " + Milliseconds(probe->NameLookupTime) + "; tried " +
                         (shown.empty() ? probe->Address : shown);
    });
}

TCheckResult TGatewayCheck::Connect()
{
    const TCheckStep step = TCheckStep::Connect;
    const TTransportProbe* probe = FState->Probe ? &*FState->Probe : nullptr;
    if (!probe || probe->CurlCode == CURLE_COULDNT_RESOLVE_HOST || (probe->Tried.empty() && probe->Address.empty()))
        return Skipped(step, "needs name resolution");
    return RunStep(step, [&](TCheckResult& aResult) {
        if (probe->Address.empty()) {
            aResult.More = InfoLines(*probe);
            std::string reason = probe->Error;
            if (probe->OsErrno != 0)
                reason += " (" + std::string(std::strerror(probe->OsErrno)) + ")";
            throw ECheckFailed(reason + ": " + ConnectHint(probe->OsErrno));
        }
        aResult.Detail = probe->Address + " port " + std::to_string(probe->Port);
        // libcurl leaves the connection's time unset when the TLS handshake
        // on it failed.
        if (probe->ConnectTime > probe->NameLookupTime)
            aResult.Detail += ", in " + Milliseconds(probe->ConnectTime - probe->NameLookupTime);
    });
}

}  // namespace sorvik::cli
