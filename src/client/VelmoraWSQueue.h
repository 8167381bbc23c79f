// The queue thread that hands received messages to the application.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "client/VelmoraWSClient.h"
#include "client/VelmoraWSInbox.h"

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
    struct TQueued {
        std::unique_ptr<Message> Msg;
        std::shared_ptr<TVelmoraWSInbox> Inbox;
        std::int64_t StoreId = 0;
    };

    void Execute();
    // Processes a batch taken from the queue, in order.
    void Process(std::deque<TQueued>& aBatch);

    TVelmoraWSClient& FClient;  // the owner; outlives this thread
    std::mutex FRequestQueueLock;
    std::condition_variable FRequestQueued;
    std::deque<TQueued> FRequestQueue;  // guarded by FRequestQueueLock
    // Whether the thread waits for FRequestQueued: only then does a new
    // message wake it; a thread at work finds the message in its next batch.
    bool FWaiting = false;     // guarded by FRequestQueueLock
    bool FTerminated = false;  // guarded by FRequestQueueLock
    std::thread FThread;  // last: starts once everything above exists
};

}  // namespace sorvik
