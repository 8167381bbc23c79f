// Run on receive: the handler of the client's received items in the
// service. For each message (RunOnReceive) and report (RunOnReport) it runs
// the user's program, on the inbox's queue thread, so one at a time and in
// the order received. Exit 0 hands the item over: the handler returns and
// the inbox marks it handled. Any other end (an exit code, a signal, a
// time-out, a program that cannot start for a while) runs it again after a
// back-off that doubles, the items after it waiting, until it succeeds or
// the service stops. An item that can never be handed over fails for good
// and is logged as an error, then marked handled like the others: at once
// when its argument list and environment are too long for any start
// (E2BIG), after MaxStartAttempts when the program cannot start for a
// reason that does not pass by itself (missing, not executable, not a
// program). At a stop the client's calls are broken first: the handler
// then returns with the item unhandled (the inbox marks nothing whose
// handler saw a break), and the next start runs it again first. Without a
// program an item is written to the log, as sorvik-cli listen prints it,
// and so handled. What a program prints is logged, at most
// TProgramRun::OutputCap bytes a run. With PostOnReceive (PostOnReport) an
// item is posted to the URL instead, the same way: a 2xx answer hands it
// over, anything else posts it again after the back-off (PostRetryDelay,
// doubled), the items after it waiting; the log says once when the URL
// starts failing and once when it takes items again. With PostInFlight
// above 1 the handler only hands the item to one of that many post lanes
// (TPostLanes), waiting while all are busy, and returns: the inbox goes on
// with the next item, and the lane marks this one handled after its 2xx.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "client/HttpTransport.h"
#include "client/VelmoraWSInbox.h"
#include "daemon/DaemonSettings.h"
#include "daemon/PostRetry.h"

namespace sorvik {
class Message;
class TVelmoraWSClient;
}  // namespace sorvik

namespace sorvik::daemon {

class TDaemonLog;
class TPostLanes;
class TUrlPoster;
struct TPostEvent;
struct TMetrics;

// Attempts of a program that cannot start before its item fails for good.
inline constexpr int MaxStartAttempts = 5;

class TReceiveRunner {
public:
    // aPostTls: the gateway's TLS options, for the posts to https addresses.
    TReceiveRunner(TVelmoraWSClient& aClient, const TDaemonSettings& aSettings, TDaemonLog& aLog, TMetrics& aMetrics,
                   const TTlsOptions& aPostTls = {});
    ~TReceiveRunner();

    // At the stop, after the client's calls were broken: a post in flight
    // ends now, its item left unhandled; the lanes are joined.
    void Break();

    // The client's OnProcessWSRequest.
    void Handle(const Message& aMsg);

    // With post lanes: takes the item in hand over from the inbox (its
    // Defer unless set otherwise; a test's may count the marks).
    std::function<TVelmoraWSInbox::TDeferred()> TakeOver;

    // For the benchmark: called with the moment each program started.
    std::function<void(std::chrono::steady_clock::time_point)> OnProgramStarted;

private:
    // Waits aWait unless the client's calls are broken meanwhile; false then.
    bool Pause(std::chrono::milliseconds aWait, const std::function<bool()>& aBroken);
    // Posts until taken (true) or broken (false).
    bool PostItem(const TPostEvent& aEvent, TUrlPoster& aPoster, const std::string& aKey,
                  const std::function<bool()>& aBroken);

    TVelmoraWSClient& FClient;
    const TDaemonSettings FSettings;
    TDaemonLog& FLog;
    TMetrics& FMetrics;
    std::unique_ptr<TUrlPoster> FReceivePoster, FReportPoster;
    TPostRetry FReceiveRetry, FReportRetry;
    std::unique_ptr<TPostLanes> FLanes;  // PostInFlight above 1: the posters are the lanes'
    std::mutex FWaitingLock;
    std::multiset<std::int64_t> FWaiting;  // guarded by FWaitingLock: since when each item retried waits
};

// The environment of a program for an item, NAME=VALUE each, and the bytes
// it gets on its standard input. A text holding a NUL byte, which no
// environment variable can, is given as SORVIK_HEX instead of SORVIK_TEXT;
// standard input always has the bytes as they are. A long message joined
// from its parts adds SORVIK_PARTS (their count) and, when some did not
// arrive, SORVIK_PARTS_MISSING (their indexes, comma-separated).
std::vector<std::string> ItemEnvironment(const Message& aMsg, int aAttempt);
std::string ItemBody(const Message& aMsg);

}  // namespace sorvik::daemon
