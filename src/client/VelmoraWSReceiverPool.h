// The pull receivers of an open client: the pool that owns them, every
// decision about their states, and the polling pass each of them runs.
//
// A receiver cycles through these states; each change is made by the
// receiver's own thread under the pool's ReceiverLock:
//
//   wsIdle        --begins its wait-->  wsTimedWait  when ReceiverTimeout is set and no
//                                                    other receiver waits with a time
//                                                    limit or polls
//                                   \-> wsWaiting    otherwise: sleeps until woken
//   wsTimedWait   --woken, or its time limit-->  wsLeadPolling   when no other receiver
//   wsWaiting     --woken------------------->                    leads
//                                           \->  wsExtraPolling  otherwise
//   wsLeadPolling / wsExtraPolling  --its polling pass ends-->  wsIdle
//
// So while the pool is idle one receiver polls every ReceiverTimeout ms and
// the rest sleep; every message received may wake another (paced by the
// receiver's start limit). Once messages came, the time-limited wait starts
// short and doubles up to ReceiverTimeout: a burst that comes just after
// the gateway ran dry waits about as long as the pool has been idle, not a
// whole ReceiverTimeout, and with no traffic the pool polls as before.
// A wake-up goes to the first receiver in a timed wait, else to the first
// one waiting; when every receiver that is not polling is between two
// waits, it is kept, and the next receiver to begin a wait takes it instead
// of sleeping.
//
// Stop ends a receiver after its current pass: a receive call in progress is
// broken at once, and a message whose call returns after the stop is dropped
// before it is stored or confirmed, so the gateway hands it out again; one
// handed on before the stop is still confirmed (breaking its confirmation
// would have the gateway hand it out again, to be processed a second time).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <vector>

#include "client/VelmoraWSClient.h"

namespace sorvik {

class TVelmoraWSClientThread;

class TVelmoraWSReceiverPool {
public:
    // aClient owns the pool and outlives it.
    explicit TVelmoraWSReceiverPool(TVelmoraWSClient& aClient);
    // Stops what still runs, without statistics.
    ~TVelmoraWSReceiverPool();
    TVelmoraWSReceiverPool(const TVelmoraWSReceiverPool&) = delete;
    TVelmoraWSReceiverPool& operator=(const TVelmoraWSReceiverPool&) = delete;

    // Creates and starts receivers 1 to aCount with the client's
    // per-receiver timeslot and start limit. On the thread that opens.
    void Start(int aCount);
    // Breaks every receiver's receive call at once, then waits for each in
    // list order, hands it to aEnded (its statistics are final) and
    // releases it with its transport. On the thread that closes.
    void Stop(const std::function<void(const TVelmoraWSClientThread&)>& aEnded);
    // The number of receivers, on the thread that opens and closes.
    std::size_t Count() const { return FReceivers.size(); }

    // Wakes at most one sleeping receiver; with aForce false, none while
    // one is polling. True when a receiver was woken or will take the
    // wake-up as it begins its wait. Any thread.
    bool Wake(bool aForce);

private:
    friend class TVelmoraWSClientThread;

    // The steps of a receiver's cycle, each under FReceiverLock.
    // BeginWait gives the time limit of the wait (INFINITE for none).
    std::uint32_t BeginWait(TVelmoraWSClientThread& aReceiver);
    void BeginPolling(TVelmoraWSClientThread& aReceiver);
    void EndPolling(TVelmoraWSClientThread& aReceiver);
    bool IsLead(const TVelmoraWSClientThread& aReceiver);
    // A message was received: the next time-limited waits start short.
    void NoteReceived();
    // One polling pass, on the receiver's thread: fetch, wake another as
    // the pacing says, hand on, confirm; again while the pass goes on.
    void DoHTTPActivePolling(TVelmoraWSClientThread& aReceiver);
    // With FReceiverLock held.
    int CountReceivers(std::initializer_list<TWSState> aStates) const;
    bool WakeLocked(bool aForce);

    TVelmoraWSClient& FClient;
    std::mutex FReceiverLock;  // the states; never held across I/O, a wait or a handler
    // Changed by Start and Stop under FReceiverLock; read by the receivers
    // under FReceiverLock and by the thread that opens and closes.
    std::vector<std::unique_ptr<TVelmoraWSClientThread>> FReceivers;
    bool FPendingWake = false;  // guarded by FReceiverLock
    // The limit of the next time-limited wait while it is below
    // ReceiverTimeout since messages came; 0 otherwise. Guarded by FReceiverLock.
    std::uint32_t FIdleWait = 0;
};

}  // namespace sorvik
