// Posts of received items several at once, where their order does not
// matter (PostInFlight above 1). Each lane is a thread with a kept-alive
// connection of its own to each URL; an item handed to a free lane is
// posted there until it is taken, and only then marked handled (its
// ticket's Done). Handing waits while every lane holds an item, so at most
// the number of lanes are taken from the inbox and not yet marked: what a
// death posts again. Stop breaks the posts in flight and drops their
// tickets, the items unhandled for the next start.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "client/VelmoraWSInbox.h"
#include "daemon/PostEvent.h"

namespace sorvik::daemon {

class TUrlPoster;

class TPostLanes {
public:
    // Posts an event until it is taken (true) or aBroken says so (false).
    using TPost = std::function<bool(const TPostEvent& aEvent, bool aReport, TUrlPoster& aPoster,
                                     const std::function<bool()>& aBroken)>;
    // A lane's poster for reports (aReport) or messages; null: none.
    using TMakePoster = std::function<std::unique_ptr<TUrlPoster>(bool aReport)>;

    TPostLanes(int aLanes, const TMakePoster& aMakePoster, TPost aPost);
    ~TPostLanes();
    TPostLanes(const TPostLanes&) = delete;
    TPostLanes& operator=(const TPostLanes&) = delete;

    // Hands the item to a lane, waiting while all are busy unless aBroken
    // says so meanwhile; it is taken over (aTakeOver) only once a lane is
    // free, so that no more than the lanes are taken and unmarked. False
    // when broken or stopped: taken over and dropped, the item unhandled.
    bool Hand(TPostEvent aEvent, bool aReport, const std::function<TVelmoraWSInbox::TDeferred()>& aTakeOver,
              const std::function<bool()>& aBroken);
    // Breaks the posts in flight, drops what the lanes hold, joins them.
    void Stop();

    // The most items held at once (handed and not yet settled).
    std::size_t MostHeld() const { return FMostHeld.load(); }

private:
    struct TJob {
        TPostEvent Event;
        bool Report = false;
        TVelmoraWSInbox::TDeferred Ticket;
    };
    struct TLane {
        std::unique_ptr<TUrlPoster> Receive, Report;
        std::thread Thread;
    };
    void Run(TLane& aLane);

    const TPost FPost;
    std::vector<std::unique_ptr<TLane>> FLanes;
    std::mutex FLock;
    std::condition_variable FWork;  // with FLock: a job came, or the stop
    std::condition_variable FFree;  // with FLock: a lane is free again
    std::deque<TJob> FJobs;         // guarded by FLock
    std::size_t FHeld = 0;          // guarded by FLock: jobs queued or being posted
    std::atomic<bool> FStopped{false};
    std::atomic<std::size_t> FMostHeld{0};
};

}  // namespace sorvik::daemon
