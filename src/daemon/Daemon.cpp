/*
 * Runs the service from its command line to its exit code. RunDaemon parses the arguments, answers
 * help and version itself, and otherwise builds a TDaemon and calls its Run. The constructor reads
 * the settings, opens the store and connects the client to the receive runner, the outbox sender,
 * the callback dispatcher and the HTTP interface. Run then opens the client, starts the parts and
 * waits for signals, and Stop ends them in a fixed order. An exception from the constructor or
 * from Run is logged and becomes deFailure.
 */
#include "daemon/Daemon.h"

#include <signal.h>
#include <unistd.h>

#include <memory>

#include "SorvikVersion.h"
#include "client/VelmoraWSClient.h"
#include "client/VelmoraWSInbox.h"
#include "client/VelmoraWSPush.h"
#include "connect/TextHelpers.h"
#include "daemon/Api.h"
#include "daemon/CallbackDispatcher.h"
#include "daemon/DaemonLog.h"
#include "daemon/DaemonSettings.h"
#include "daemon/DaemonSignals.h"
#include "daemon/Metrics.h"
#include "daemon/Notify.h"
#include "daemon/OutboxSender.h"
#include "daemon/ReceiveRunner.h"
#include "settings/AuxProj.h"
#include "settings/AuxProjKeys.h"
#include "settings/CmdLine.h"
#include "settings/IniFile.h"
#include "settings/StoreSettings.h"
#include "store/MessageStore.h"

