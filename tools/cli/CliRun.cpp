/*
 * Carries out one run of the command-line client, from the arguments to the exit code. RunCli
 * parses, builds a TCliSession that owns settings, loggers and client, and hands it to Run, which
 * performs the command; listening has a function of its own because receiver threads work beside
 * it. Results go through the session's Say, which serves both the terminal and the general log.
 * Failures travel up as exceptions and become exit codes in RunCli alone.
 */
#include "CliRun.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "CliArgs.h"
#include "app/AuxProjKeys.h"
#include "app/CmdLine.h"
#include "app/IniFile.h"
#include "client/VelmoraWSClient.h"
#include "connect/ConnectHelpers.h"
#include "connect/FileLogger.h"
#include "service/SoapErrors.h"
#include "service/VelmoraWSPort.h"

namespace sorvik::cli {

namespace {

// What the general log and the terminal show of a received item; the same
// texts as the window's.
std::string DescribeReceived(const Message& aMsg)
{
    // Holds only the short run of numbers, such as "DCS:$F5 PID:$00 UDHI:0"; texts of unknown
    // length are appended as strings outside it.
    char buffer[64];
    if (const auto* response = dynamic_cast<const Response*>(&aMsg)) {
        if (GetResponseStatus(*response) == rsSuccess)
            return "Status: \"" + response->code + "\" Id:\"" + response->refMsgID + "\" \"" + response->description +
                   "\"";
        return "Status (" + (response->type_.empty() ? std::string("unknown") : response->type_) + "): \"" +
               response->code + "\" Id:\"" + response->refMsgID + "\" \"" + response->description + "\"";
    }
    if (const auto* sms = dynamic_cast<const Sms*>(&aMsg)) {
        const std::string body = sms->GetPayload();
        // Binary bodies are shown in hexadecimal, since raw octets could garble the terminal and
        // break the log's lines.
        const bool binary = dynamic_cast<const BinarySms*>(sms) != nullptr;
        std::snprintf(buffer, sizeof buffer, "DCS:$%.2X PID:$%.2X UDHI:%d", sms->dataCodingScheme & 0xFF,
                      GetSmsPID(*sms) & 0xFF, GetSmsHeader(*sms).empty() ? 0 : 1);
        // The stamp is the moment of printing, not a time taken from the message.
        return "Received: Id:\"" + sms->msgID + "\" OA:\"" + sms->fromNumber + "\" DA:\"" + sms->toNumber + "\" " +
               buffer + " Stamp:\"" + FormatDateTime(ShortDateFormat() + " hh:nn:ss", std::chrono::system_clock::now()) +
               "\" \"" + (binary ? StrToHex(body) : body) + "\"";
    }
    return "Received: a message of another kind";
}

// Everything one run holds: settings, loggers and the client, torn down in
// reverse order of construction.
class TCliSession {
public:
    TCliSession(const TCliArgs& aArgs, std::ostream& aOut) : FOut(aOut)
    {
        const std::string file = aArgs.SettingsFile.empty() ? DefaultSettingsFile() : aArgs.SettingsFile;
        // The settings have to be open before the loggers are set up, as file names, size limit
        // and rotation are read from them.
        FSettings = std::make_unique<TCachedIniFile>(file);

        // The settings name the log files; the command line overrides them.
        SetupLogger(FGeneral, !aArgs.LogFile.empty() ? aArgs.LogFile
                                                     : FSettings->ReadText(ini::SectionClient, ini::client::LogFile,
                                                                           ini::client::NoLogFile),
                    MainLogFlags);
        SetupLogger(FHttp, !aArgs.HttpLogFile.empty()
                               ? aArgs.HttpLogFile
                               : FSettings->ReadText(ini::SectionClient, ini::client::HttpLogFile, ini::client::NoLogFile),
                    HttpLogFlags);

        std::vector<std::string> params;
        FSettings->ReadSectionLines(ini::SectionParams, params);
        // Later lines do not win a name lookup, so the command line's go first.
        params.insert(params.begin(), aArgs.Params.begin(), aArgs.Params.end());
        FClient.SetParams(params);
        // The setting is multiplied by 1000 for the client: 30 in the file is passed on as 30000.
        FClient.SetReceiverTimeout(static_cast<std::uint32_t>(
            FSettings->ReadNumber(ini::SectionClient, ini::client::ReceiverTimeout,
                                  ini::client::ReceiverTimeoutDefault)) * 1000u);
        FClient.SetLogger(&FHttp);
    }
    // Runs before the members are destroyed, so the client has let go of FHttp by the time its own
    // teardown starts.
    ~TCliSession() { FClient.SetLogger(nullptr); }

