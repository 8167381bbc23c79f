#include "daemon/CallbackDispatcher.h"

#include <algorithm>

#include "daemon/CallbackEvent.h"
#include "daemon/DaemonLog.h"
#include "daemon/Metrics.h"
#include "daemon/UrlPoster.h"
#include "store/MessageStore.h"

namespace sorvik::daemon {

namespace {

// Distinct callback URLs with a connection kept: beyond, the oldest goes.
constexpr std::size_t kMaxPosters = 64;

// A failure of the store itself (not of a post): tried again after this.
constexpr std::chrono::seconds kStoreRetry{1};

constexpr const char* kThen = "its events are posted again after a back-off, in order per message";

}  // namespace

TCallbackDispatcher::TCallbackDispatcher(TMessageStore& aStore, const TDaemonSettings& aSettings, TDaemonLog& aLog,
                                         TMetrics& aMetrics, const TTlsOptions& aTls)
    : FStore(aStore),
      FSettings(aSettings),
      FLog(aLog),
      FMetrics(aMetrics),
      FTls(aTls),
      FAllow(TCallbackAllow::Parse(aSettings.CallbackAllow)),
      FRetry(aLog, "Callback", aSettings.PostRetryDelay, aSettings.CallbackAttempts, kThen)
{
}

TCallbackDispatcher::~TCallbackDispatcher()
{
    Stop();
}

void TCallbackDispatcher::Start()
{
    std::lock_guard lock(FLock);
    if (FThread.joinable())
        return;
    FStopping = false;
    FThread = std::thread([this] { Run(); });
}

void TCallbackDispatcher::Stop()
{
    {
        std::lock_guard lock(FLock);
        FStopping = true;
    }
    {
        std::lock_guard lock(FPostersLock);
        for (auto& [url, poster] : FPosters)
            poster->Cancel();
    }
    FWake.notify_all();
    if (FThread.joinable())
        FThread.join();
}

bool TCallbackDispatcher::Stopping()
{
    std::lock_guard lock(FLock);
    return FStopping;
}

void TCallbackDispatcher::Run()
{
    while (!Stopping()) {
        std::size_t done = 0;
        try {
            done = RunOnce();
            if (std::exchange(FStoreFailing, false))
                FLog.Log(prNotice, "Callbacks: the store answers again");
        } catch (const std::exception& E) {
            if (!std::exchange(FStoreFailing, true))
                FLog.Log(prError, std::string("Callbacks: the store failed: ") + E.what() + "; tried again");
            std::unique_lock lock(FLock);
            FWake.wait_for(lock, kStoreRetry, [this] { return FStopping; });
            continue;
        }
        if (done > 0)
            continue;  // the rows' next events may be due now
        std::unique_lock lock(FLock);
        FWake.wait_for(lock, PollInterval, [this] { return FStopping; });
    }
}

std::size_t TCallbackDispatcher::RunOnce()
{
    // A claim holds for as long as its posts may take, one after the other.
    const auto lease =
        std::chrono::duration_cast<std::chrono::seconds>(FSettings.PostTimeout * Batch) + std::chrono::seconds(30);
    std::size_t done = 0;
    for (const TCallbackEvent& event : FStore.ClaimCallbacks(Batch, lease)) {
        if (Stopping() || !Deliver(event))
            break;
        ++done;
    }
    return done;
}

TUrlPoster& TCallbackDispatcher::PosterFor(const std::string& aUrl)
{
    std::lock_guard lock(FPostersLock);
    auto it = FPosters.find(aUrl);
    if (it != FPosters.end())
        return *it->second;
    if (FPosters.size() >= kMaxPosters)
        FPosters.erase(FPosters.begin());
    auto poster = std::make_unique<TUrlPoster>(aUrl, FTls, FSettings.PostTimeout, FSettings.CallbackSecret);
    // The address each connection goes to, whatever a name resolved to
    // when it was checked before the post.
    TCallbackUrl url;
    std::string why;
    ParseCallbackUrl(aUrl, url, why);
    poster->SetAddressCheck(
        [this, host = url.Host](const std::string& aAddress) { return FAllow.AddressRefusal(host, aAddress); });
    if (FStopping)
        poster->Cancel();
    return *FPosters.emplace(aUrl, std::move(poster)).first->second;
}

bool TCallbackDispatcher::Deliver(const TCallbackEvent& aEvent)
{
    const TPostEvent post = MakeCallbackEvent(aEvent);
    const int attempt = aEvent.Attempts + 1;
    const std::string name = "Callback of outbox " + std::to_string(aEvent.OutboxId) + " event " + post.EventId;
    // Checked before every post: a name may resolve elsewhere by now.
    std::string error = FAllow.Refusal(aEvent.Url);
    if (!error.empty())
        error = "not posted: " + error;
    else {
        const TPostResult result = PosterFor(aEvent.Url).Post(post, attempt);
        if (result.Taken) {
            ++FMetrics.CallbackPosts;
            FRetry.Taken(aEvent.Url);
            if (!FStore.SettleCallback(aEvent.Id, TCallbackStatus::csPosted, ""))
                FLog.Log(prWarning, name + ": taken, but another instance holds the event now");
            return true;
        }
        if (Stopping())
            return false;  // pending still, posted again at the next start
        error = result.Error;
    }
    ++FMetrics.CallbackFailures;
    const auto wait = FRetry.Failed(aEvent.Url, name, attempt, error);
    if (!wait)
        ++FMetrics.CallbackGaveUp;
    FStore.SettleCallback(aEvent.Id, wait ? TCallbackStatus::csPending : TCallbackStatus::csGaveUp, error,
                          std::chrono::system_clock::now() + wait.value_or(std::chrono::milliseconds(0)));
    return true;
}

}  // namespace sorvik::daemon
