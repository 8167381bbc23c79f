#include "client/HttpTransportTls.h"

#include <arpa/inet.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "client/CertificateText.h"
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

// The names a certificate is for: its subjectAltName entries.
std::string HostNamesOf(X509* aCertificate)
{
    std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)> names(
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(aCertificate, NID_subject_alt_name, nullptr, nullptr)),
        GENERAL_NAMES_free);
    std::string text;
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
        std::string entry;
        if (name->type == GEN_DNS) {
            const ASN1_STRING* dns = name->d.dNSName;
            entry = "DNS:" +
                    CertificatePrintable(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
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
    return text;
}

TPeerCertificate CertificateOf(X509* aCertificate, int aDepth)
{
    TPeerCertificate info;
    info.Depth = aDepth;
    if (aCertificate) {
        info.Subject = CertificateNameText(X509_get_subject_name(aCertificate));
        info.Issuer = CertificateNameText(X509_get_issuer_name(aCertificate));
        info.NotBefore = FromAsn1Time(X509_get0_notBefore(aCertificate));
        info.NotAfter = FromAsn1Time(X509_get0_notAfter(aCertificate));
        info.HostNames = HostNamesOf(aCertificate);
    }
    return info;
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
    if (self->FTls.VerifyMode != 1) {
        // libcurl's own verification of chain and host stays in force; a
        // probe only watches it, to show the chain whatever the verdict.
        if (self->Probing())
            SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), Verify);
        return CURLE_OK;
    }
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
    THttpTransport* self = TransportOf(const_cast<SSL*>(aSsl));
    if (!self)
        return;
    if ((aWhere & SSL_CB_HANDSHAKE_DONE) && self->Probing()) {
        const char* cipher = SSL_get_cipher_name(aSsl);
        self->NoteHandshake(SSL_get_version(aSsl), cipher ? cipher : "");
    }
    if ((aWhere & SSL_CB_CONNECT_LOOP) && SSL_get_state(aSsl) == TLS_ST_CR_CERT_REQ)
        self->NoteClientCertRequested();
}

// A certificate of the chain counts only when OpenSSL accepted it and, with
// VerifyMode 1, it lies within the depth limit and the peer check agrees;
// returning 0 breaks the handshake with the error set here, which libcurl
// reports. A probe notes the chain as sent and the first error.
int THttpTransportTls::Verify(int aPreverifyOk, X509_STORE_CTX* aStore)
{
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(aStore, SSL_get_ex_data_X509_STORE_CTX_idx()));
    THttpTransport* self = TransportOf(ssl);
    if (!self) {
        X509_STORE_CTX_set_error(aStore, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    const bool probing = self->Probing();
    if (probing)
        NoteChain(self, aStore);
    const int accepted = Judge(self, aPreverifyOk, aStore);
    if (probing && !accepted)
        self->NoteVerifyError(X509_STORE_CTX_get_error(aStore));
    return accepted;
}

int THttpTransportTls::Judge(THttpTransport* aSelf, int aPreverifyOk, X509_STORE_CTX* aStore)
{
    if (!aPreverifyOk || aSelf->FTls.VerifyMode != 1)
        return aPreverifyOk;
    const int depth = X509_STORE_CTX_get_error_depth(aStore);
    if (depth > aSelf->FTls.VerifyDepth) {
        X509_STORE_CTX_set_error(aStore, X509_V_ERR_CERT_CHAIN_TOO_LONG);
        return 0;
    }
    bool accepted = false;
    try {
        accepted = aSelf->DoVerifyPeer(CertificateOf(X509_STORE_CTX_get_current_cert(aStore), depth));
    } catch (...) {
        aSelf->NoteHookError(std::current_exception());
    }
    if (!accepted) {
        X509_STORE_CTX_set_error(aStore, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    return 1;
}

// The chain as the gateway sent it (OpenSSL's untrusted certificates, its
// own first), whether or not a trusted chain can be built from it.
void THttpTransportTls::NoteChain(THttpTransport* aSelf, X509_STORE_CTX* aStore)
{
    STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(aStore);
    std::vector<TPeerCertificate> chain;
    for (int i = 0; sent && i < sk_X509_num(sent); ++i)
        chain.push_back(CertificateOf(sk_X509_value(sent, i), i));
    if (chain.empty())
        chain.push_back(CertificateOf(X509_STORE_CTX_get0_cert(aStore), 0));
    aSelf->NotePeerChain(std::move(chain));
}

}  // namespace sorvik
