#include "client/HttpTransportTls.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <ctime>
#include <string>

#include "client/HttpTransport.h"

namespace sorvik {

namespace {

// Where the verify callback finds its transport: an ex-data slot of the
// SSL_CTX that libcurl builds for each connection.
int TransportSlot()
{
    static const int slot = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return slot;
}

TDateTime FromAsn1Time(const ASN1_TIME* aTime)
{
    std::tm tm{};
    if (!aTime || ASN1_TIME_to_tm(aTime, &tm) != 1)
        return {};
    return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::string NameText(const X509_NAME* aName)
{
    if (!aName)
        return {};
    char* text = X509_NAME_oneline(aName, nullptr, 0);
    std::string result = text ? text : "";
    OPENSSL_free(text);
    return result;
}

}  // namespace

CURLcode THttpTransportTls::SslContext(CURL*, void* aSslCtx, void* aUser)
{
    auto* self = static_cast<THttpTransport*>(aUser);
    auto* ctx = static_cast<SSL_CTX*>(aSslCtx);
    if (SSL_CTX_set_ex_data(ctx, TransportSlot(), self) != 1)
        return CURLE_SSL_CERTPROBLEM;
    // Notes whether the gateway asks for a client certificate, to explain
    // the dropped connection that follows when it refuses ours.
    SSL_CTX_set_info_callback(ctx, HandshakeInfo);
    if (self->FTls.VerifyMode != 1)
        return CURLE_OK;  // libcurl's own verification of chain and host stays in force
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE, Verify);
    SSL_CTX_set_verify_depth(ctx, self->FTls.VerifyDepth);
    return CURLE_OK;
}

THttpTransport* THttpTransportTls::TransportOf(SSL* aSsl)
{
    return aSsl ? static_cast<THttpTransport*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(aSsl), TransportSlot())) : nullptr;
}

void THttpTransportTls::HandshakeInfo(const SSL* aSsl, int aWhere, int)
{
    if (!(aWhere & SSL_CB_CONNECT_LOOP) || SSL_get_state(aSsl) != TLS_ST_CR_CERT_REQ)
        return;
    if (THttpTransport* self = TransportOf(const_cast<SSL*>(aSsl)))
        self->NoteClientCertRequested();
}

// A certificate of the chain counts only when OpenSSL accepted it, it lies
// within the depth limit and the peer check agrees; returning 0 breaks the
// handshake with the error set here, which libcurl reports.
int THttpTransportTls::Verify(int aPreverifyOk, X509_STORE_CTX* aStore)
{
    if (!aPreverifyOk)
        return 0;
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(aStore, SSL_get_ex_data_X509_STORE_CTX_idx()));
    THttpTransport* self = TransportOf(ssl);
    if (!self) {
        X509_STORE_CTX_set_error(aStore, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    const int depth = X509_STORE_CTX_get_error_depth(aStore);
    if (depth > self->FTls.VerifyDepth) {
        X509_STORE_CTX_set_error(aStore, X509_V_ERR_CERT_CHAIN_TOO_LONG);
        return 0;
    }
    X509* cert = X509_STORE_CTX_get_current_cert(aStore);
    TPeerCertificate info;
    info.Depth = depth;
    if (cert) {
        info.Subject = NameText(X509_get_subject_name(cert));
        info.Issuer = NameText(X509_get_issuer_name(cert));
        info.NotBefore = FromAsn1Time(X509_get0_notBefore(cert));
        info.NotAfter = FromAsn1Time(X509_get0_notAfter(cert));
    }
    bool accepted = false;
    try {
        accepted = self->DoVerifyPeer(info);
    } catch (...) {
        self->NoteHookError(std::current_exception());
    }
    if (!accepted) {
        X509_STORE_CTX_set_error(aStore, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    return 1;
}

}  // namespace sorvik
