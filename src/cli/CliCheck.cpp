/*
 * Runs the self-test of a client's settings and turns the outcome into printed lines and an exit
 * code. RunCheck first copies the client's parameters into plain settings, then calls the steps of
 * one TGatewayCheck in order, and finally pings through the client itself. Results pass through
 * Report, which prints them and keeps the code of the first failure. The interrupt flag is shared
 * by the steps, the ping and the reporting; once it is set, the run ends by exception and returns
 * no code.
 */
#include "CliCheck.h"

#include <filesystem>

#include "CliCheckSupport.h"
#include "CliFailure.h"
#include "CliOutput.h"
#include "CliRun.h"
#include "client/VelmoraWSClient.h"
#include "connect/Exceptions.h"
#include "service/SoapErrors.h"
#include "service/VelmoraWSPort.h"

namespace sorvik::cli {

using namespace checkstep;

namespace {

// Added to a step's enum value, so reordering TCheckStep changes the exit codes callers see.
constexpr int kFirstExitCode = 10;
// Wider than the longest label, "client certificate" with 18 characters; resize would cut off a
// label longer than this.
constexpr std::size_t kLabelWidth = 20;
constexpr std::size_t kStateWidth = 9;

// Indexed by the enum value, so the order must be that of TCheckStep. The assertion below catches
// a missing name but not two swapped ones.
constexpr const char* kStepNames[] = {"settings file",   "gateway address", "client certificate", "client key",
                                      "name resolution", "TCP connection",  "TLS handshake",      "ping"};
static_assert(std::size(kStepNames) == std::size(CheckSteps));

}  // namespace

// ---------------------------------------------------------------- results

int CheckExitCode(TCheckStep aStep)
{
    // Connect has the value 5, so its failure gives 10 + 5 = 15.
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
    // The state is padded only when a detail follows, so a line without one has no trailing
    // blanks.
    if (!aResult.Detail.empty())
        state.resize(kStateWidth, ' ');
    return line + state + aResult.Detail;
}

TCheckSettings CheckSettingsOf(const TVelmoraWSClient& aClient, const std::string& aSettingsFile)
{
    TCheckSettings settings;
    settings.SettingsFile = aSettingsFile;
    settings.ParamsGiven = !aClient.Params().empty();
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

TGatewayCheck::TGatewayCheck(TCheckSettings aSettings, const std::atomic<bool>* aInterrupted)
    : FSettings(std::move(aSettings)), FInterrupted(aInterrupted), FState(std::make_unique<TState>())
{
}

// Defined here because destroying the unique_ptr needs the complete TState, which the header only
// declares.
TGatewayCheck::~TGatewayCheck() = default;

TCheckResult TGatewayCheck::Settings()
{
    return RunStep(TCheckStep::Settings, [&](TCheckResult& aResult) {
        // Tested before the file's existence, so an unusable setting is reported even if the file
        // is there.
        if (!FSettings.SettingsProblem.empty())
            throw ECheckFailed(FSettings.SettingsFile + ": " + FSettings.SettingsProblem);
        // With an error code, exists does not throw: a path that cannot be examined counts as
        // missing.
        std::error_code ec;
        aResult.Detail = FSettings.SettingsFile;
        if (std::filesystem::exists(FSettings.SettingsFile, ec))
            return;
        const std::string missing = FSettings.SettingsFile + " does not exist, so only --param values are in use";
        const std::string hint = ": name the settings file with --settings FILE or -I:FILE";
        // The parameters may all come from the command line: the steps
        // after this one say whether they are enough.
        if (!FSettings.ParamsGiven)
            throw ECheckFailed(missing + ", and none is given" + hint);
        aResult.State = TCheckState::Warning;
        aResult.Detail = missing + hint + " if one was meant";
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
    // Tested before the client is touched, so a missing id is reported without opening a
    // connection.
    if (aSettings.BaId.empty()) {
        result.State = TCheckState::Failed;
        result.Detail = "BA_ID is not set: set it to the account's id";
        return result;
    }
    try {
        // A ping needs no receivers and no listener, whatever the settings say.
        std::vector<std::string> params = aClient.Params();
        // Goes in front of the client's own list, which is kept whole: a RECEIVE_MODE already in
        // it is not removed.
        params.insert(params.begin(), std::string(PARAM_RECEIVE_MODE) + "=0");
        // Must come before Open. The changed parameters and the emptied store settings stay in
        // aClient after the check.
        aClient.SetParams(params);
        // Nor a message store: a check reads, and creates no file.
        aClient.SetStoreSettings({});
        aClient.Open();
        aClient.Ping();
        aClient.Close();
        result.Detail = "the gateway answered the ping of BA_ID \"" + aSettings.BaId + "\"";
    } catch (...) {
        const TCliFailure failure = DescribeFailure(std::current_exception(), aInterrupted);
        // An interrupt is not a finding about the gateway, so the exception goes on to the caller
        // instead of becoming a failed step.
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
    // Only the first failure sets the code: if the client certificate fails (12) and later the
    // ping (17), the result stays 12. Warnings and skipped steps leave it alone.
    if (aResult.State == TCheckState::Failed && aCode == ecSuccess)
        aCode = CheckExitCode(aResult.Step);
    if (aOutput.Quiet()) {
        if (aResult.State == TCheckState::Failed)
            aOutput.Error(std::string(CheckStepName(aResult.Step)) + ": " + aResult.Detail);
        return;
    }
    aOutput.Say(CheckLine(aResult));
    // Indented by 20 + 9 = 29 blanks, which lines these up under the detail column of CheckLine.
    for (const std::string& line : aResult.More)
        aOutput.Say(std::string(kLabelWidth + kStateWidth, ' ') + line);
}

}  // namespace

int RunCheck(TVelmoraWSClient& aClient, const std::string& aSettingsFile, TCliOutput& aOutput,
             const std::atomic<bool>* aInterrupted, const std::string& aSettingsProblem)
{
    TCheckSettings settings = CheckSettingsOf(aClient, aSettingsFile);
    settings.SettingsProblem = aSettingsProblem;
    // The probe's transport is set up as the client's own are.
    settings.SetupTransport = [&aClient](THttpTransport& aTransport) { aClient.SetupTransport(aTransport); };
    // The check gets its own copy of the settings, while the transport callback refers to aClient,
    // which must outlive it.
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
    // Kept because the ping depends on it: anything but Ok here skips the ping, whereas a failed
    // TLS step does not.
    const TCheckResult connected = check.Connect();
    report(connected);
    // The probe's connection ended with its transport: the ping makes its own.
    report(check.Tls());
    report(Ping(aClient, settings, connected.State == TCheckState::Ok, aInterrupted));
    return code;
}

int CheckUnreadableSettings(const std::string& aReason, TCliOutput& aOutput)
{
    // The settings step comes first and is the only one marked failed, so the code returned is 10.
    int code = ecSuccess;
    for (TCheckStep step : CheckSteps)
        Report(step == TCheckStep::Settings ? TCheckResult{step, TCheckState::Failed, aReason, {}}
                                            : Skipped(step, "needs the settings"),
               aOutput, code);
    return code;
}

}  // namespace sorvik::cli
