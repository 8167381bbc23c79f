#include "daemon/OutboxSender.h"

#include <algorithm>
#include <functional>
#include <span>

#include "client/HttpTransport.h"
#include "client/VelmoraWSClient.h"
#include "client/VelmoraWSError.h"
#include "connect/ConnectHelpers.h"
#include "daemon/DaemonLog.h"
#include "daemon/Metrics.h"
#include "daemon/OutboxMessage.h"
#include "service/SoapCodec.h"
#include "service/SoapErrors.h"
#include "service/VelmoraWSPort.h"
#include "store/MessageStore.h"

namespace sorvik::daemon {

namespace {
using TClock = std::chrono::steady_clock;

enum class TOutcome { Accepted, Refused, Transport, Stopped };

// Why the request cannot be written as the gateway is to get it (a text the
// XML encoder refuses), or empty: found before anything goes out, so that
// it counts as a refusal and never as a failure of the network.
std::string EncodingFault(Request& aRequest, const std::string& aAccount, const std::string& aMsgID)
{
    aRequest.baID = aAccount;
    aRequest.msgID = aMsgID;
    TLentContainer container(aRequest);
    const TSoapArg argument = static_cast<const TRemotable*>(&container.Get());
    try {
        (void)WriteRequest(PPGwInfo(), "send", std::span<const TSoapArg>(&argument, 1));
    } catch (const ESoapError& E) {
        return E.what();
    }
    return {};
}

// One submission through the session's transport: how it ended, and why
// when it was not accepted.
TOutcome Submit(TVelmoraWSClient& aClient, THttpTransport& aTransport, Request& aRequest, const std::string& aMsgID,
                TMessageStore& aHistory, const TSubmissionPart* aPart, const std::function<bool()>& aStopping,
                std::string& aDetail)
{
    try {
        aClient.SendOn(aTransport, aRequest, aMsgID, &aHistory, aPart);
        return TOutcome::Accepted;
    } catch (const EVelmoraWSSettingsError& E) {
        // A setting of this machine: nothing reached the gateway; tried again.
        aDetail = "settings: " + E.Key() + ": " + E.what();
        return TOutcome::Transport;
    } catch (const EVelmoraWSError& E) {
        aDetail = E.what();
        return TOutcome::Refused;
    } catch (const ESoapFault& E) {
        aDetail = std::string("fault: ") + E.what();
        return TOutcome::Refused;
    } catch (const std::exception& E) {
        // The network, or an answer that cannot be read: whether the gateway
        // took it is unknown, and the same id lets it tell a repeat.
        aDetail = E.what();
        return aStopping() ? TOutcome::Stopped : TOutcome::Transport;
    }
}

// The pauses between attempts to record an outcome the store did not take.
constexpr std::chrono::milliseconds kFirstRecordRetry{500};
constexpr std::chrono::milliseconds kLastRecordRetry{30000};
}  // namespace

// One session: a thread and the connection it submits on.
struct TOutboxSender::TSession {
    int Number = 0;
    std::unique_ptr<THttpTransport> Transport;
    std::thread Thread;
};

TOutboxSender::TOutboxSender(TVelmoraWSClient& aClient, TMessageStore& aStore, const TDaemonSettings& aSettings,
                             TDaemonLog& aLog, TMetrics& aMetrics)
    : FClient(aClient),
      FStore(aStore),
      FSettings(aSettings),
      FLog(aLog),
      FMetrics(aMetrics),
      FPartsPlan{&OutboxRowParts, {}}
{
}

void TOutboxSender::SetReferences(TConcatReferenceSource aReferences)
{
    FPartsPlan.Reference = std::move(aReferences);
}

TOutboxSender::~TOutboxSender()
{
    Stop();
}

void TOutboxSender::Start()
{
    {
        std::lock_guard<std::mutex> lock(FLock);
        FStopping = false;
    }
    const int count = std::clamp(FSettings.OutboxSessions, 1, 64);
    for (int i = 1; i <= count; ++i) {
        auto session = std::make_unique<TSession>();
        session->Number = i;
        session->Transport = std::make_unique<THttpTransport>("HTTP_OUTBOX_" + std::to_string(i));
        FClient.SetupTransport(*session->Transport);
        std::lock_guard<std::mutex> lock(FLock);
        FSessions.push_back(std::move(session));
    }
    for (const auto& session : FSessions)
        session->Thread = std::thread([this, s = session.get()] { Run(*s); });
}

void TOutboxSender::Stop()
{
    {
        std::lock_guard<std::mutex> lock(FLock);
        FStopping = true;
        // Each transport stays cancelled until it is released: a session
        // between two rows starts no new submission.
        for (const auto& session : FSessions)
            session->Transport->Cancel();
    }
    FWake.notify_all();
    FStopWake.notify_all();
    for (const auto& session : FSessions)
        if (session->Thread.joinable())
            session->Thread.join();
    std::lock_guard<std::mutex> lock(FLock);
    FSessions.clear();
}

void TOutboxSender::Wake()
{
    WakeOne();
}

void TOutboxSender::WakeOne()
{
    {
        std::lock_guard<std::mutex> lock(FLock);
        ++FWakes;
    }
    // One idle session looks; one that finds a row wakes the next, so that
    // a burst reaches every session and a single row only one.
    FWake.notify_one();
}

bool TOutboxSender::Stopping()
{
    std::lock_guard<std::mutex> lock(FLock);
    return FStopping;
}

bool TOutboxSender::WaitUntil(TClock::time_point aUntil, std::uint64_t aSeen)
{
    std::unique_lock<std::mutex> lock(FLock);
    FWake.wait_until(lock, aUntil, [this, aSeen] { return FStopping || FWakes != aSeen; });
    return !FStopping;
}

bool TOutboxSender::Pause(std::chrono::milliseconds aPause)
{
    std::unique_lock<std::mutex> lock(FLock);
    return !FStopWake.wait_for(lock, aPause, [this] { return FStopping; });
}

bool TOutboxSender::TakeSlot(TClock::time_point& aSlot)
{
    std::unique_lock<std::mutex> lock(FLock);
    if (FSettings.OutboxRate <= 0)
        return !FStopping;
    // The pace over all sessions: each start no sooner than 1/OutboxRate
    // after the one before.
    const auto interval = std::chrono::microseconds(static_cast<std::int64_t>(1e6 / FSettings.OutboxRate));
    aSlot = std::max(FNextSlot, TClock::now());
    FNextSlot = aSlot + interval;
    return !FStopWake.wait_until(lock, aSlot, [this] { return FStopping; });
}

void TOutboxSender::GiveBack(TClock::time_point aSlot)
{
    if (FSettings.OutboxRate <= 0)
        return;
    const auto interval = std::chrono::microseconds(static_cast<std::int64_t>(1e6 / FSettings.OutboxRate));
    std::lock_guard<std::mutex> lock(FLock);
    if (FNextSlot == aSlot + interval)
        FNextSlot = aSlot;
}

void TOutboxSender::Run(TSession& aSession)
{
    while (!Stopping()) {
        try {
            if (SendOne(aSession))
                WakeOne();  // the row's number may have a next row now
        } catch (const std::exception& E) {
            // The store failed: nothing was claimed or the claim stays in
            // state sending; tried again after a pause.
            FLog.Log(prError, "Outbox session " + std::to_string(aSession.Number) + ": " + E.what());
            Pause(std::chrono::seconds(1));
        }
    }
}

bool TOutboxSender::SendOne(TSession& aSession)
{
    TClock::time_point slot{};
    if (!TakeSlot(slot))
        return false;
    std::uint64_t seen = 0;
    {
        std::lock_guard<std::mutex> lock(FLock);
        seen = FWakes;
    }
    TOutboxClaim claim;
    try {
        claim = FStore.ClaimNext(FClient.ParamValue(PARAM_BA_ID), &TVelmoraWSClient::NewMessageID,
                                 std::chrono::system_clock::now(), std::chrono::milliseconds(MaxBackoff), FPartsPlan);
    } catch (...) {
        GiveBack(slot);
        throw;
    }
    for (const TOutboxPostponed& late : claim.BroughtForward)
        FLog.Log(prWarning,
                 "Outbox " + std::to_string(late.Id) + " was to be tried again at " + FormatLogStamp(late.Was) + " (" +
                     std::to_string(std::chrono::duration_cast<std::chrono::hours>(late.Was - late.Now).count() / 24) +
                     " days on), later than any retry waits; tried at " + FormatLogStamp(late.Now) + " instead");
    if (!claim.Message) {
        GiveBack(slot);
        auto until = TClock::now() + PollInterval;
        if (claim.WaitUntil) {
            const auto retry = TClock::now() + (*claim.WaitUntil - std::chrono::system_clock::now());
            until = std::min(until, retry);
        }
        WaitUntil(until, seen);
        return false;
    }
    WakeOne();  // more rows may wait: another session takes the next
    const TOutboxMessage& row = *claim.Message;
    const std::string name = "Outbox " + std::to_string(row.Id) + " Id:\"" + row.MsgID + "\"";

    if (const std::string rowFault = OutboxRowFault(row, FSettings.MaxParts); !rowFault.empty()) {
        if (Record(row, name, TOutboxState::osRefused, "not submitted: " + rowFault)) {
            ++FMetrics.Refused;
            FLog.Log(prWarning, name + " refused: " + rowFault);
        }
        return true;
    }
    // A row whose request cannot be made or written is refused at once:
    // nothing went out, and no retry would change it. A long row's parts
    // are checked all before the first goes.
    std::vector<std::unique_ptr<Request>> requests;
    std::string fault;
    try {
        requests = OutboxRequests(row);
        if (requests.size() > 1 && requests.size() != row.Parts.size())
            fault = "the message needs " + std::to_string(requests.size()) + " parts, its claim made " +
                    std::to_string(row.Parts.size());
        for (std::size_t i = 0; i < requests.size() && fault.empty(); ++i)
            fault = EncodingFault(*requests[i], FClient.ParamValue(PARAM_BA_ID),
                                  requests.size() > 1 ? row.Parts[i].MsgID : row.MsgID);
    } catch (const std::exception& E) {
        fault = E.what();
    }
    if (!fault.empty()) {
        if (Record(row, name, TOutboxState::osRefused, "not submitted: " + fault)) {
            ++FMetrics.Refused;
            FLog.Log(prWarning, name + " refused: " + fault);
        }
        return true;
    }
    TOutcome outcome = TOutcome::Accepted;
    std::string detail;
    const auto stopping = [this] { return Stopping(); };
    if (requests.size() == 1) {
        outcome = Submit(FClient, *aSession.Transport, *requests.front(), row.MsgID, FStore, nullptr, stopping, detail);
    } else {
        // In order, on this session: the parts the gateway took already (an
        // earlier attempt, a run before a crash) are not sent again.
        const std::size_t count = row.Parts.size();
        bool first = true;
        for (std::size_t i = 0; i < count && outcome == TOutcome::Accepted; ++i) {
            if (row.Parts[i].Accepted)
                continue;
            if (!first && !TakeSlot(slot)) {
                outcome = TOutcome::Stopped;
                break;
            }
            first = false;
            TSubmissionPart part;
            part.PartsOf = i == 0 ? std::string() : row.Parts.front().MsgID;
            part.Index = static_cast<int>(i) + 1;
            part.Count = static_cast<int>(count);
            const std::string partName = name + " part " + std::to_string(i + 1) + " of " + std::to_string(count) +
                                         " Id:\"" + row.Parts[i].MsgID + "\"";
            outcome =
                Submit(FClient, *aSession.Transport, *requests[i], row.Parts[i].MsgID, FStore, &part, stopping, detail);
            if (outcome != TOutcome::Accepted) {
                detail = "part " + std::to_string(i + 1) + " of " + std::to_string(count) + ": " + detail;
                break;
            }
            if (!RecordPart(row, partName, i))
                return true;  // stopping (sent again with its id) or taken over
            FLog.Log(prInfo, partName + " accepted");
        }
    }
    switch (outcome) {
    case TOutcome::Accepted:
        if (Record(row, name, TOutboxState::osAccepted, "")) {
            ++FMetrics.Accepted;
            FLog.Log(prInfo, name + " accepted");
        }
        return true;
    case TOutcome::Refused:
        if (Record(row, name, TOutboxState::osRefused, detail)) {
            ++FMetrics.Refused;
            FLog.Log(prWarning, name + " refused: " + detail);
        }
        return true;
    case TOutcome::Stopped:
        // Left in state sending: the next start sends it first, with its id.
        FStore.ReleaseOutbox(row.Id);
        FLog.Log(prNotice, name + " broken off by the stop; sent again at the next start");
        return true;
    case TOutcome::Transport: break;
    }
    if (row.Attempts > FSettings.OutboxRetries) {
        if (Record(row, name, TOutboxState::osFailed,
                   detail + " (after " + std::to_string(row.Attempts) + " attempts)")) {
            ++FMetrics.Failed;
            FLog.Log(prError, name + " failed for good: " + detail);
        }
        return true;
    }
    const auto wait = Backoff(FSettings.OutboxRetryDelay, row.Attempts);
    const auto retryAt = std::chrono::system_clock::now() + wait;
    if (Record(row, name, TOutboxState::osFailed,
               detail + "; retried at " + FormatLogStamp(retryAt) + " with the same id", retryAt)) {
        ++FMetrics.Retried;
        FLog.Log(prWarning, name + " failed: " + detail + "; tried again in " + std::to_string(wait.count()) + " ms");
    }
    return true;
}

bool TOutboxSender::Record(const TOutboxMessage& aRow, const std::string& aName, TOutboxState aState,
                           const std::string& aDetail, std::optional<std::chrono::system_clock::time_point> aRetryAt)
{
    return Durably(aRow, aName + " " + OutboxStateName(aState),
                   [&] { FStore.SettleOutbox(aRow.Id, aState, aDetail, aRetryAt); });
}

bool TOutboxSender::RecordPart(const TOutboxMessage& aRow, const std::string& aName, std::size_t aIndex)
{
    return Durably(aRow, aName + " accepted", [&] { FStore.SettleOutboxPart(aRow.Id, aIndex); });
}

bool TOutboxSender::Durably(const TOutboxMessage& aRow, const std::string& aWhat, const std::function<void()>& aWrite)
{
    // An outcome the store did not take (a full disk) is kept and recorded
    // again until it is: the row, still in state sending, would otherwise
    // be claimed and sent again, though the gateway has it already. Should
    // the service stop first, the next start sends it again with its id.
    auto pause = kFirstRecordRetry;
    for (int attempt = 1;; ++attempt) {
        try {
            aWrite();
            if (attempt > 1)
                FLog.Log(prNotice, aWhat + " recorded at attempt " + std::to_string(attempt));
            return true;
        } catch (const EStoreTakenOver& E) {
            // Another instance claimed the row once this one's lease had run
            // out: the row is its now, and no retry here could change that.
            FLog.Log(prWarning, aWhat + " not recorded here: " + E.what());
            return false;
        } catch (const std::exception& E) {
            FLog.Log(prError, aWhat + " could not be recorded: " + E.what() + "; tried again in " +
                                  std::to_string(pause.count()) + " ms");
        }
        if (!Pause(pause)) {
            FStore.ReleaseOutbox(aRow.Id);
            FLog.Log(prWarning, aWhat + " not recorded before the stop; sent again at the next start with its id");
            return false;
        }
        pause = std::min(pause * 2, kLastRecordRetry);
    }
}

}  // namespace sorvik::daemon
