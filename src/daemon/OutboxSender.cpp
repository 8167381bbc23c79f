#include "daemon/OutboxSender.h"

#include <span>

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

// The pauses between attempts to record an outcome the store did not take.
constexpr std::chrono::milliseconds kFirstRecordRetry{500};
constexpr std::chrono::milliseconds kLastRecordRetry{30000};
}  // namespace

TOutboxSender::TOutboxSender(TVelmoraWSClient& aClient, TMessageStore& aStore, const TDaemonSettings& aSettings,
                             TDaemonLog& aLog, TMetrics& aMetrics)
    : FClient(aClient), FStore(aStore), FSettings(aSettings), FLog(aLog), FMetrics(aMetrics)
{
}

TOutboxSender::~TOutboxSender()
{
    Stop();
}

void TOutboxSender::Start()
{
    FStopping = false;
    FThread = std::thread([this] { Run(); });
}

void TOutboxSender::Stop()
{
    {
        std::lock_guard<std::mutex> lock(FLock);
        FStopping = true;
    }
    FWake.notify_all();
    if (FThread.joinable())
        FThread.join();
}

void TOutboxSender::Wake()
{
    {
        std::lock_guard<std::mutex> lock(FLock);
        FWoken = true;
    }
    FWake.notify_all();
}

bool TOutboxSender::WaitUntil(TClock::time_point aUntil)
{
    std::unique_lock<std::mutex> lock(FLock);
    FWake.wait_until(lock, aUntil, [this] { return FStopping || FWoken; });
    FWoken = false;
    return !FStopping;
}

void TOutboxSender::Run()
{
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(FLock);
            if (FStopping)
                return;
        }
        try {
            SendOne();
        } catch (const std::exception& E) {
            // The store failed: nothing was claimed or the claim stays in
            // state sending; tried again after a pause.
            FLog.Log(prError, std::string("Outbox: ") + E.what());
            WaitUntil(TClock::now() + std::chrono::seconds(1));
        }
    }
}

