// The queue thread that hands received items to the application, one at a
// time, in order. It belongs to the inbox, which decides what is queued and
// what a handled item means for the store.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sorvik {

class Message;

// One queued item: the message and its row in the store (0 without one).
// A long message joined from its parts has the rows of all its parts
// instead, and the key they share.
struct TQueuedItem {
    std::unique_ptr<Message> Msg;
    std::int64_t StoreId = 0;
    std::string PartKey;
    std::vector<std::int64_t> PartIds;
};

class TVelmoraWSClientQueueThread {
public:
    // aProcess handles one item on the thread. aIdle is work of its own
    // (in short steps) that runs on the thread while it hands on and the
    // queue is empty: at once after Resume, then every aIdlePeriodMs; while
    // it returns true (more to do) it runs again as soon as the queue is
    // empty.
    TVelmoraWSClientQueueThread(std::function<void(TQueuedItem&)> aProcess, std::function<bool()> aIdle,
                                std::uint32_t aIdlePeriodMs);
    // Stops and joins the thread; what is still queued is dropped (its
    // owner has settled it already, see Pause).
    ~TVelmoraWSClientQueueThread();

    TVelmoraWSClientQueueThread(const TVelmoraWSClientQueueThread&) = delete;
    TVelmoraWSClientQueueThread& operator=(const TVelmoraWSClientQueueThread&) = delete;

    void Enqueue(TQueuedItem aItem);
    std::size_t QueuedCount();

    // The thread hands items on only between Resume and Pause; before,
    // they wait in the queue in order.
    void Resume();
    // Stops handing on once the item in hand (if any) is done, waiting at
    // most aWaitMs for it (INFINITE: as long as it takes); false when it
    // was still in hand then. What is still queued stays queued.
    bool Pause(std::uint32_t aWaitMs);
    // Waits until everything queued is handed on and done (while resumed),
    // at most aWaitMs (INFINITE: as long as it takes); false when it was not.
    bool Drain(std::uint32_t aWaitMs);
    // Items handed on since the thread began: progress, for a waiting owner.
    std::uint64_t HandedCount() const { return FHanded.load(); }
    // Takes what is still queued, in order.
    std::deque<TQueuedItem> TakeQueued();

private:
    void Execute();

    const std::function<void(TQueuedItem&)> FProcess;
    const std::function<bool()> FIdle;
    const std::uint32_t FIdlePeriodMs;

    std::mutex FLock;
    std::condition_variable FWake;   // the thread waits on it: something to do
    std::condition_variable FIdled;  // owners wait on it: the thread put an item or batch down
    std::deque<TQueuedItem> FQueue;  // guarded by FLock
    // Between Resume and Pause. Written under FLock; read without it by the
    // thread between the items of a batch, so that a batch never needs the
    // lock per item.
    std::atomic<bool> FHanding{false};
    std::atomic<std::uint64_t> FHanded{0};
    bool FBusy = false;        // guarded by FLock: a batch (or the idle work) is in hand
    bool FWaiting = false;     // guarded by FLock: the thread sleeps on FWake
    bool FIdleDue = false;     // guarded by FLock: the idle work runs at the next empty queue
    bool FTerminated = false;  // guarded by FLock
    std::thread FThread;       // last: starts once everything above exists
};

}  // namespace sorvik
