#include "store/EnqueueGroup.h"

#include <algorithm>

namespace sorvik {

std::vector<std::int64_t> TEnqueueGroup::Enqueue(const std::vector<TOutboxMessage>& aMessages, const TCommit& aCommit)
{
    if (aMessages.empty()) {
        return {};
    }
    TWaiting mine;
    mine.Rows = &aMessages;
    std::unique_lock lock(FLock);
    FQueue.push_back(&mine);
    ++FUnderWay;
    NoteUnderWay();
    if (FWanted > 0 && FQueue.size() >= FWanted) {
        FFilled.notify_one();
    }
    while (!mine.Done) {
        if (FLeading) {
            FSettled.wait(lock);
        } else {
            Lead(lock, aCommit);
        }
    }
    if (mine.Error) {
        std::rethrow_exception(mine.Error);
    }
    return std::move(mine.Ids);
}

void TEnqueueGroup::Lead(std::unique_lock<std::mutex>& aLock, const TCommit& aCommit)
{
    // Everything queued so far, this caller's rows among it; whoever comes
    // meanwhile forms the next group.
    FLeading = true;
    FWanted = std::max<std::size_t>({1, FUnderWayPeak, FUnderWayPeakBefore});
    const auto until = std::chrono::steady_clock::now() + Linger;
    while (FQueue.size() < FWanted) {
        if (FFilled.wait_until(aLock, until) == std::cv_status::timeout) {
            break;
        }
    }
    FWanted = 0;
    std::vector<TWaiting*> group;
    group.swap(FQueue);
    aLock.unlock();
    try {
        std::vector<TOutboxMessage> rows;
        if (group.size() == 1) {
            group[0]->Ids = aCommit(*group[0]->Rows);
        } else {
            for (const TWaiting* w : group) {
                rows.insert(rows.end(), w->Rows->begin(), w->Rows->end());
            }
            const std::vector<std::int64_t> ids = aCommit(rows);
            auto next = ids.begin();
            for (TWaiting* w : group) {
                w->Ids.assign(next, next + static_cast<std::ptrdiff_t>(w->Rows->size()));
                next += static_cast<std::ptrdiff_t>(w->Rows->size());
            }
        }
    } catch (...) {
        for (TWaiting* w : group) {
            w->Ids.clear();
            w->Error = std::current_exception();
        }
    }
    aLock.lock();
    // After this the members are not touched again: each may be gone.
    for (TWaiting* w : group) {
        w->Done = true;
    }
    FUnderWay -= group.size();
    FLeading = false;
    FSettled.notify_all();
}

void TEnqueueGroup::NoteUnderWay()
{
    const auto now = std::chrono::steady_clock::now();
    if (now - FUnderWaySince >= Memory) {
        FUnderWayPeakBefore = now - FUnderWaySince < 2 * Memory ? FUnderWayPeak : 0;
        FUnderWayPeak = 0;
        FUnderWaySince = now;
    }
    FUnderWayPeak = std::max(FUnderWayPeak, FUnderWay);
}

}  // namespace sorvik
