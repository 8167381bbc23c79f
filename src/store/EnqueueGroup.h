// Calls of a store's Enqueue from several threads at once share one
// transaction (group commit): a commit each would bound the service's HTTP
// interface by the disk and the processor, with every client waiting on
// the others. The first caller leads: it commits its rows with those the
// others queued meanwhile, while the next callers queue for the next
// group. Before it commits, the leader waits (Linger at most) until its
// group is as large as the number of callers under way at once lately: the
// clients that submitted lately submit again as soon as they have their
// answers, and one commit of theirs costs less than many. A lone caller
// does not wait: as many were under way as are here, itself.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <vector>

#include "store/Outbox.h"

namespace sorvik {

class TEnqueueGroup {
public:
    // How long a leader waits at most for the group to fill.
    static constexpr std::chrono::microseconds Linger{500};
    // How long the number of callers under way at once is remembered.
    static constexpr std::chrono::milliseconds Memory{100};

    // Queues the rows of one batch in one transaction with the ones under
    // way on other threads, and returns their ids in order. aCommit queues
    // the rows given in one transaction (all or none) and returns their
    // ids; it runs on one thread at a time. When it raises, every caller of
    // its group raises the same.
    using TCommit = std::function<std::vector<std::int64_t>(const std::vector<TOutboxMessage>& aRows)>;
    std::vector<std::int64_t> Enqueue(const std::vector<TOutboxMessage>& aMessages, const TCommit& aCommit);

private:
    // A caller waiting for its group's transaction; its fields are written
    // by the leader of that group before Done.
    struct TWaiting {
        const std::vector<TOutboxMessage>* Rows = nullptr;
        std::vector<std::int64_t> Ids;
        std::exception_ptr Error;
        bool Done = false;  // FLock
    };
    void Lead(std::unique_lock<std::mutex>& aLock, const TCommit& aCommit);
    // FLock held: notes the number of callers under way now.
    void NoteUnderWay();

    // FLock guards the fields below: the callers waiting for the next
    // transaction, whether one runs or its leader lingers, and what the
    // lingering waits for. It is never held while aCommit works. FSettled
    // wakes the waiters when a group ends; FFilled wakes the lingering
    // leader when its group is as large as it waits for.
    std::mutex FLock;
    std::condition_variable FSettled;
    std::condition_variable FFilled;
    std::vector<TWaiting*> FQueue;
    bool FLeading = false;
    std::size_t FWanted = 0;  // while the leader lingers; else 0
    // Callers in Enqueue, and the most of them at once in the span of
    // Memory begun at FUnderWaySince and in the one before it.
    std::size_t FUnderWay = 0;
    std::size_t FUnderWayPeak = 0;
    std::size_t FUnderWayPeakBefore = 0;
    std::chrono::steady_clock::time_point FUnderWaySince{};
};

}  // namespace sorvik
