#include "CliRun.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "CliArgs.h"
#include "CliCheck.h"
#include "CliFailure.h"
#include "CliHistory.h"
#include "CliOutput.h"
#include "CliQueue.h"
#include "CliSend.h"
#include "SorvikVersion.h"
#include "client/VelmoraWSClient.h"
#include "client/VelmoraWSPush.h"
#include "connect/ConnectHelpers.h"
#include "connect/FileLogger.h"
#include "connect/TextHelpers.h"
#include "service/SoapErrors.h"
#include "service/VelmoraWSPort.h"
#include "settings/AuxProj.h"
#include "settings/AuxProjKeys.h"
#include "settings/CmdLine.h"
#include "settings/IniFile.h"
#include "settings/IniFileError.h"
#include "settings/MessageLines.h"
#include "settings/StoreSettings.h"

namespace sorvik::cli {

namespace {

constexpr const char* SNoAnswerFromGateway = "no call reached the gateway";

// Tells whether any request went out to the gateway, on any of the
// client's transports (receivers included): bytes are sent only over a
// connection the gateway accepted. Bytes coming back would be the wrong
// test: a receive the gateway holds answers nothing until it ends. Called
// on the transports' threads.
class TCallReached : public ITrafficIntercept {
public:
    void Sent(std::string_view aBytes) override
    {
        if (!aBytes.empty())
            FReached.store(true);
    }
    void Received(std::string_view) override {}
    bool Reached() const { return FReached.load(); }

private:
    std::atomic<bool> FReached{false};
};

// Ends the settings module when the run ends, however it ends.
struct TSettingsScope {
    TSettingsScope() = default;
    TSettingsScope(const TSettingsScope&) = delete;
    TSettingsScope& operator=(const TSettingsScope&) = delete;
    ~TSettingsScope() { AuxProjFinalize(); }
};

// Everything one run holds: settings, loggers and the client, torn down in
// reverse order of construction.
class TCliSession {
public:
    TCliSession(const TCliArgs& aArgs, std::ostream& aOut, std::ostream& aErr, bool aOutIsTerminal)
        : FOutput(aOut, aErr, aArgs.Quiet, aOutIsTerminal,
                  [this](const std::string& aLine) { FGeneral.Log("", 1, aLine); })
    {
        // The settings module looks for "-I:" among the process's parameters;
        // it is given the ones the parser took for that switch, so that an
        // option's value that happens to look like one (--text -i:x) is not
        // taken for a file name.
        SetCmdLineParams(aArgs.SettingsSwitches);
        OpenProjectIni(aArgs.SettingsFile.empty() ? DefaultProjectIniName() : aArgs.SettingsFile, true);
        TIniFile& settings = *ProjectIni();

        // The settings name the log files; the command line overrides them.
        SetupLogger(settings, FGeneral,
                    !aArgs.LogFile.empty()
                        ? aArgs.LogFile
                        : settings.ReadText(ini::SectionClient, ini::client::LogFile, ini::client::NoLogFile),
                    MainLogFlags);
        SetupLogger(settings, FHttp,
                    !aArgs.HttpLogFile.empty()
                        ? aArgs.HttpLogFile
                        : settings.ReadText(ini::SectionClient, ini::client::HttpLogFile, ini::client::NoLogFile),
                    HttpLogFlags);

        std::vector<std::string> params;
        settings.ReadSectionLines(ini::SectionParams, params);
        // Later lines do not win a name lookup, so the command line's go first.
        params.insert(params.begin(), aArgs.Params.begin(), aArgs.Params.end());
        FClient.SetParams(params);
        TStoreSettings store;
        try {
            store = ReadStoreSettings(settings);
        } catch (const EStoreSettingsError& E) {
            // check reports it as the settings file's failure and goes on
            // with the other steps, none of which uses the store.
            if (aArgs.Command != TCommand::Check)
                throw;
            FSettingsProblem = E.what();
        }
        // Only a command that writes into the store makes its folder.
        const bool writes = aArgs.Command == TCommand::Send || aArgs.Command == TCommand::SimpleSend ||
                            aArgs.Command == TCommand::Listen || aArgs.Command == TCommand::Queue ||
                            (aArgs.Command == TCommand::Receive && !aArgs.Peek);
        if (writes)
            PrepareStoreFolder(store);
        FClient.SetStoreSettings(store);
        FClient.SetReceiverTimeout(
            static_cast<std::uint32_t>(settings.ReadNumber(ini::SectionClient, ini::client::ReceiverTimeout,
                                                           ini::client::ReceiverTimeoutDefault)) *
            1000u);
        FClient.SetLogger(&FHttp);
        FClient.SetClientIntercepts(&FCallReached);
    }
    ~TCliSession() { FClient.SetLogger(nullptr); }

