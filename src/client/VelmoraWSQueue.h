// The queue thread that hands received messages to the application.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "client/VelmoraWSClient.h"
#include "client/VelmoraWSInbox.h"
#include "connect/Sync.h"

namespace sorvik {

// Hands queued messages to the application, one at a time, in order.
class TVelmoraWSClientQueueThread {
public:
    explicit TVelmoraWSClientQueueThread(TVelmoraWSClient& aClient);
    // Stops and joins the thread; every message queued before is processed first.
    ~TVelmoraWSClientQueueThread();

    TVelmoraWSClientQueueThread(const TVelmoraWSClientQueueThread&) = delete;
    TVelmoraWSClientQueueThread& operator=(const TVelmoraWSClientQueueThread&) = delete;

    void Stop();
    void WaitFor();
    // With an inbox, the item's row aStoreId is marked done there once the
    // application's handler has returned.
    void Enqueue(std::unique_ptr<Message> aMsg, std::shared_ptr<TVelmoraWSInbox> aInbox = {},
                 std::int64_t aStoreId = 0);
    std::size_t QueuedCount();

private:
    void Execute();
    // Processes messages until the queue is found empty.
    void Drain();

    struct TQueued {
        std::unique_ptr<Message> Msg;
        std::shared_ptr<TVelmoraWSInbox> Inbox;
        std::int64_t StoreId = 0;
    };

    TVelmoraWSClient& FClient;  // the owner; outlives this thread
    std::mutex FRequestQueueLock;
    std::deque<TQueued> FRequestQueue;  // guarded by FRequestQueueLock
    TEvent FRequestQueued;                               // set and reset only under FRequestQueueLock
    std::atomic<bool> FTerminated{false};
    std::thread FThread;  // last: starts once everything above exists
};

}  // namespace sorvik