namespace sorvik::daemon {

namespace {

constexpr const char* SNoStore = "the message store is off (StoreFile=NUL): the service needs it for its outbox";

struct TDaemonArgs {
    std::vector<std::string> SettingsSwitches;  // "-I:FILE", "/I:FILE", as typed
    std::string SettingsFile;                   // --settings FILE
    std::vector<std::string> Params;            // --param KEY=VALUE
    bool Help = false;
    bool Version = false;
};

// A type of its own lets RunDaemon answer a bad command line with deUsage, where other failures
// give deFailure.
class EDaemonUsage : public Exception {
public:
    using Exception::Exception;
};

// Starts at 1 to pass over the program's name. A repeated --settings replaces the one before,
// while --param values and -I: switches add up in the order typed.
TDaemonArgs ParseArgs(const std::vector<std::string>& aArgs)
{
    TDaemonArgs args;
    for (std::size_t i = 1; i < aArgs.size(); ++i) {
        const std::string& arg = aArgs[i];
        if (arg.size() >= 3 && (arg[0] == '-' || arg[0] == '/') && (arg[1] == 'I' || arg[1] == 'i') && arg[2] == ':')
            args.SettingsSwitches.push_back(arg);
        else if (arg == "--help" || arg == "-h")
            args.Help = true;
        else if (arg == "--version")
            args.Version = true;
        else if (arg == "--settings" || arg == "--param") {
            if (i + 1 >= aArgs.size())
                throw EDaemonUsage(arg + ": a value is missing");
            // The next argument is taken whatever it looks like: "--settings --help" names a file
            // "--help" and does not ask for the help.
            const std::string& value = aArgs[++i];
            if (arg == "--settings")
                args.SettingsFile = value;
            else {
                // A parameter is handled as one line of text, so a line break inside would make
                // two of it. "KEY=" with nothing behind it passes; "=VALUE" does not.
                if (value.find('=') == std::string::npos || value[0] == '=' ||
                    value.find_first_of("\r\n") != std::string::npos)
                    throw EDaemonUsage("--param: '" + value + "' is not KEY=VALUE");
                args.Params.push_back(value);
            }
        } else
            throw EDaemonUsage("unknown argument '" + arg + "'");
    }
    return args;
}

std::string ParamLine(const char* aKey, int aValue)
{
    return std::string(aKey) + "=" + std::to_string(aValue);
}

// Ends the settings module when the run ends, however it ends.
struct TSettingsScope {
    TSettingsScope() = default;
    TSettingsScope(const TSettingsScope&) = delete;
    TSettingsScope& operator=(const TSettingsScope&) = delete;
    ~TSettingsScope() { AuxProjFinalize(); }
};

// Everything one run holds, torn down in reverse order.
class TDaemon {
public:
    // Builds and connects the parts; the client is opened and the threads are started in Run.
    // Whatever throws here ends the start, and the members made so far are destroyed in reverse
    // order.
    TDaemon(const TDaemonArgs& aArgs, TSignalWait& aSignals, TDaemonLog& aLog) : FSignals(aSignals), FLog(aLog)
    {
        SetCmdLineParams(aArgs.SettingsSwitches);
        OpenProjectIni(aArgs.SettingsFile.empty() ? DefaultProjectIniName() : aArgs.SettingsFile, true);
        TIniFile& ini = *ProjectIni();
        // Done as soon as the settings can be read, so that the start line and later failures
        // reach the files. A file that cannot be opened ends the start here.
        FLog.SetFiles(ini.ReadText(ini::SectionClient, ini::client::LogFile, ini::client::NoLogFile),
                      ini.ReadText(ini::SectionClient, ini::client::HttpLogFile, ini::client::NoLogFile));
        FLog.Log(prInfo, "sorvikd " SORVIK_VERSION " starts with the settings \"" + ini.FilePath() + "\"");
        FSettings = ReadDaemonSettings(ini);

        std::vector<std::string> params;
        ini.ReadSectionLines(ini::SectionParams, params);
        // The command line's parameters go in front of the section's lines, which is how they come
        // to stand over them.
        params.insert(params.begin(), aArgs.Params.begin(), aArgs.Params.end());
        // Set a first time so that the client can tell the receive mode the user asked for; the
        // lines added below need a second call.
        FClient.SetParams(params);
        // Pull receivers unless the settings ask for pushes.
        if (FClient.ReceiveMode() != rmPush) {
            // Goes to the very front, so any mode but push becomes pull, one given by --param
            // included.
            params.insert(params.begin(), ParamLine(PARAM_RECEIVE_MODE, rmPull));
            // A missing, zero or negative maximum becomes 1; a positive one from the user stays.
            if (FClient.ParamInt(PARAM_PULL_SESSION_MAX, 0) <= 0)
                params.insert(params.begin(), ParamLine(PARAM_PULL_SESSION_MAX, 1));
            FClient.SetParams(params);
        }
        const TStoreSettings store = ReadStoreSettings(ini);
        if (store.FileName.empty())
            throw EDaemonSettingsError(SNoStore);
        PrepareStoreFolder(store);
        // The outbox's own connection: the inbox opens the store again for
        // the received items, with the receiving lock.
        FStore = MakeMessageStore(store.FileName, store.Instance, store.LeaseSeconds);
        FStore->Open(store.FileName, store.Sync);
        // The HTTP interface queues one message per request: a journal
        // spares it a commit each, where a commit is not flushed anyway.
        if (!FSettings.ApiAddress.empty() && store.Sync == TStoreSync::ssNormal && !FStore->OpenOutboxJournal() &&
            !IsPgLocation(store.FileName))
            FLog.Log(prWarning,
                     "The outbox journal is held by another process: each submission of the HTTP "
                     "interface waits for a commit");
        FClient.SetStoreSettings(store);
        // The setting is multiplied by 1000 on its way to the client: 30 is handed over as 30000.
        FClient.SetReceiverTimeout(
            static_cast<std::uint32_t>(
                ini.ReadNumber(ini::SectionClient, ini::client::ReceiverTimeout, ini::client::ReceiverTimeoutDefault)) *
            1000u);
        FClient.SetLogger(&FClientLog);
        // PostTls reads the client's parameters, so this has to come after the last SetParams.
        FRunner = std::make_unique<TReceiveRunner>(FClient, FSettings, FLog, FMetrics, PostTls());
        // The runner gets a reference only; the item still belongs to the client's aMsg. An empty
        // pointer is passed over.
        FClient.OnProcessWSRequest = [this](TVelmoraWSClient*, std::unique_ptr<Message>& aMsg) {
            if (aMsg)
                FRunner->Handle(*aMsg);
        };
        FClient.OnPushNotice = [this](TVelmoraWSClient*, const std::string& aNotice) {
            FLog.Log(prDebug, "Notice: " + aNotice);
        };
        FClient.OnGatewayHealth = [this](TVelmoraWSClient*, bool aReachable, const std::string& aReason) {
            if (aReachable)
                FLog.Log(prNotice, "The gateway answers");
            else
                FLog.Log(prWarning, "The gateway is unreachable: " + aReason);
        };
        FSender = std::make_unique<TOutboxSender>(FClient, *FStore, FSettings, FLog, FMetrics);
        FCallbacks = std::make_unique<TCallbackDispatcher>(*FStore, FSettings, FLog, FMetrics, PostTls());
        if (!FSettings.ApiAddress.empty()) {
            // The interface gets two functions in place of the sender and the client. FSender was
            // made just above, so the first has something to wake from the start.
            FApi = std::make_unique<TDaemonApi>(
                *FStore, FSettings, FMetrics, [this] { FSender->Wake(); },
                [this] { return FClient.Inbox().Unhandled(); });
            FApi->OnFailure = [this](const std::string& aText) { FLog.Log(prError, aText); };
        }
    }

