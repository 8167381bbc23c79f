// What the steps of sorvik-cli check share, private to them: the failure
// of a step, OpenSSL's objects and texts for the local files, the probe
// through the transport, and the state one step hands to the next.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CliCheck.h"
#include "client/HttpTransport.h"
#include "connect/Exceptions.h"

namespace sorvik::cli::checkstep {

using TClock = std::chrono::system_clock;

constexpr std::size_t kMaxPemFileSize = 1024 * 1024;         // a certificate or a key
constexpr std::size_t kMaxRootFileSize = 16 * 1024 * 1024;   // a bundle of trusted roots
constexpr auto kPollSlice = std::chrono::milliseconds(100);  // how often a wait looks at the interrupt

// A step's failure: its text is the line's detail.
class ECheckFailed : public Exception {
public:
    using Exception::Exception;
};

template <class T, auto Free>
struct TFree {
    void operator()(T* aObject) const { Free(aObject); }
};
using TX509Ptr = std::unique_ptr<X509, TFree<X509, X509_free>>;
using TKeyPtr = std::unique_ptr<EVP_PKEY, TFree<EVP_PKEY, EVP_PKEY_free>>;
using TBioPtr = std::unique_ptr<BIO, TFree<BIO, BIO_free_all>>;

// The earliest error of this thread's OpenSSL queue, which is the cause; the
// queue is emptied.
std::string OpenSslError(const char* aFallback = "no reason given");
// Texts that came from a certificate may hold anything.
std::string Printable(std::string_view aText);
std::string NameText(const X509_NAME* aName);
std::string TimeText(const ASN1_TIME* aTime);
// Keys are read without a passphrase, as the client's transports read them;
// never a prompt on the terminal.
int NoPassphrase(char*, int, int, void*);
bool IsIpAddress(const std::string& aHost);

// The content of a file that a parameter names: a regular file of at most
// aMaxSize bytes (a FIFO or a device would block or never end).
std::string ReadLocalFile(const std::string& aFile, const char* aParam, std::size_t aMaxSize);
TBioPtr MemoryBio(const std::string& aText);

// libcurl's own account of the probe, as a verbose transfer prints it:
// the lines under a network step that failed.
std::vector<std::string> InfoLines(const TTransportProbe& aProbe);
// "12 ms": a time the probe measured.
std::string Milliseconds(std::chrono::microseconds aTime);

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

TCheckResult Skipped(TCheckStep aStep, std::string aWhy);

}  // namespace sorvik::cli::checkstep

namespace sorvik::cli {

// What one step found that a later one needs.
struct TGatewayCheck::TState {
    std::optional<TGatewayEndpoint> Endpoint;
    checkstep::TX509Ptr Certificate;       // the client certificate, even when out of its validity
    std::optional<TTransportProbe> Probe;  // what the transfer to the gateway did, once made
    std::string ProbeSetupError;           // why the transport would not take the settings; empty: it did
};

}  // namespace sorvik::cli
