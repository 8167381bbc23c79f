// Push delivery of the simulated gateway: for an account switched to push,
// one thread delivers its queued items in order by calling PushPPGw.send
// on the account's push URL, removes each item once the answer is SUCCESS,
// and delivers it again after a delay on anything else.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "GatewayState.h"
#include "client/HttpTransport.h"

namespace sorvik::sim {

// The document of one push: PushPPGw.send with the item's container, in RPC
// style with SOAP encoding as a gateway writes it.
std::string PushRequestOf(const std::string& aAccount, const TQueuedItem& aItem);

class TGatewayPusher {
public:
    // Starts delivering at once.
    TGatewayPusher(TGatewayState& aState, std::string aAccount, std::string aUrl,
                   std::chrono::milliseconds aRetryDelay);
    // Stops: breaks a push in flight and joins the thread; an item not
    // answered SUCCESS goes back to the queue.
    ~TGatewayPusher();
    TGatewayPusher(const TGatewayPusher&) = delete;
    TGatewayPusher& operator=(const TGatewayPusher&) = delete;

    const std::string& Url() const { return FUrl; }

private:
    void Execute();
    // One push of the item; true when the answer was SUCCESS.
    bool Push(const TQueuedItem& aItem);
    // Waits for the retry delay; false once stopped.
    bool WaitToRetry();

    TGatewayState& FState;  // outlives the pusher
    const std::string FAccount;
    const std::string FUrl;
    const std::chrono::milliseconds FRetryDelay;
    THttpTransport FTransport;  // used by the thread; Cancel from Stop
    std::mutex FLock;
    std::condition_variable FWake;
    bool FStop = false;   // guarded by FLock
    std::thread FThread;  // last: started once everything above exists
};

}  // namespace sorvik::sim
