#include "daemon/ReceiveRunner.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <utility>

#include "client/VelmoraWSClient.h"
#include "connect/ConnectHelpers.h"
#include "daemon/DaemonLog.h"
#include "daemon/Metrics.h"
#include "daemon/PostEvent.h"
#include "daemon/PostLanes.h"
#include "daemon/PostRetry.h"
#include "daemon/ProgramRun.h"
#include "daemon/UrlPoster.h"
#include "service/VelmoraWSPort.h"
#include "service/XSDateTime.h"
#include "settings/MessageLines.h"

namespace sorvik::daemon {

namespace {

std::string IsoNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

const char* KindOf(const Message& aMsg)
{
    if (dynamic_cast<const Response*>(&aMsg))
        return "report";
    if (dynamic_cast<const BinarySms*>(&aMsg))
        return "binary";
    if (dynamic_cast<const TextSms*>(&aMsg))
        return "text";
    if (dynamic_cast<const Mms*>(&aMsg))
        return "mms";
    return "other";
}

// The id in front of each line a program prints: cut, so that the cap on
// its output bounds the log whatever id the gateway gave.
constexpr std::size_t kMaxIdInLine = 64;

// What a URL that starts failing means for the items: in order with one
// post in flight, in no set order with several.
std::string PostThen(int aInFlight)
{
    return aInFlight > 1 ? "items are posted again after a back-off"
                         : "items are posted again after a back-off, in order";
}

}  // namespace

std::vector<std::string> ItemEnvironment(const Message& aMsg, int aAttempt)
{
    std::vector<std::string> env;
    auto set = [&env](const char* aName, const std::string& aValue) {
        env.push_back(std::string(ProgramEnvPrefix) + aName + "=" + aValue);
    };
    set("KIND", KindOf(aMsg));
    set("ACCOUNT", aMsg.baID);
    set("MSGID", aMsg.msgID);
    set("ATTEMPT", std::to_string(aAttempt));
    if (const auto* report = dynamic_cast<const Response*>(&aMsg)) {
        set("REF_MSGID", report->refMsgID);
        set("CODE", report->code);
        set("REPORT_TYPE", report->type_);
        if (report->description.find('\0') == std::string::npos)
            set("TEXT", report->description);
        else
            set("HEX", StrToHex(report->description));
        set("TIMESTAMP", report->timestamp ? report->timestamp->AsXSString() : IsoNow());
        return env;
    }
    set("TIMESTAMP", IsoNow());
    if (const auto* sms = dynamic_cast<const Sms*>(&aMsg)) {
        set("FROM", sms->fromNumber);
        set("TO", sms->toNumber);
        set("DCS", std::to_string(sms->dataCodingScheme));
        set("PID", std::to_string(GetSmsPID(*sms)));
        set("UDH", StrToHex(GetSmsHeader(*sms)));
        const std::string body = sms->GetPayload();
        if (dynamic_cast<const BinarySms*>(sms) || body.find('\0') != std::string::npos)
            set("HEX", StrToHex(body));
        else
            set("TEXT", body);
        // A long message joined from its parts: how many, and those that
        // did not arrive in time.
        if (sms->joinedParts > 0) {
            set("PARTS", std::to_string(sms->joinedParts));
            std::string missing;
            for (const int index : sms->missingParts)
                missing += (missing.empty() ? "" : ",") + std::to_string(index);
            if (!missing.empty())
                set("PARTS_MISSING", missing);
        }
    } else if (const auto* mms = dynamic_cast<const Mms*>(&aMsg)) {
        set("FROM", mms->fromNumber);
        set("TO", mms->toNumber);
        if (mms->subject.find('\0') == std::string::npos)
            set("TEXT", mms->subject);
    }
    return env;
}

std::string ItemBody(const Message& aMsg)
{
    if (const auto* report = dynamic_cast<const Response*>(&aMsg))
        return report->description;
    if (const auto* sms = dynamic_cast<const Sms*>(&aMsg))
        return sms->GetPayload();
    if (const auto* mms = dynamic_cast<const Mms*>(&aMsg))
        return mms->subject;
    // Leaves standard input empty, which RunProgram closes right after the start.
    return {};
}

TReceiveRunner::TReceiveRunner(TVelmoraWSClient& aClient, const TDaemonSettings& aSettings, TDaemonLog& aLog,
                               TMetrics& aMetrics, const TTlsOptions& aPostTls)
    : FClient(aClient),
      FSettings(aSettings),
      FLog(aLog),
      FMetrics(aMetrics),
      FReceiveRetry(aLog, "PostOnReceive", FSettings.PostRetryDelay, 0, PostThen(FSettings.PostInFlight)),
      FReportRetry(aLog, "PostOnReport", FSettings.PostRetryDelay, 0, PostThen(FSettings.PostInFlight))
{
    auto makePoster = [this, aPostTls](bool aReport) -> std::unique_ptr<TUrlPoster> {
        const std::string& url = aReport ? FSettings.PostOnReport : FSettings.PostOnReceive;
        if (url.empty())
            return nullptr;
        return std::make_unique<TUrlPoster>(url, aPostTls, FSettings.PostTimeout, FSettings.CallbackSecret);
    };
    if (FSettings.PostInFlight > 1 && !(FSettings.PostOnReceive.empty() && FSettings.PostOnReport.empty())) {
        TakeOver = [this] { return FClient.Inbox().Defer(); };
        FLanes = std::make_unique<TPostLanes>(
            FSettings.PostInFlight, makePoster,
            [this](const TPostEvent& aEvent, bool aReport, TUrlPoster& aPoster, const std::function<bool()>& aBroken) {
                return PostItem(aEvent, aPoster, aReport ? "PostOnReport" : "PostOnReceive", aBroken);
            });
        return;
    }
    FReceivePoster = makePoster(false);
    FReportPoster = makePoster(true);
}

TReceiveRunner::~TReceiveRunner()
{
    // The lanes call back into this runner: joined before its members go.
    FLanes.reset();
}

void TReceiveRunner::Break()
{
    if (FLanes)
        FLanes->Stop();
    if (FReceivePoster)
        FReceivePoster->Cancel();
    if (FReportPoster)
        FReportPoster->Cancel();
}

bool TReceiveRunner::PostItem(const TPostEvent& aEvent, TUrlPoster& aPoster, const std::string& aKey,
                              const std::function<bool()>& aBroken)
{
    const TPostEvent& event = aEvent;
    const std::string name = aKey + " of event " + event.EventId;
    TPostRetry& retry = aKey == "PostOnReport" ? FReportRetry : FReceiveRetry;
    const std::int64_t since =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    bool waiting = false;
    // The gauge tells the oldest of the items waiting, in any lane.
    const auto wait = [this, since, &waiting](bool aNow) {
        if (waiting == aNow)
            return;
        waiting = aNow;
        std::lock_guard<std::mutex> lock(FWaitingLock);
        if (aNow)
            FWaiting.insert(since);
        else
            FWaiting.erase(FWaiting.find(since));
        FMetrics.PostWaitingSince = FWaiting.empty() ? 0 : *FWaiting.begin();
    };
    for (int attempt = 1;; ++attempt) {
        const TPostResult result = aPoster.Post(event, attempt);
        if (result.Taken) {
            ++FMetrics.Posts;
            ++FMetrics.Handled;
            wait(false);
            retry.Taken(aPoster.Url());
            return true;
        }
        ++FMetrics.PostFailures;
        if (aBroken()) {
            wait(false);
            return false;  // the stop: the item stays unhandled
        }
        wait(true);
        // Never given up: the inbox keeps the item until it is taken.
        const auto delay = retry.Failed(aPoster.Url(), name, attempt, result.Error);
        if (!delay || !Pause(*delay, aBroken)) {
            wait(false);
            return false;
        }
    }
}

bool TReceiveRunner::Pause(std::chrono::milliseconds aWait, const std::function<bool()>& aBroken)
{
    const auto until = std::chrono::steady_clock::now() + aWait;
    while (std::chrono::steady_clock::now() < until) {
        if (aBroken())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return !aBroken();
}

void TReceiveRunner::Handle(const Message& aMsg)
{
    const bool report = dynamic_cast<const Response*>(&aMsg) != nullptr;
    ++(report ? FMetrics.ReceivedReports : FMetrics.ReceivedMessages);
    const std::uint64_t breaks = FClient.BreakCount();
    const auto broken = [this, breaks] { return FClient.BreakCount() != breaks; };
    if (FLanes && !(report ? FSettings.PostOnReport : FSettings.PostOnReceive).empty()) {
        // Taken over whatever comes: a stop drops the ticket, unhandled.
        FLanes->Hand(MakePostEvent(aMsg), report, TakeOver, broken);
        return;
    }
    if (TUrlPoster* poster = report ? FReportPoster.get() : FReceivePoster.get()) {
        PostItem(MakePostEvent(aMsg), *poster, report ? "PostOnReport" : "PostOnReceive", broken);
        return;
    }
    const std::vector<std::string>& program = report ? FSettings.RunOnReport : FSettings.RunOnReceive;
    if (program.empty()) {
        FLog.Log(prInfo, DescribeReceived(aMsg));
        ++FMetrics.Handled;
        return;
    }
    const std::string key = report ? "RunOnReport" : "RunOnReceive";
    const std::string id = report ? static_cast<const Response&>(aMsg).refMsgID : aMsg.msgID;
    const std::string name = key + " for Id:\"" + id + "\"";
    const std::string lineName =
        key + " for Id:\"" + (id.size() > kMaxIdInLine ? id.substr(0, kMaxIdInLine) + "\u2026" : id) + "\"";
    for (int attempt = 1;; ++attempt) {
        TProgramRun run;
        run.Argv = program;
        run.Env = ItemEnvironment(aMsg, attempt);
        run.Stdin = ItemBody(aMsg);
        run.Timeout = FSettings.RunTimeout;
        run.Broken = [this, breaks] { return FClient.BreakCount() != breaks; };
        pid_t child = 0;
        run.Started = [this, &child](pid_t aPid) {
            child = aPid;
            if (OnProgramStarted)
                OnProgramStarted(std::chrono::steady_clock::now());
            ++FMetrics.HandlerRuns;
        };
        run.Output = [this, &lineName, &child](const std::string& aLine) {
            FLog.Log(prInfo, lineName + " [" + std::to_string(child) + "]: " + aLine);
        };
        const TProgramResult result = RunProgram(run);
        if (result.OutputNotPassed > 0)
            FLog.Log(prWarning, lineName + " [" + std::to_string(child) + "]: \u2026 " +
                                    std::to_string(result.OutputNotPassed) + " more bytes not logged");
        if (result.Succeeded()) {
            ++FMetrics.Handled;
            return;
        }
        ++FMetrics.HandlerFailures;
        if (result.Broken)
            return;  // the stop: the inbox leaves it unhandled
        // An item that can never be handed over must not hold the queue:
        // too long for an argument list at once (it stays as long), a
        // program that cannot start after a few attempts (it may be put
        // back meanwhile). The inbox then marks it handled, as no store
        // mark tells "failed" apart.
        if (result.CannotStart() && (result.StartError == E2BIG || attempt >= MaxStartAttempts)) {
            FLog.Log(prError, name + ": failed for good after " + std::to_string(attempt) +
                                  (attempt == 1 ? " attempt: " : " attempts: ") + result.Describe() +
                                  "; marked handled, the items after it go on");
            return;
        }
        const auto wait = Backoff(FSettings.RunRetryDelay, attempt);
        FLog.Log(prWarning, name + ": " + result.Describe() + "; run again in " + std::to_string(wait.count()) +
                                " ms, the items after it waiting");
        if (!Pause(wait, broken))
            return;
    }
}

}  // namespace sorvik::daemon
