#include "daemon/PostLanes.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "daemon/UrlPoster.h"

namespace sorvik::daemon {

TPostLanes::TPostLanes(int aLanes, const TMakePoster& aMakePoster, TPost aPost) : FPost(std::move(aPost))
{
    for (int i = 0; i < aLanes; ++i) {
        auto lane = std::make_unique<TLane>();
        lane->Receive = aMakePoster(false);
        lane->Report = aMakePoster(true);
        FLanes.push_back(std::move(lane));
    }
    // Started once every lane is made: Stop joins whatever was started.
    try {
        for (auto& lane : FLanes)
            lane->Thread = std::thread([this, &own = *lane] { Run(own); });
    } catch (...) {
        Stop();
        throw;
    }
}

TPostLanes::~TPostLanes()
{
    Stop();
}

bool TPostLanes::Hand(TPostEvent aEvent, bool aReport, const std::function<TVelmoraWSInbox::TDeferred()>& aTakeOver,
                      const std::function<bool()>& aBroken)
{
    std::unique_lock<std::mutex> lock(FLock);
    // Bounded by the time a post may take; the break is looked at often.
    while (FHeld >= FLanes.size() && !FStopped && !aBroken())
        FFree.wait_for(lock, std::chrono::milliseconds(20));
    if (FStopped || aBroken()) {
        lock.unlock();
        aTakeOver().Drop();  // not left for the inbox to mark
        return false;
    }
    FJobs.push_back(TJob{std::move(aEvent), aReport, aTakeOver()});
    ++FHeld;
    FMostHeld = std::max(FMostHeld.load(), FHeld);
    FWork.notify_one();
    return true;
}

void TPostLanes::Run(TLane& aLane)
{
    for (;;) {
        TJob job;
        {
            std::unique_lock<std::mutex> lock(FLock);
            FWork.wait(lock, [this] { return FStopped || !FJobs.empty(); });
            if (FStopped)
                return;
            job = std::move(FJobs.front());
            FJobs.pop_front();
        }
        TUrlPoster* poster = job.Report ? aLane.Report.get() : aLane.Receive.get();
        if (poster && FPost(job.Event, job.Report, *poster, [this] { return FStopped.load(); }))
            job.Ticket.Done();
        else
            job.Ticket.Drop();  // broken by the stop: unhandled
        std::lock_guard<std::mutex> lock(FLock);
        --FHeld;
        FFree.notify_all();
    }
}

void TPostLanes::Stop()
{
    {
        std::lock_guard<std::mutex> lock(FLock);
        FStopped = true;
    }
    FWork.notify_all();
    FFree.notify_all();
    for (auto& lane : FLanes) {
        if (lane->Receive)
            lane->Receive->Cancel();
        if (lane->Report)
            lane->Report->Cancel();
    }
    for (auto& lane : FLanes)
        if (lane->Thread.joinable())
            lane->Thread.join();
    std::deque<TJob> left;
    {
        std::lock_guard<std::mutex> lock(FLock);
        left.swap(FJobs);
        FHeld = 0;
    }
    // Dropped outside the lock: each gives its room back to the inbox.
    left.clear();
}

}  // namespace sorvik::daemon