    TVelmoraWSClient& Client() { return FClient; }
    // A line on standard output, also in the general log.
    void Say(const std::string& aText)
    {
        {
            // The inner block gives up the lock before the log is written. A logger that fails
            // calls OnException, which takes the same lock; with a non-recursive mutex still held
            // here, that thread would block itself.
            std::lock_guard<std::mutex> lock(FOutLock);
            FOut << aText << "\n" << std::flush;
        }
        FGeneral.Log("", 1, aText);
    }

private:
    static std::string DefaultSettingsFile()
    {
        std::string path = ExecutablePath();
        const std::size_t slash = path.rfind('/');
        // A dot counts only after the last slash. "/opt/app/cli.bin" becomes "/opt/app/cli.ini",
        // while "/opt/v1.2/cli" keeps its directory's dot and becomes "/opt/v1.2/cli.ini".
        const std::size_t dot = path.rfind('.');
        if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
            path.erase(dot);
        return path + ".ini";
    }
    // Both loggers share the size limit and rotation count of the client section; only file and
    // format flags differ.
    void SetupLogger(TFileLogger& aLogger, const std::string& aFile, TLogFormatFlags aFlags)
    {
        aLogger.SetLogFlags(aFlags);
        aLogger.SetMaxLineLength(0);
        aLogger.SetLogFile(aFile);
        aLogger.SetMaxFileSize(FSettings->ReadNumber(ini::SectionClient, ini::client::LogFileMaxSize, 0));
        aLogger.SetRotateCount(static_cast<std::uint16_t>(
            FSettings->ReadNumber(ini::SectionClient, ini::client::LogFileRotateCount, 0) & 0xFFFF));
        aLogger.SetAutoOpen(true);
        // Trouble with a log file is reported on standard error, under the lock that also covers
        // Say's output. The handler holds a pointer to the session, so the loggers must not
        // outlive it.
        aLogger.OnException = [this](TLogger*, const std::exception& E) {
            std::lock_guard<std::mutex> lock(FOutLock);
            std::fprintf(stderr, "sorvik-cli: log: %s\n", E.what());
        };
    }

    // The order of the members matters: the lock stands before the loggers, whose handlers use it,
    // and so is destroyed after them.
    std::ostream& FOut;
    std::mutex FOutLock;  // whole lines on standard output
    std::unique_ptr<TIniFile> FSettings;
    TFileLogger FGeneral;
    TFileLogger FHttp;
    TVelmoraWSClient FClient;  // last: destroyed first, its threads before the loggers
};

std::unique_ptr<Request> BuildSubmission(const TCliArgs& aArgs)
{
    std::unique_ptr<Sms> sms;
    // The parser has made sure that exactly one of text and binary was given, so the presence of
    // Binary settles the kind of message.
    if (aArgs.Binary) {
        auto binary = std::make_unique<BinarySms>();
        binary->dataCodingScheme = 245;
        SetSmsPayload(*binary, *aArgs.Binary, aArgs.WithUDH);
        sms = std::move(binary);
    } else {
        auto text = std::make_unique<TextSms>();
        text->SetPayload(aArgs.Text);
        // The immediate flag sets two fields that have to agree: intruder, and the coding scheme,
        // which is 240 with the flag and 242 without.
        text->intruder = aArgs.Immediate;
        text->dataCodingScheme = aArgs.Immediate ? 240 : 242;
        sms = std::move(text);
    }
    sms->toNumber = aArgs.To;
    sms->fromNumber = aArgs.From;
    // The casts lose nothing: the parser limits the PID to 0 to 255, and the report level and
    // priority are positions in short name tables.
    SetSmsPID(*sms, static_cast<std::uint8_t>(aArgs.PID));
    SetSmsReportLevel(*sms, static_cast<std::uint8_t>(aArgs.Report));
    SetSmsPriority(*sms, static_cast<std::uint8_t>(aArgs.Priority));
    SetSmsValidityPeriod(*sms, ValidityPeriods[static_cast<std::size_t>(aArgs.Validity)].Value);
    return sms;
}

// Starts the receivers, then waits in the calling thread until a limit, the awaited report or an
// interruption ends the run. The handlers only record progress; the decision to stop is made in
// the loop here.
int Listen(const TCliArgs& aArgs, TCliSession& aSession, const std::atomic<bool>* aInterrupted)
{
    TVelmoraWSClient& client = aSession.Client();
    std::vector<std::string> params = client.Params();
    // Put in front, so it prevails over a RECEIVE_MODE from the settings or from --param.
    params.insert(params.begin(), "RECEIVE_MODE=1");
    // A count from the command line wins; otherwise a positive configured one stays, and failing
    // that one receiver is used, so that there is always something to poll with.
    if (aArgs.Receivers > 0)
        params.insert(params.begin(), "PULL_SESSION_MAX=" + std::to_string(aArgs.Receivers));
    else if (client.ParamInt("PULL_SESSION_MAX", 0) <= 0)
        params.insert(params.begin(), "PULL_SESSION_MAX=1");
    client.SetParams(params);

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
    // Progress and report identifier are captured by value, the session by reference, which holds
    // because the session owns the client. The text is printed before the lock is taken and the
    // item counted: slow output does not hold up the loop below, and an item that fulfils a limit
    // is already on the terminal when the loop ends.
    client.OnProcessWSRequest = [progress, untilReport, &aSession](TVelmoraWSClient*, std::unique_ptr<Message>& aMsg) {
        aSession.Say(DescribeReceived(*aMsg));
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
            // Say adds its own line break, so those at the end are cut.
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
                line.pop_back();
            aSession.Say(line);
        }
    };
    client.Open();
    aSession.Say("Listening as BA-ID: \"" + client.ParamValue("BA_ID") + "\"");
    client.WakeReceiver(false);  // a first poll at once, whatever the receiver timeout

