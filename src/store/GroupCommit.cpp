/*
 * Gathers writers into groups and runs each group on one of their own threads. Join queues a
 * member; a writer that finds no leader leads, lingers if told to, takes the whole queue and runs
 * it unlocked. The others sleep until their member is done or the lead is free.
 */
#include "store/GroupCommit.h"

#include <algorithm>

namespace sorvik {

void TGroupCommit::Join(TMember& aMine, const TRun& aRun)
{
    std::unique_lock lock(FLock);
    FQueue.push_back(&aMine);
    ++FUnderWay;
    NoteUnderWay();
    if (FWanted > 0 && FQueue.size() >= FWanted) {
        FFilled.notify_one();
    }
    while (!aMine.Done) {
        if (FLeading) {
            // The group that ended may not be this writer's; the loop then waits again or leads.
            FSettled.wait(lock);
        } else {
            Lead(lock, aRun);
        }
    }
    if (aMine.Error) {
        std::rethrow_exception(aMine.Error);
    }
}

void TGroupCommit::Lead(std::unique_lock<std::mutex>& aLock, const TRun& aRun)
{
    // Everything queued so far, this writer's own among it; whoever comes
    // meanwhile forms the next group.
    FLeading = true;
    if (FLinger.count() > 0) {
        // With peaks of 4 and 2 the leader waits for 4 queued writers or the deadline; a lone
        // writer's 1 is met at once.
        FWanted = std::max<std::size_t>({1, FUnderWayPeak, FUnderWayPeakBefore});
        const auto until = std::chrono::steady_clock::now() + FLinger;
        while (FQueue.size() < FWanted) {
            if (FFilled.wait_until(aLock, until) == std::cv_status::timeout) {
                break;
            }
        }
        FWanted = 0;
    }
    std::vector<TMember*> group;
    group.swap(FQueue);
    aLock.unlock();
    try {
        aRun(group);
    } catch (...) {
        for (TMember* member : group) {
            member->Error = std::current_exception();
        }
    }
    aLock.lock();
    // After this the members are not touched again: each may be gone.
    for (TMember* member : group) {
        member->Done = true;
    }
    FUnderWay -= group.size();
    FLeading = false;
    FSettled.notify_all();
}

void TGroupCommit::NoteUnderWay()
{
    const auto now = std::chrono::steady_clock::now();
    if (now - FUnderWaySince >= Memory) {
        // A span that began 150 ms ago still counts as the one before; at 250 ms it is too old and
        // counts as 0.
        FUnderWayPeakBefore = now - FUnderWaySince < 2 * Memory ? FUnderWayPeak : 0;
        FUnderWayPeak = 0;
        FUnderWaySince = now;
    }
    FUnderWayPeak = std::max(FUnderWayPeak, FUnderWay);
}

}  // namespace sorvik