    // The members are destroyed after this body, so the client no longer has the logger when its
    // own teardown begins.
    ~TDaemon() { FClient.SetLogger(nullptr); }

    int Run()
    {
        // Stands outside the try block: when opening fails no thread of the other parts runs yet,
        // and the exception goes straight to RunDaemon.
        FClient.Open();
        const bool push = FClient.ReceiveMode() == rmPush;
        std::string status = "receiving as \"" + FClient.ParamValue(PARAM_BA_ID) + "\" by " +
                             (push ? "push on port " + std::to_string(FClient.PushPort()) : std::string("pull"));
        try {
            if (push)
                if (const TVelmoraWSPushWebApplication* application = FClient.PushApplication())
                    FLog.Log(prInfo, application->ExposureText());
            if (!push)
                FClient.WakeReceiver(false);
            FSender->Start();
            FCallbacks->Start();
            if (FApi) {
                FApi->Start();
                status += "; HTTP interface on " + FSettings.ApiAddress + ":" + std::to_string(FApi->Port());
            }
        } catch (...) {
            // The open client hands items to the runner: it is closed before
            // the parts it calls go.
            Stop();
            throw;
        }
        FLog.Log(prNotice, "Running: " + status);
        // Told only after each part has started, so a failed start is never announced as ready.
        FNotify.Ready(status);

        // The loop has to wake at least as often as the watchdog interval: 400 ms gives a tick of
        // 400 ms, 5 s gives 1000 ms, and no interval gives 1000 ms too.
        const auto tick = FNotify.WatchdogInterval().count() > 0
                              ? std::min(FNotify.WatchdogInterval(), std::chrono::milliseconds(1000))
                              : std::chrono::milliseconds(1000);
        for (;;) {
            const TSignal signal = FSignals.Wait(tick);
            if (signal == TSignal::Stop)
                break;
            if (signal == TSignal::Reopen)
                FLog.Reopen();
            // Reached after a reopen and after a wait that ended with no signal, so the sign of
            // life comes from this loop on every round but the last.
            FNotify.Alive();
        }
        FLog.Log(prNotice, "Stopping");
        // Told before Stop, which joins threads and can take a while.
        FNotify.Stopping();
        Stop();
        FLog.Log(prNotice, "Stopped");
        return deSuccess;
    }

private:
    // The posts to https addresses are verified as the gateway is.
    TTlsOptions PostTls() const
    {
        // Taken from the client's pull parameters, whichever way it receives. A missing verify
        // mode counts as 0 and a missing depth as 2.
        TTlsOptions tls;
        tls.CertFile = FClient.ParamValue(PARAM_PULL_SSL_CRT);
        tls.KeyFile = FClient.ParamValue(PARAM_PULL_SSL_KEY);
        tls.RootCertFile = FClient.ParamValue(PARAM_PULL_SSL_ROOT_CRT);
        tls.VerifyMode = FClient.ParamInt(PARAM_PULL_SSL_VERIFY_MODE, 0);
        tls.VerifyDepth = FClient.ParamInt(PARAM_PULL_SSL_VERIFY_DEPTH, 2);
        return tls;
    }

