// The service's HTTP interface (ApiListen, off by default), on the
// project's HTTP server:
//   POST /messages      form or JSON: to, text or hex, udh, from, validity,
//                       priority, report, pid, immediate; 202 and the row's
//                       outbox id; 400 naming the field that breaks the
//                       rule of service/SmsInput.h, or a field given twice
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
#include <cstdint>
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
// How long the number of submissions under way at once is remembered: the
// transaction of a submission waits for as many as were under way lately.
inline constexpr std::chrono::milliseconds GroupMemory{100};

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

    // Any request: a failure on this side is logged (OnFailure) and
    // answered 500 with a text that names no file, path or server.
    THttpResponse Handle(const THttpRequest& aRequest);

    // Where the detail of a failure goes (the service's log); standard
    // error when not set. Set before Start.
    std::function<void(const std::string& aText)> OnFailure;

private:
    // One submission waiting for the transaction that queues it.
    struct TPending {
        const TOutboxMessage* Row = nullptr;
        std::int64_t Id = 0;  // Id and Error are set before its group is settled
        std::exception_ptr Error;
        std::uint32_t Group = 0;  // the number of its group
        // Set when it is to lead its group (the first of a group formed
        // while a transaction runs); a futex word.
        std::atomic<std::uint32_t> Lead{0};
    };
    // Queues a row, sharing one transaction with the submissions that
    // arrive meanwhile on other connections (a commit per request would
    // bound the interface by the disk, and by the processor).
    std::int64_t Enqueue(const TOutboxMessage& aRow);
    // The first of a group leads it: lingers until the group is as large
    // as the submissions under way lately (GroupLinger at most), then runs
    // it, unless the arrival that fills it runs it first.
    void StartLinger(TPending& aLeader);  // FGroupLock held
    void Lead(TPending& aMine);
    // FGroupLock held (aLock): commits FGroup, settles its members and
    // hands the lead to the first of the group formed meanwhile.
    void RunGroup(std::unique_lock<std::mutex>& aLock);
    // The waits of a group's members and the wakes that end them, on
    // futex words: the members sleep on their group's word, not on
    // FGroupLock, and all go with one wake.
    static void AwaitLead(TPending& aMine);
    static void HandLead(TPending& aNext);
    void AwaitGroup(std::uint32_t aNumber);
    void SettleGroup(std::uint32_t aNumber);
    // A submission read is refused before it joins a group.
    void Withdraw();
    // FGroupLock held: whether a leader lingers and its group is as large
    // as it waits for.
    bool GroupFull() const;
    // FGroupLock held: notes the number of submissions under way now.
    void NoteUnderWay();
    THttpResponse Route(const THttpRequest& aRequest);
    void Failed(const std::string& aDetail) const;
    THttpResponse Submit(const THttpRequest& aRequest);
    THttpResponse Show(const std::string& aId);
    THttpResponse Metrics();

    TMessageStore& FStore;
    const TDaemonSettings FSettings;
    TMetrics& FMetrics;
    std::function<void()> FQueued;
    std::function<std::size_t()> FUnhandled;
    std::mutex FGroupLock;
    // Submissions read and being checked, not yet in FGroup: the leader
    // waits for them, GroupLinger at most.
    std::atomic<std::size_t> FSubmitting{0};
    std::vector<TPending*> FGroup;  // FGroupLock: waiting for the next transaction
    bool FCommitting = false;       // FGroupLock: a thread runs a transaction
    // FGroupLock: the first of FGroup while it lingers, the size it waits
    // for and until when. Set while FGroup is not empty and no transaction
    // runs.
    TPending* FLingering = nullptr;
    std::size_t FGroupWanted = 0;
    std::chrono::steady_clock::time_point FLingerUntil{};
    std::size_t FJoined = 0;         // FGroupLock: submissions in a group and not yet settled
    std::uint32_t FGroupNumber = 2;  // FGroupLock: the number of the group FGroup forms
    // The number of the last group settled, of even numbers and of odd
    // ones, written by the thread that ran it (futex words). The group being
    // committed and the one forming meanwhile wait on different words, so
    // settling one never wakes the other.
    std::atomic<std::uint32_t> FGroupSettled[2] = {0, 1};
    // FGroupLock: the most submissions under way at once (read or in a
    // group) in the span of GroupMemory begun at FUnderWaySince and in
    // the one before it.
    std::size_t FUnderWayPeak = 0;
    std::size_t FUnderWayPeakBefore = 0;
    std::chrono::steady_clock::time_point FUnderWaySince{};
    THttpServer FServer;  // last: its threads call the members above
};

}  // namespace sorvik::daemon
