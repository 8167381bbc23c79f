// The OpenSSL side of the transport, private to it: the SSL context that
// libcurl builds for each connection gets the transport's peer check and a
// note of the gateway's request for a client certificate, and a running
// probe the chain, the verdict and the protocol.
#pragma once

#include <curl/curl.h>
#include <openssl/ssl.h>

namespace sorvik {

class THttpTransport;

struct THttpTransportTls {
    // libcurl's CURLOPT_SSL_CTX_FUNCTION; aUser is the transport.
    static CURLcode SslContext(CURL* aEasy, void* aSslCtx, void* aUser);

private:
    static THttpTransport* TransportOf(SSL* aSsl);
    static void HandshakeInfo(const SSL* aSsl, int aWhere, int aResult);
    static int Verify(int aPreverifyOk, X509_STORE_CTX* aStore);
    static int Judge(THttpTransport* aSelf, int aPreverifyOk, X509_STORE_CTX* aStore);
    static void NoteChain(THttpTransport* aSelf, X509_STORE_CTX* aStore);
};

}  // namespace sorvik