    TVelmoraWSClient& Client() { return FClient; }
    // Whether any call reached the gateway since the session began.
    bool GatewayReached() const { return FCallReached.Reached(); }
    // Standard output and error, and the general log.
    TCliOutput& Output() { return FOutput; }
    // A setting check found unusable; empty: none.
    const std::string& SettingsProblem() const { return FSettingsProblem; }
    // A line on standard output unless quiet, also in the general log.
    void Say(const std::string& aText) { FOutput.Say(aText); }

private:
    void SetupLogger(TIniFile& aSettings, TFileLogger& aLogger, const std::string& aFile, TLogFormatFlags aFlags)
    {
        aLogger.SetLogFlags(aFlags);
        aLogger.SetMaxLineLength(0);
        aLogger.SetLogFile(aFile);
        aLogger.SetMaxFileSize(aSettings.ReadNumber(ini::SectionClient, ini::client::LogFileMaxSize, 0));
        aLogger.SetRotateCount(static_cast<std::uint16_t>(
            aSettings.ReadNumber(ini::SectionClient, ini::client::LogFileRotateCount, 0) & 0xFFFF));
        aLogger.SetAutoOpen(true);
        aLogger.OnException = [this](TLogger*, const std::exception& E) {
            FOutput.RawError(std::string("sorvik-cli: log: ") + E.what());
        };
    }

    TSettingsScope FSettingsScope;  // first: the settings outlive everything else
    TCliOutput FOutput;             // before the general log, which it writes to, and after which it goes
    TFileLogger FGeneral;
    TFileLogger FHttp;
    TCallReached FCallReached;     // before the client: its transports call it until they are gone
    std::string FSettingsProblem;  // main thread only
    TVelmoraWSClient FClient;      // last: destroyed first, its threads before the loggers
};

// Breaks the client's synchronous call in flight once the interrupt flag is
// set. A signal handler may do no more than set the flag, so this thread
// watches it. The break is repeated while the flag stays set: a call that
// began on a transport made after the last break (an open still under way
// when the flag was set) is broken too.
class TInterruptWatch {
public:
    TInterruptWatch(TVelmoraWSClient& aClient, const std::atomic<bool>* aInterrupted)
        : FClient(aClient), FInterrupted(aInterrupted)
    {
        if (FInterrupted)
            FThread = std::thread([this] { Watch(); });
    }
    ~TInterruptWatch()
    {
        {
            std::lock_guard<std::mutex> lock(FLock);
            FStop = true;
        }
        FWake.notify_all();
        if (FThread.joinable())
            FThread.join();
    }
    TInterruptWatch(const TInterruptWatch&) = delete;
    TInterruptWatch& operator=(const TInterruptWatch&) = delete;

private:
    void Watch()
    {
        std::unique_lock<std::mutex> lock(FLock);
        while (!FStop) {
            if (FInterrupted->load()) {
                lock.unlock();
                FClient.BreakCalls();
                lock.lock();
            }
            // The flag cannot signal the condition: a signal handler may not
            // lock, so it is looked at again after a short wait.
            FWake.wait_for(lock, std::chrono::milliseconds(20), [this] { return FStop; });
        }
    }

