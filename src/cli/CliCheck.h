// sorvik-cli check: a self-test of the settings in use, step by step, since
// the address, the client certificate, its key and the gateway's chain are
// where set-ups fail. Each step gives one line: ok (or warning) with a short
// detail, FAILED with the reason and what to change, or skipped when it
// needs a step that failed. The network steps read one probe made through
// the client's own transport with the settings a call uses, so that they
// show what a call's transfer does; the check's own code reads only what a
// transfer cannot show (the client certificate's dates, its key).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sorvik {
class THttpTransport;
class TVelmoraWSClient;
struct TTransportProbe;
}  // namespace sorvik

namespace sorvik::cli {

class TCliOutput;

// In the order they run; the exit code of each is CheckExitCode.
enum class TCheckStep { Settings, Address, ClientCertificate, ClientKey, Resolve, Connect, Tls, Ping };
inline constexpr TCheckStep CheckSteps[] = {
    TCheckStep::Settings,  TCheckStep::Address, TCheckStep::ClientCertificate,
    TCheckStep::ClientKey, TCheckStep::Resolve, TCheckStep::Connect,
    TCheckStep::Tls,       TCheckStep::Ping,
};

// 10 for the settings file up to 17 for the ping.
int CheckExitCode(TCheckStep aStep);
// "settings file", "TLS handshake", ...: the line's label, as the help names it.
const char* CheckStepName(TCheckStep aStep);

enum class TCheckState { Ok, Warning, Failed, Skipped };

struct TCheckResult {
    TCheckStep Step = TCheckStep::Settings;
    TCheckState State = TCheckState::Ok;
    std::string Detail;             // what was found, or the reason and what to change
    std::vector<std::string> More;  // lines under it: the gateway's certificate chain
};

// The check's line for a result (without More): label, state, detail.
std::string CheckLine(const TCheckResult& aResult);

// The gateway's endpoint, split for the network steps.
struct TGatewayEndpoint {
    bool Tls = false;        // https
    std::string Host;        // an IPv6 address without its brackets
    std::uint16_t Port = 0;  // the scheme's when the URL names none
    std::string Path;        // "/" when none; with the query
    std::string Url;         // the address as libcurl reads it, its scheme included
};
// aUrl as the client's transfers read it, with libcurl's parser: "http://"
// or "https://" (either case; without one, libcurl's guess), a host (or
// "[IPv6]"), an optional ":port" (1 to 65535), an optional path. Throws
// Exception with a text saying what is wrong.
TGatewayEndpoint ParseGatewayEndpoint(const std::string& aUrl);

// What the check reads, as the client and its transports read it.
struct TCheckSettings {
    std::string SettingsFile;     // the file in use
    bool ParamsGiven = false;     // whether any parameter is set, by the file or by --param
    std::string SettingsProblem;  // a setting of the file that cannot be used; empty: none
    std::string GatewayUrl;       // GATEWAY_URL; empty: the operator's address
    std::string Endpoint;         // the PPGw port's address the client calls
    std::string BaId;
    int SslMethod = 0;
    std::string CertFile, KeyFile, RootCertFile;  // the TLS files, read only when SslMethod is not 0
    int VerifyMode = 0;
    int VerifyDepth = 2;
    std::chrono::milliseconds Timeout{10000};  // connection, handshake, answer to the probe
    // How the client sets up a transport of its own (TLS, the peer check);
    // unset: with the TLS settings above alone.
    std::function<void(THttpTransport&)> SetupTransport;
};
TCheckSettings CheckSettingsOf(const TVelmoraWSClient& aClient, const std::string& aSettingsFile);

// The steps but the ping, which needs the client, called in the order of
// CheckSteps. A step that needs what an earlier one found (the endpoint, the
// addresses, the connection, the certificate) is skipped, saying which,
// when that step failed or was not called.
class TGatewayCheck {
public:
    explicit TGatewayCheck(TCheckSettings aSettings, const std::atomic<bool>* aInterrupted = nullptr);
    ~TGatewayCheck();
    TGatewayCheck(const TGatewayCheck&) = delete;
    TGatewayCheck& operator=(const TGatewayCheck&) = delete;

    TCheckResult Settings();
    TCheckResult Address();
    // aNow: the moment the certificate's validity is measured against.
    TCheckResult ClientCertificate(std::chrono::system_clock::time_point aNow);
    TCheckResult ClientKey();
    // Resolve makes the probe (a HEAD request through a transport of the
    // client's kind, within the timeout however slowly the peer answers);
    // Connect and Tls read what it did.
    TCheckResult Resolve();
    TCheckResult Connect();
    TCheckResult Tls();

    // Whether the TLS steps apply (PULL_SSL_METHOD is not 0).
    bool UsesTls() const { return FSettings.SslMethod != 0; }

private:
    struct TState;
    // The probe, made once; nullptr when the transport would not take the settings.
    const TTransportProbe* RunProbe();
    TCheckSettings FSettings;
    const std::atomic<bool>* FInterrupted;
    std::unique_ptr<TState> FState;
};

// Every step against aClient's parameters (the ping through aClient, in
// mode 0 whatever RECEIVE_MODE says), each line on aOutput; the exit code of
// the first step that failed, or ecSuccess. aSettingsProblem: a setting of
// the file that the session could not use (the store's), the first step's
// failure. An interrupt raises ETransportCancelled.
int RunCheck(TVelmoraWSClient& aClient, const std::string& aSettingsFile, TCliOutput& aOutput,
             const std::atomic<bool>* aInterrupted, const std::string& aSettingsProblem = {});

// When the settings file cannot be read at all: the first step's failure with
// aReason and every other step skipped; its exit code.
int CheckUnreadableSettings(const std::string& aReason, TCliOutput& aOutput);

}  // namespace sorvik::cli