    // The order matters: the HTTP interface ends first so that no new submissions arrive, then the
    // parts that use the client and the store, then the client, and the store last. A failed start
    // comes here too, so each part must bear a Stop without a Start before it.
    void Stop()
    {
        if (FApi)
            FApi->Stop();
        // Calls in flight end now: a submission stays in state sending for
        // the next start, a program for an item is killed and the item left
        // unhandled. The post lanes are joined before the inbox closes.
        FClient.BreakCalls();
        FRunner->Break();
        FSender->Stop();
        FCallbacks->Stop();
        FClient.Close();
        FStore->Close();
    }

    TSignalWait& FSignals;
    TSettingsScope FSettingsScope;  // first: the settings outlive everything else
    TDaemonLog& FLog;               // the caller's: it logs why a start failed
    // Declared before FClient, which is given its address, so it is destroyed after the client.
    TDaemonClientLogger FClientLog{FLog};
    TNotify FNotify;
    TMetrics FMetrics;
    TDaemonSettings FSettings;
    std::unique_ptr<TMessageStore> FStore;  // made in the constructor, before the parts that use it
    TVelmoraWSClient FClient;
    // This and the parts below hold references to the store and the client above, and are
    // therefore declared after them and destroyed before them.
    std::unique_ptr<TReceiveRunner> FRunner;
    std::unique_ptr<TOutboxSender> FSender;
    std::unique_ptr<TCallbackDispatcher> FCallbacks;  // posts the events the store has of the sender's changes
    std::unique_ptr<TDaemonApi> FApi;
};

}  // namespace

std::string DaemonHelp()
{
    return "Usage: sorvikd [-I:FILE | --settings FILE] [--param KEY=VALUE]...\n"
           "Runs the client without a window until SIGTERM or SIGINT: receives (pull, or push with\n"
           "RECEIVE_MODE=2), submits the message store's outbox, runs RunOnReceive for every\n"
           "received message (RunOnReport for every report), and serves the HTTP interface when\n"
           "ApiListen is set. SIGHUP opens the log files again. Log lines go to standard error\n"
           "with their syslog priority (<3> to <7>).\n"
           "  -I:FILE, --settings FILE  the settings file (default: sorvikd.ini beside the program\n"
           "                            if there is one, else in ~/.config/velmora-sorvik/)\n"
           "  --param KEY=VALUE         a client parameter over those of section VM_WS\n"
           "  --help, --version\n"
           "Exit codes: 0 stopped by a signal, 1 could not start or failed, 2 bad usage.\n";
}

int RunDaemon(const std::vector<std::string>& aArgs, std::ostream& aOut)
{
    TDaemonArgs args;
    try {
        args = ParseArgs(aArgs);
    } catch (const EDaemonUsage& E) {
        // No settings have been read yet, so this log has no files and the message goes to
        // standard error only.
        TDaemonLog log;
        log.Log(prError, std::string("sorvikd: ") + E.what());
        return deUsage;
    }
    // Asked before the version: with both switches given, only the help is printed.
    if (args.Help) {
        aOut << DaemonHelp();
        return deSuccess;
    }
    if (args.Version) {
        aOut << "sorvikd " << SORVIK_VERSION << "\n";
        return deSuccess;
    }
    // Before any thread: every thread inherits the blocked signals.
    TSignalWait signals;
    // Outlives the run: why a start failed goes to the log files too.
    TDaemonLog log;
    try {
        // Declared inside the try block, so the daemon is already gone when the handler below logs
        // the failure.
        std::unique_ptr<TDaemon> daemon;
        {
            // The guard lives only as long as the constructor runs; after this block the signals
            // are left to the loop in Run.
            TStartGuard guard([&log](int aSignal) {
                const std::string line =
                    std::string("Stopped during the start by ") + (aSignal == SIGINT ? "SIGINT" : "SIGTERM");
                // The start may hold the log while it opens a log file.
                if (!log.LogUnlessBusy(prNotice, line)) {
                    // Written past the log, whose lock is taken, with the prefix Write would give
                    // a prNotice entry.
                    const std::string entry = "<5>" + line + "\n";
                    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, entry.data(), entry.size());
                }
            });
            daemon = std::make_unique<TDaemon>(args, signals, log);
        }
        return daemon->Run();
    } catch (const std::exception& E) {
        log.Log(prError, std::string("sorvikd: ") + E.what());
        return deFailure;
    }
}

}  // namespace sorvik::daemon
