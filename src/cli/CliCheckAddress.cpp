// The gateway's address: how the check reads GATEWAY_URL, and whether the
// TLS setting agrees with it.
#include <curl/curl.h>

#include <memory>

#include "CliCheckSupport.h"

namespace sorvik::cli {

using namespace checkstep;

namespace {

using TUrlPtr = std::unique_ptr<CURLU, TFree<CURLU, curl_url_cleanup>>;

// What is wrong with an address libcurl refuses, in the check's words.
std::string UrlError(CURLUcode aCode)
{
    switch (aCode) {
    case CURLUE_BAD_PORT_NUMBER: return "the port is not 1 to 65535";
    case CURLUE_NO_HOST: return "no host name";
    case CURLUE_BAD_IPV6: return "not a usable IPv6 address in [ ]";
    case CURLUE_BAD_HOSTNAME: return "not a usable host name";
    case CURLUE_MALFORMED_INPUT: return "blanks or control characters, or no address at all";
    default: return curl_url_strerror(aCode);
    }
}

// A part of the parsed address; empty when it has none.
std::string UrlPart(CURLU* aUrl, CURLUPart aPart, unsigned aFlags = 0)
{
    char* text = nullptr;
    if (curl_url_get(aUrl, aPart, &text, aFlags) != CURLUE_OK || !text)
        return {};
    std::string result = text;
    curl_free(text);
    return result;
}

}  // namespace

TGatewayEndpoint ParseGatewayEndpoint(const std::string& aUrl)
{
    // libcurl's own parser with the flags a transfer uses, so that the check
    // reads the address as the calls do: an address without a scheme is
    // taken as the transfer takes it (http, for an address like
    // 127.0.0.1:8080).
    TUrlPtr url(curl_url());
    if (!url)
        throw Exception("out of memory");
    const CURLUcode code =
        curl_url_set(url.get(), CURLUPART_URL, aUrl.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME);
    if (code != CURLUE_OK)
        throw Exception(UrlError(code));
    TGatewayEndpoint endpoint;
    const std::string scheme = UrlPart(url.get(), CURLUPART_SCHEME);
    if (scheme != "http" && scheme != "https")
        throw Exception("the scheme is not http:// or https://");
    endpoint.Tls = scheme == "https";
    endpoint.Url = UrlPart(url.get(), CURLUPART_URL);
    endpoint.Host = UrlPart(url.get(), CURLUPART_HOST);
    if (endpoint.Host.size() >= 2 && endpoint.Host.front() == '[' && endpoint.Host.back() == ']')
        endpoint.Host = endpoint.Host.substr(1, endpoint.Host.size() - 2);
    if (endpoint.Host.empty())
        throw Exception("no host name");
    // libcurl takes port 0 for "none given"; no gateway listens there.
    const std::string port = UrlPart(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    const unsigned long value = port.empty() ? 0 : std::stoul(port);
    if (value < 1 || value > 65535)
        throw Exception("the port is not 1 to 65535");
    endpoint.Port = static_cast<std::uint16_t>(value);
    endpoint.Path = UrlPart(url.get(), CURLUPART_PATH);
    if (endpoint.Path.empty())
        endpoint.Path = "/";
    if (const std::string query = UrlPart(url.get(), CURLUPART_QUERY); !query.empty())
        endpoint.Path += "?" + query;
    return endpoint;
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
        if (FSettings.Endpoint.find("://") == std::string::npos)
            aResult.Detail += " (no scheme: read as " + endpoint.Url + ", as the calls read it)";
        if (FSettings.GatewayUrl.empty())
            aResult.Detail += " (the operator's; GATEWAY_URL replaces it)";
    });
}

}  // namespace sorvik::cli