void TOutboxSender::SendOne()
{
    // The pace: a submission starts no sooner than 1/OutboxRate after the last.
    if (FSettings.OutboxRate > 0 && TClock::now() < FNextSlot) {
        std::unique_lock<std::mutex> lock(FLock);
        if (FWake.wait_until(lock, FNextSlot, [this] { return FStopping; }))
            return;
    }
    const TOutboxClaim claim =
        FStore.ClaimNext(FClient.ParamValue(PARAM_BA_ID), &TVelmoraWSClient::NewMessageID,
                         std::chrono::system_clock::now(), std::chrono::milliseconds(MaxBackoff));
    for (const TOutboxPostponed& late : claim.BroughtForward)
        FLog.Log(prWarning,
                 "Outbox " + std::to_string(late.Id) + " was to be tried again at " + FormatLogStamp(late.Was) + " (" +
                     std::to_string(std::chrono::duration_cast<std::chrono::hours>(late.Was - late.Now).count() / 24) +
                     " days on), later than any retry waits; tried at " + FormatLogStamp(late.Now) + " instead");
    if (!claim.Message) {
        auto until = TClock::now() + PollInterval;
        if (claim.WaitUntil) {
            const auto retry = TClock::now() + (*claim.WaitUntil - std::chrono::system_clock::now());
            until = std::min(until, retry);
        }
        WaitUntil(until);
        return;
    }
    if (FSettings.OutboxRate > 0)
        FNextSlot = TClock::now() + std::chrono::microseconds(static_cast<std::int64_t>(1e6 / FSettings.OutboxRate));
    const TOutboxMessage& row = *claim.Message;
    const std::string name = "Outbox " + std::to_string(row.Id) + " Id:\"" + row.MsgID + "\"";

    if (const std::string rowFault = OutboxRowFault(row); !rowFault.empty()) {
        if (Record(row, name, TOutboxState::osRefused, "not submitted: " + rowFault)) {
            ++FMetrics.Refused;
            FLog.Log(prWarning, name + " refused: " + rowFault);
        }
        return;
    }
    TOutcome outcome = TOutcome::Accepted;
    std::string detail;
    const std::uint64_t breaks = FClient.BreakCount();
    // A row whose request cannot be made or written is refused at once:
    // nothing went out, and no retry would change it.
    std::unique_ptr<Request> request;
    std::string fault;
    try {
        request = OutboxRequest(row);
        fault = EncodingFault(*request, FClient.ParamValue(PARAM_BA_ID), row.MsgID);
    } catch (const std::exception& E) {
        fault = E.what();
    }
    if (!fault.empty()) {
        if (Record(row, name, TOutboxState::osRefused, "not submitted: " + fault)) {
            ++FMetrics.Refused;
            FLog.Log(prWarning, name + " refused: " + fault);
        }
        return;
    }
    try {
        FClient.SendAs(*request, row.MsgID);
    } catch (const EVelmoraWSSettingsError& E) {
        // A setting of this machine: nothing reached the gateway; tried again.
        outcome = TOutcome::Transport;
        detail = "settings: " + E.Key() + ": " + E.what();
    } catch (const EVelmoraWSError& E) {
        outcome = TOutcome::Refused;
        detail = E.what();
    } catch (const ESoapFault& E) {
        outcome = TOutcome::Refused;
        detail = std::string("fault: ") + E.what();
    } catch (const std::exception& E) {
        // The network, or an answer that cannot be read: whether the gateway
        // took it is unknown, and the same id lets it tell a repeat.
        outcome = FClient.BreakCount() != breaks ? TOutcome::Stopped : TOutcome::Transport;
        detail = E.what();
    }
    switch (outcome) {
    case TOutcome::Accepted:
        if (Record(row, name, TOutboxState::osAccepted, "")) {
            ++FMetrics.Accepted;
            FLog.Log(prInfo, name + " accepted");
        }
        return;
    case TOutcome::Refused:
        if (Record(row, name, TOutboxState::osRefused, detail)) {
            ++FMetrics.Refused;
            FLog.Log(prWarning, name + " refused: " + detail);
        }
        return;
    case TOutcome::Stopped:
        // Left in state sending: the next start sends it first, with its id.
        FLog.Log(prNotice, name + " broken off by the stop; sent again at the next start");
        return;
    case TOutcome::Transport: break;
    }
    if (row.Attempts > FSettings.OutboxRetries) {
        if (Record(row, name, TOutboxState::osFailed,
                   detail + " (after " + std::to_string(row.Attempts) + " attempts)")) {
            ++FMetrics.Failed;
            FLog.Log(prError, name + " failed for good: " + detail);
        }
        return;
    }
    const auto wait = Backoff(FSettings.OutboxRetryDelay, row.Attempts);
    const auto retryAt = std::chrono::system_clock::now() + wait;
    if (Record(row, name, TOutboxState::osFailed,
               detail + "; retried at " + FormatLogStamp(retryAt) + " with the same id", retryAt)) {
        ++FMetrics.Retried;
        FLog.Log(prWarning, name + " failed: " + detail + "; tried again in " + std::to_string(wait.count()) + " ms");
    }
}

bool TOutboxSender::Record(const TOutboxMessage& aRow, const std::string& aName, TOutboxState aState,
                           const std::string& aDetail, std::optional<std::chrono::system_clock::time_point> aRetryAt)
{
    // An outcome the store did not take (a full disk) is kept and recorded
    // again until it is: the row, still in state sending, would otherwise
    // be claimed and sent again, though the gateway has it already. Should
    // the service stop first, the next start sends it again with its id.
    auto pause = kFirstRecordRetry;
    for (int attempt = 1;; ++attempt) {
        try {
            FStore.SettleOutbox(aRow.Id, aState, aDetail, aRetryAt);
            if (attempt > 1)
                FLog.Log(prNotice,
                         aName + " " + OutboxStateName(aState) + " recorded at attempt " + std::to_string(attempt));
            return true;
        } catch (const EStoreTakenOver& E) {
            // Another instance claimed the row once this one's lease had run
            // out: the row is its now, and no retry here could change that.
            FLog.Log(prWarning, aName + " " + OutboxStateName(aState) + " not recorded here: " + E.what());
            return false;
        } catch (const std::exception& E) {
            FLog.Log(prError, aName + " " + OutboxStateName(aState) + " could not be recorded: " + E.what() +
                                  "; tried again in " + std::to_string(pause.count()) + " ms");
        }
        std::unique_lock<std::mutex> lock(FLock);
        if (FWake.wait_for(lock, pause, [this] { return FStopping; })) {
            FLog.Log(prWarning, aName + " " + OutboxStateName(aState) +
                                    " not recorded before the stop; sent again at the next start with its id");
            return false;
        }
        pause = std::min(pause * 2, kLastRecordRetry);
    }
}

}  // namespace sorvik::daemon
