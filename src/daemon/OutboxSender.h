// The outbox's sender: OutboxSessions threads (sessions) that submit the
// outbox's rows at once, each on a connection of its own, in order of their
// ids per number (the store's claim never gives two rows of one number out
// at once), at most OutboxRate a second in all. A transport failure queues
// the row again after a back-off (OutboxRetryDelay, doubled at each
// attempt) up to OutboxRetries times; a refusal, or a row that cannot be
// submitted, is final. Each row's message id is stored before its first
// attempt, so a retry, or the attempt after a crash, carries the same id.
// A long row goes as its parts, in order on one session, each with an id
// of its own stored at the claim; a part accepted is recorded before the
// next goes, so that a retry or the run after a crash sends only the parts
// not yet accepted. A part refused refuses the row, and the later parts
// are not sent.
// An outcome is recorded before the session takes its next row, however
// long the store refuses it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/DaemonSettings.h"
#include "store/ConcatReferences.h"
#include "store/Outbox.h"

namespace sorvik {
class THttpTransport;
class TMessageStore;
class TVelmoraWSClient;
}  // namespace sorvik

namespace sorvik::daemon {

class TDaemonLog;
struct TMetrics;

class TOutboxSender {
public:
    // Looks again at the outbox this often when idle: other programs fill
    // it with no way to wake the sender.
    static constexpr std::chrono::milliseconds PollInterval{200};

    TOutboxSender(TVelmoraWSClient& aClient, TMessageStore& aStore, const TDaemonSettings& aSettings, TDaemonLog& aLog,
                  TMetrics& aMetrics);
    ~TOutboxSender();  // stops
    TOutboxSender(const TOutboxSender&) = delete;
    TOutboxSender& operator=(const TOutboxSender&) = delete;

    // Starts the sessions; the client is open.
    void Start();
    // Ends the sessions after the rows in hand: a submission in flight is
    // broken off at once, and its row stays in state sending and goes
    // first, with its id, at the next start.
    void Stop();
    // Rows were queued: look now rather than at the next poll.
    void Wake();
    // Where the references of long rows come from (before Start); the
    // store's counter, in the claim's transaction, unless set.
    void SetReferences(TConcatReferenceSource aReferences);

private:
    struct TSession;

    void Run(TSession& aSession);
    // One row claimed and sent by aSession; false when there was none.
    bool SendOne(TSession& aSession);
    // Waits for the next submission's turn under OutboxRate and takes it;
    // false when stopping. GiveBack returns a turn not used.
    bool TakeSlot(std::chrono::steady_clock::time_point& aSlot);
    void GiveBack(std::chrono::steady_clock::time_point aSlot);
    // Stores the outcome of aRow's attempt, trying again (logged, with a
    // growing pause) until the store takes it; false when stopping first.
    bool Record(const TOutboxMessage& aRow, const std::string& aName, TOutboxState aState, const std::string& aDetail,
                std::optional<std::chrono::system_clock::time_point> aRetryAt = std::nullopt);
    // Stores that part aIndex of aRow was accepted, as Record stores an
    // outcome; false when stopping first or the row was taken over.
    bool RecordPart(const TOutboxMessage& aRow, const std::string& aName, std::size_t aIndex);
    // aWrite until the store takes it (Record's loop): what says what is
    // being recorded in the log lines.
    bool Durably(const TOutboxMessage& aRow, const std::string& aWhat, const std::function<void()>& aWrite);
    // Waits until aUntil, the stop or a wake after aSeen; false when stopping.
    bool WaitUntil(std::chrono::steady_clock::time_point aUntil, std::uint64_t aSeen);
    // One more wake: another session may find a row now.
    void WakeOne();
    // Waits aPause or until the stop; false when stopping.
    bool Pause(std::chrono::milliseconds aPause);
    bool Stopping();

    TVelmoraWSClient& FClient;
    TMessageStore& FStore;
    const TDaemonSettings FSettings;
    TDaemonLog& FLog;
    TMetrics& FMetrics;
    TOutboxPartsPlan FPartsPlan;  // how a claim splits a row; set before Start

    std::mutex FLock;
    std::condition_variable FWake;      // idle sessions: a wake or the stop
    std::condition_variable FStopWake;  // sessions pausing: the stop only
    bool FStopping = false;             // FLock
    std::uint64_t FWakes = 0;           // FLock: wakes so far; an idle session waits for the next
    // FLock: the earliest start of the next submission under OutboxRate.
    std::chrono::steady_clock::time_point FNextSlot{};
    // Made by Start, joined and released by Stop, on the thread that starts
    // and stops; each session's transport is cancelled by Stop under FLock.
    std::vector<std::unique_ptr<TSession>> FSessions;
};

}  // namespace sorvik::daemon