    TVelmoraWSClient& FClient;
    const std::atomic<bool>* FInterrupted;
    std::mutex FLock;
    std::condition_variable FWake;
    bool FStop = false;   // guarded by FLock
    std::thread FThread;  // last: started once everything it uses exists
};

// "KEY=VALUE", a line of the client's parameters.
std::string ParamLine(const char* aKey, int aValue)
{
    return std::string(aKey) + "=" + std::to_string(aValue);
}

int Listen(const TCliArgs& aArgs, TCliSession& aSession, const std::atomic<bool>* aInterrupted)
{
    TVelmoraWSClient& client = aSession.Client();
    // Push mode when asked for; pull mode otherwise, whatever else the
    // settings name.
    const bool push = client.ReceiveMode() == rmPush;
    if (!push) {
        std::vector<std::string> params = client.Params();
        params.insert(params.begin(), ParamLine(PARAM_RECEIVE_MODE, rmPull));
        if (aArgs.Receivers > 0)
            params.insert(params.begin(), ParamLine(PARAM_PULL_SESSION_MAX, aArgs.Receivers));
        else if (client.ParamInt(PARAM_PULL_SESSION_MAX, 0) <= 0)
            params.insert(params.begin(), ParamLine(PARAM_PULL_SESSION_MAX, 1));
        client.SetParams(params);
    }

    // The queue thread processes what is still queued after the close, and
    // the handlers run in other threads: they get state that outlives this
    // function, and both are set before the receivers start.
    struct TProgress {
        std::mutex Lock;
        std::condition_variable Changed;
        int Processed = 0;        // guarded by Lock
        bool ReportSeen = false;  // guarded by Lock
    };
    auto progress = std::make_shared<TProgress>();
    const std::string untilReport = aArgs.UntilReport;
    client.OnProcessWSRequest = [progress, untilReport, &aSession](TVelmoraWSClient*, std::unique_ptr<Message>& aMsg) {
        aSession.Output().Result(DescribeReceived(*aMsg));
        const auto* response = dynamic_cast<const Response*>(aMsg.get());
        std::lock_guard<std::mutex> guard(progress->Lock);
        ++progress->Processed;
        if (response && !untilReport.empty() && response->refMsgID == untilReport)
            progress->ReportSeen = true;
        progress->Changed.notify_all();
    };
    // The statistics of the receivers go to the HTTP log on close; show them too.
    client.OnFormatLog = [&aSession](TLogConnection*, std::uint8_t aChannel, std::string& aText) {
        if (aChannel == 4) {
            std::string line = aText;
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
                line.pop_back();
            aSession.Say(line);
        }
    };
    // On a connection thread of the listener: a line, and nothing that waits.
    client.OnPushNotice = [&aSession](TVelmoraWSClient*, const std::string& aNotice) {
        aSession.Say("Notice: " + aNotice);
    };
    client.Open();
    aSession.Say("Listening as BA-ID: \"" + client.ParamValue(PARAM_BA_ID) + "\"");
    if (push) {
        aSession.Say("Listening for pushes on port " + std::to_string(client.PushPort()));
        // Who may push is said where the run is read, not only in the HTTP log.
        if (const TVelmoraWSPushWebApplication* application = client.PushApplication())
            aSession.Say(application->ExposureText());
    } else
        client.WakeReceiver(false);  // a first poll at once, whatever the receiver timeout

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(aArgs.Seconds);
    {
        std::unique_lock<std::mutex> guard(progress->Lock);
        for (;;) {
            if (aArgs.Max > 0 && progress->Processed >= aArgs.Max)
                break;
            if (progress->ReportSeen)
                break;
            if (aInterrupted && aInterrupted->load())
                break;
            if (aArgs.Seconds > 0 && std::chrono::steady_clock::now() >= deadline)
                break;
            progress->Changed.wait_for(guard, std::chrono::milliseconds(100));
        }
    }
    client.Close();
    // Every poll may have failed while the statistics still came out: a run
    // that never heard from the gateway is a transport failure. A listener
    // calls nobody.
    if (!push && !aSession.GatewayReached())
        throw ETransportError(SNoAnswerFromGateway);
    return ecSuccess;
}

int Run(const TCliArgs& aArgs, TCliSession& aSession, const std::atomic<bool>* aInterrupted)
{
    TVelmoraWSClient& client = aSession.Client();
    switch (aArgs.Command) {
    case TCommand::Ping:
        client.Open();
        client.Ping();
        aSession.Say("Ping: OK");
        break;
    case TCommand::Send:
    case TCommand::SimpleSend: {
        TSendOptions options;
        options.MaxParts = ReadMaxParts(*ProjectIni());
        options.References = [&client](const std::string& aAccount, const std::string& aTo) {
            return client.NextConcatReference(aAccount, aTo);
        };
        return RunSend(aArgs, client, aSession.Output(), aInterrupted, options);
    }
    case TCommand::Receive: {
        client.Open();
        std::unique_ptr<Message> msg = client.Receive(!aArgs.Peek);
        if (msg)
            aSession.Output().Result(DescribeReceived(*msg));
        else
            aSession.Say("Nothing received");
        break;
    }
    case TCommand::Listen: return Listen(aArgs, aSession, aInterrupted);
    case TCommand::Check:
        return RunCheck(client, ProjectIni()->FilePath(), aSession.Output(), aInterrupted, aSession.SettingsProblem());
    case TCommand::History: return RunHistory(aArgs, client.StoreSettings(), aSession.Output());
    case TCommand::Queue:
        return RunQueue(aArgs, client.StoreSettings(), ReadMaxParts(*ProjectIni()), aSession.Output());
    case TCommand::Status:
        return RunStatus(aArgs, client.StoreSettings(), client.ParamValue(PARAM_BA_ID), aSession.Output());
    case TCommand::None: break;
    }
    client.Close();
    return ecSuccess;
}

}  // namespace

int RunCli(const std::vector<std::string>& aArgs, std::ostream& aOut, std::ostream& aErr,
           const std::atomic<bool>* aInterrupted, bool aOutIsTerminal)
{
    TCliArgs args;
    try {
        args = ParseCliArgs(aArgs);
    } catch (const ECliUsage& E) {
        aErr << "sorvik-cli: " << E.what() << "\n";
        return ecUsage;
    }
    if (args.Help) {
        aOut << CliHelp(args.Command);
        return ecSuccess;
    }
    if (args.Version) {
        aOut << "sorvik-cli " << SORVIK_VERSION << "\n";
        return ecSuccess;
    }
    try {
        TCliSession session(args, aOut, aErr, aOutIsTerminal);
        try {
            TInterruptWatch watch(session.Client(), aInterrupted);
            return Run(args, session, aInterrupted);
        } catch (const std::exception& E) {
            session.Say(std::string("Failed: ") + E.what());
            throw;
        }
    } catch (const EIniFileError& E) {
        // The settings file cannot be read: for check, the first step's failure.
        if (args.Command != TCommand::Check) {
            aErr << "sorvik-cli: " << E.what() << "\n";
            return ecOther;
        }
        TCliOutput output(aOut, aErr, args.Quiet, aOutIsTerminal);
        return CheckUnreadableSettings(E.what(), output);
    } catch (...) {
        const TCliFailure failure = DescribeFailure(std::current_exception(), aInterrupted);
        aErr << "sorvik-cli: " << failure.Text << "\n";
        return failure.Code;
    }
}

}  // namespace sorvik::cli
