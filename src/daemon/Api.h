// The service's HTTP interface (ApiListen, off by default), on the
// project's HTTP server:
//   POST /messages      form or JSON: to, text or hex, udh, from, validity,
//                       priority, report, pid, immediate; 202 and the row's
//                       outbox id
//   GET  /messages/ID   the row's state and history
//   GET  /health        200 while the service runs; needs no token
//   GET  /metrics       counters and queue lengths in the text format that
//                       monitoring systems scrape
// Everything but /health needs "Authorization: Bearer TOKEN". Without a
// token the interface serves loopback only: another address is refused at
// the start.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/HttpServer.h"
#include "daemon/DaemonSettings.h"
#include "store/Outbox.h"

namespace sorvik {
class TMessageStore;
}  // namespace sorvik

namespace sorvik::daemon {

struct TMetrics;

// Limits of a request: the whole of it, header and body.
inline constexpr std::size_t ApiMaxBody = 16 * 1024;
inline constexpr unsigned ApiHeaderTimeoutSec = 10;
inline constexpr unsigned ApiRequestTimeoutSec = 20;
inline constexpr unsigned ApiConnections = 64;
inline constexpr unsigned ApiConnectionsPerAddress = 16;
// How long the transaction of a submission waits at most for the others
// under way.
inline constexpr std::chrono::microseconds GroupLinger{500};

// Compares a token in a time that does not depend on where they differ.
bool SameToken(const std::string& aGiven, const std::string& aExpected);

// Whether a numeric address is a loopback address.
bool IsLoopback(const std::string& aAddress);

class TDaemonApi {
public:
    // aQueued: rows were queued (wakes the sender). aUnhandled: received
    // items not yet handled, for the metrics.
    TDaemonApi(TMessageStore& aStore, const TDaemonSettings& aSettings, TMetrics& aMetrics,
               std::function<void()> aQueued, std::function<std::size_t()> aUnhandled);
    ~TDaemonApi();

    // Raises EDaemonSettingsError for a non-loopback address without a
    // token, EListenError when the port cannot be had.
    void Start();
    void Stop();
    std::uint16_t Port() const { return FServer.Port(); }

    THttpResponse Handle(const THttpRequest& aRequest);

private:
    // One submission waiting for the transaction that queues it.
    struct TPending {
        const TOutboxMessage* Row = nullptr;
        std::int64_t Id = 0;
        std::exception_ptr Error;
        bool Done = false;  // FGroupLock
    };
    // Queues a row, sharing one transaction with the submissions that
    // arrive meanwhile on other connections (a commit per request would
    // bound the interface by the disk).
    std::int64_t Enqueue(const TOutboxMessage& aRow);

    THttpResponse Submit(const THttpRequest& aRequest);
    THttpResponse Show(const std::string& aId);
    THttpResponse Metrics();

    TMessageStore& FStore;
    const TDaemonSettings FSettings;
    TMetrics& FMetrics;
    std::function<void()> FQueued;
    std::function<std::size_t()> FUnhandled;
    std::mutex FGroupLock;
    std::condition_variable FGroupDone;     // with FGroupLock: a group was committed
    std::condition_variable FGroupArrived;  // with FGroupLock: a submission joined FGroup
    // Submissions read and being checked, not yet in FGroup: the leader
    // waits for them, GroupLinger at most.
    std::atomic<std::size_t> FSubmitting{0};
    std::vector<TPending*> FGroup;  // FGroupLock: waiting for the next transaction
    bool FGroupLeader = false;      // FGroupLock: a thread runs a transaction
    THttpServer FServer;            // last: its threads call the members above
};

}  // namespace sorvik::daemon
