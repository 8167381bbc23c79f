// The callbacks' dispatcher: one thread of the service that posts the
// store's pending callback events to their rows' URLs, through the same
// poster and the same retry as the received items' posts. The events of a
// row go in order: its next event is posted only once the one before it was
// taken or given up. A post is taken by a 2xx answer; anything else (a
// refusal by CallbackAllow, checked again before every post, included) is
// recorded on the event with the attempt and posted again after the
// back-off (PostRetryDelay, doubled), until CallbackAttempts ran out: the
// event is then given up and kept, as status shows it. The events live in
// the store, so none is lost at a stop or a kill: what was not taken is
// posted at the next start; one in flight at a kill goes again, under its
// event id. On a shared store each event is claimed by one instance.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "client/HttpTransport.h"
#include "daemon/CallbackAllow.h"
#include "daemon/DaemonSettings.h"
#include "daemon/PostRetry.h"

namespace sorvik {
class TMessageStore;
struct TCallbackEvent;
}  // namespace sorvik

namespace sorvik::daemon {

class TDaemonLog;
class TUrlPoster;
struct TMetrics;

class TCallbackDispatcher {
public:
    // Events claimed at a time; how long the dispatcher waits for new ones.
    // On a shared store a claim's lease covers the posts of a whole batch
    // (PostTimeout each, and 30 s): the events a killed instance held wait
    // that long for another.
    static constexpr std::size_t Batch = 8;
    static constexpr std::chrono::milliseconds PollInterval{250};

    // aTls: the gateway's options, for the posts to https addresses.
    TCallbackDispatcher(TMessageStore& aStore, const TDaemonSettings& aSettings, TDaemonLog& aLog, TMetrics& aMetrics,
                        const TTlsOptions& aTls = {});
    ~TCallbackDispatcher();
    TCallbackDispatcher(const TCallbackDispatcher&) = delete;
    TCallbackDispatcher& operator=(const TCallbackDispatcher&) = delete;

    void Start();
    // Breaks a post in flight (its event stays pending, the attempt not
    // counted) and joins the thread.
    void Stop();

    // One round on the caller's thread: posts the events due now, once
    // each. The number of events posted or settled.
    std::size_t RunOnce();

    // For tests: stands in for the resolver of CallbackAllow.
    void SetResolver(std::vector<std::string> (*aResolve)(const std::string&)) { FAllow.Resolve = aResolve; }

private:
    void Run();
    // Posts one event and records what came of it; false when a stop broke it.
    bool Deliver(const TCallbackEvent& aEvent);
    TUrlPoster& PosterFor(const std::string& aUrl);
    bool Stopping();

    TMessageStore& FStore;
    const TDaemonSettings FSettings;
    TDaemonLog& FLog;
    TMetrics& FMetrics;
    const TTlsOptions FTls;
    TCallbackAllow FAllow;
    TPostRetry FRetry;
    // One poster (one kept-alive connection) a URL, at most kMaxPosters.
    std::mutex FPostersLock;
    std::map<std::string, std::unique_ptr<TUrlPoster>> FPosters;
    std::mutex FLock;
    std::condition_variable FWake;
    bool FStopping = false;
    bool FStoreFailing = false;  // the last claim failed: logged once
    std::thread FThread;
};

}  // namespace sorvik::daemon