    // Worked out even when Seconds is 0, but then never consulted.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(aArgs.Seconds);
    {
        std::unique_lock<std::mutex> guard(progress->Lock);
        for (;;) {
            // For Max and Seconds, 0 means no limit. Several items may be processed between two
            // checks, so the count can jump past Max, hence the comparison with >=.
            if (aArgs.Max > 0 && progress->Processed >= aArgs.Max)
                break;
            if (progress->ReportSeen)
                break;
            if (aInterrupted && aInterrupted->load())
                break;
            if (aArgs.Seconds > 0 && std::chrono::steady_clock::now() >= deadline)
                break;
            // Waiting releases the lock, so the handler can count. Setting aInterrupted does not
            // notify anyone, which is why the wait ends after 100 ms at the latest to look at it
            // and at the deadline. Waking early does no harm, as the conditions are tested again.
            progress->Changed.wait_for(guard, std::chrono::milliseconds(100));
        }
    }
    // Called after the lock's block has ended: items still queued go through the handler, which
    // needs the lock.
    client.Close();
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
        client.Open();
        for (int i = 0; i < aArgs.Count; ++i) {
            // Built anew for each round, so nothing of the previous submission, its msgID
            // included, carries over. An exception from Send leaves the loop, and the remaining
            // repeats are not sent.
            std::unique_ptr<Request> msg = BuildSubmission(aArgs);
            client.Send(*msg);
            aSession.Say("Sent: Id:\"" + msg->msgID + "\"");
        }
        break;
    case TCommand::SimpleSend:
        client.Open();
        client.SimpleSend(aArgs.Text, aArgs.To, aArgs.From,
                          ValidityPeriods[static_cast<std::size_t>(aArgs.Validity)].Value,
                          static_cast<std::uint8_t>(aArgs.Priority), aArgs.Immediate);
        aSession.Say("Sent: simple submission to \"" + aArgs.To + "\"");
        break;
    case TCommand::Receive: {
        client.Open();
        std::unique_ptr<Message> msg = client.Receive();
        // A null pointer means that nothing was waiting, which still counts as success.
        aSession.Say(msg ? DescribeReceived(*msg) : "Nothing received");
        break;
    }
    case TCommand::Listen:
        // Returns directly, since Listen opens and closes the client itself; the other commands
        // share the Close below.
        return Listen(aArgs, aSession, aInterrupted);
    case TCommand::None:
        break;
    }
    client.Close();
    return ecSuccess;
}

}  // namespace

// Bad usage and help are dealt with before a session exists, so they touch neither settings nor
// log files.
int RunCli(const std::vector<std::string>& aArgs, std::ostream& aOut, std::ostream& aErr,
           const std::atomic<bool>* aInterrupted)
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
    try {
        TCliSession session(args, aOut);
        // Caught here first because the session is still alive and can put the failure in the
        // general log; the outer handlers run after it is destroyed. The bare throw keeps the
        // exception's type, on which the choice of exit code depends.
        try {
            return Run(args, session, aInterrupted);
        } catch (const std::exception& E) {
            session.Say(std::string("Failed: ") + E.what());
            throw;
        }
    } catch (const EVelmoraWSError& E) {
        aErr << "sorvik-cli: the gateway refused: " << E.what() << "\n";
        return ecRefused;
    } catch (const ESoapFault& E) {
        aErr << "sorvik-cli: the gateway answered with a fault: " << E.what() << "\n";
        return ecRefused;
    } catch (const ETransportError& E) {
        aErr << "sorvik-cli: transport failure: " << E.what() << "\n";
        return ecTransport;
    } catch (const std::exception& E) {
        // Handlers are tried in order, so this general one has to stay last or it would take over
        // the exit codes above.
        aErr << "sorvik-cli: " << E.what() << "\n";
        return ecOther;
    }
}

}  // namespace sorvik::cli
