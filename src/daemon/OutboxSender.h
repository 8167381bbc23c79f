// The outbox's sender: one thread that submits the outbox's rows in order
// of their ids, at most OutboxRate a second. A transport failure queues the
// row again after a back-off (OutboxRetryDelay, doubled at each attempt) up
// to OutboxRetries times; a refusal, or a row that cannot be submitted, is
// final. Each row's message id is stored before its first attempt, so a
// retry, or the attempt after a crash, carries the same id. An outcome is
// recorded before the next row is taken, however long the store refuses it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "daemon/DaemonSettings.h"
#include "store/Outbox.h"

namespace sorvik {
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

    void Start();
    // Ends the thread after the row in hand. Break the client's calls first
    // so that a submission in flight ends at once: its row stays in state
    // sending and goes first, with its id, at the next start.
    void Stop();
    // Rows were queued: look now rather than at the next poll.
    void Wake();

private:
    void Run();
    void SendOne();
    // Stores the outcome of aRow's attempt, trying again (logged, with a
    // growing pause) until the store takes it; false when stopping first.
    bool Record(const TOutboxMessage& aRow, const std::string& aName, TOutboxState aState, const std::string& aDetail,
                std::optional<std::chrono::system_clock::time_point> aRetryAt = std::nullopt);
    // Waits until aUntil, a wake or the stop; false when stopping.
    bool WaitUntil(std::chrono::steady_clock::time_point aUntil);

    TVelmoraWSClient& FClient;
    TMessageStore& FStore;
    const TDaemonSettings FSettings;
    TDaemonLog& FLog;
    TMetrics& FMetrics;

    std::mutex FLock;
    std::condition_variable FWake;
    bool FStopping = false;  // FLock
    bool FWoken = false;     // FLock
    // Sender thread only: the earliest start of the next submission.
    std::chrono::steady_clock::time_point FNextSlot{};
    std::thread FThread;  // last: started once the rest exists
};

}  // namespace sorvik::daemon
