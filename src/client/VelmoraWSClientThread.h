// A pull receiver thread of the client; its pool (VelmoraWSReceiverPool.h)
// decides its states and runs its polling passes.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "client/HttpTransport.h"
#include "client/VelmoraWSClient.h"
#include "connect/Sync.h"

namespace sorvik {

class TVelmoraWSReceiverPool;

// One pull receiver: polls the gateway through its own transport.
class TVelmoraWSClientThread {
public:
    // The pool sets Timeslot and StartLimit through the constructor, so
    // both hold before the thread begins to run.
    // aPool outlives the receiver; aClient sets up its transport.
    TVelmoraWSClientThread(TVelmoraWSReceiverPool& aPool, TVelmoraWSClient& aClient, int aIndex, std::int32_t aTimeslot,
                           std::int32_t aStartLimit);
    // Stops and joins the thread if it still runs.
    ~TVelmoraWSClientThread();

    TVelmoraWSClientThread(const TVelmoraWSClientThread&) = delete;
    TVelmoraWSClientThread& operator=(const TVelmoraWSClientThread&) = delete;

    // Marks the thread terminated, wakes it and breaks a receive call in
    // progress. A message whose receive call returns after that is dropped,
    // neither stored nor confirmed, so the gateway hands it out again. One
    // handed on before is still confirmed: breaking its confirmation would
    // have the gateway hand it out again, to be processed a second time.
    void Stop();
    // Waits until the thread has ended.
    void WaitFor();
    bool Terminated() const { return FTerminated.load(); }

    int Index() const { return FIndex; }
    THttpTransport& Transport() { return *FTransport; }
    const THttpTransport& Transport() const { return *FTransport; }
    std::int32_t Timeslot() const { return FTimeslot; }
    std::int32_t StartLimit() const { return FStartLimit; }

    // Statistics: written by the receiver's own thread; others read them
    // only after the thread has ended.
    std::uint32_t FiredCount = 0;
    std::uint32_t RequestCount = 0;
    std::uint32_t ConfirmCount = 0;
    std::uint32_t ErrorCount = 0;
    std::uint32_t ThreadTicks = 0;
    std::uint32_t RunningTicks = 0;
    std::uint32_t RequestTicks = 0;
    std::uint32_t ConfirmTicks = 0;
    std::uint32_t ProcessTicks = 0;

    // Pacing by start limit: records a message received at aNow in the
    // window and tells whether the limit is reached, so another receiver
    // should be woken (the caller empties aStartTimes when one was).
    // Ticks compare as unsigned 32-bit numbers, so a negative window never
    // expires an entry.
    static bool StartLimitReached(std::deque<std::uint32_t>& aStartTimes, std::uint32_t aNow, std::int32_t aTimeslot,
                                  std::int32_t aStartLimit);

    // The two statistics lines, each ended by CR LF.
    std::string StatisticsCounters() const;
    std::string StatisticsRatios() const;

private:
    friend class TVelmoraWSReceiverPool;
    void Execute();
    // Bracket a receive call, the only exchange Stop may break: false when
    // the receiver is terminated already (no call is to be made).
    bool BeginReceive();
    void EndReceive();

    TVelmoraWSReceiverPool& FPool;  // the owner
    const int FIndex;
    const std::int32_t FTimeslot;
    const std::int32_t FStartLimit;
    TEvent FWakeup;
    std::unique_ptr<THttpTransport> FTransport;  // used only by this receiver's thread (Cancel aside)
    std::deque<std::uint32_t> FStartTimes;       // this receiver's thread only
    TWSState FState = wsIdle;                    // written by this thread under the pool's ReceiverLock
    std::mutex FBreakLock;                       // innermost; never held across I/O
    bool FBreakable = false;                     // guarded by FBreakLock: a receive call is in progress
    std::atomic<bool> FTerminated{false};
    std::thread FThread;  // last: starts once everything above exists
};

}  // namespace sorvik
