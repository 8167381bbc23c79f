// Writers on several threads at once share one transaction (group commit):
// a commit each would bound the store by the disk and the processor, with
// every writer waiting on the others. The first writer leads: it runs its
// write with those the others queued meanwhile, while the next writers
// queue for the next group. A group with a linger waits, before it runs,
// at most that long until it is as large as the number of writers under
// way at once lately: writers that wrote lately write again as soon as
// they have their answers, and one transaction of theirs costs less than
// many. A lone writer does not wait: as many were under way as are here,
// itself. The store's every writer without a journal goes through one of
// these: the inbox's puts and marks, and the outbox's submissions.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <vector>

namespace sorvik {

class TGroupCommit {
public:
    // One writer's part of a group: the writer's own type derives from it
    // and carries what it writes and what it gets back, which the group's
    // run fills in before Done.
    struct TMember {
        std::exception_ptr Error;  // the run's, for this member
        bool Done = false;         // the group's lock
    };
    // Runs the writes of one group in one transaction, on one thread at a
    // time, and sets a member's Error when its write failed. When it
    // raises, every member of the group gets that error.
    using TRun = std::function<void(const std::vector<TMember*>& aGroup)>;

    // How long the number of writers under way at once is remembered.
    static constexpr std::chrono::milliseconds Memory{100};

    explicit TGroupCommit(std::chrono::microseconds aLinger = std::chrono::microseconds(0)) : FLinger(aLinger) {}

    // Queues aMine and returns once the transaction that holds it has
    // ended; raises the member's Error, if any.
    void Join(TMember& aMine, const TRun& aRun);

private:
    void Lead(std::unique_lock<std::mutex>& aLock, const TRun& aRun);
    // FLock held: notes the number of writers under way now.
    void NoteUnderWay();

    const std::chrono::microseconds FLinger;
    // FLock guards the fields below: the writers waiting for the next
    // transaction, whether one runs or its leader lingers, and what the
    // lingering waits for. It is never held while a run works. FSettled
    // wakes the waiters when a group ends; FFilled wakes the lingering
    // leader when its group is as large as it waits for.
    std::mutex FLock;
    std::condition_variable FSettled;
    std::condition_variable FFilled;
    std::vector<TMember*> FQueue;
    bool FLeading = false;
    std::size_t FWanted = 0;  // while the leader lingers; else 0
    // Writers in Join, and the most of them at once in the span of Memory
    // begun at FUnderWaySince and in the one before it.
    std::size_t FUnderWay = 0;
    std::size_t FUnderWayPeak = 0;
    std::size_t FUnderWayPeakBefore = 0;
    std::chrono::steady_clock::time_point FUnderWaySince{};
};

}  // namespace sorvik
