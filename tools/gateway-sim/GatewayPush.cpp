/*
 * Delivers one account's queue over HTTP from a thread that the constructor starts. The loop takes
 * an item from the shared TGatewayState, posts it as an RPC request and confirms it on SUCCESS;
 * otherwise it waits and posts the same item again. FStop ends the loop, and the destructor joins
 * the thread.
 */
#include "GatewayPush.h"

#include "GatewaySim.h"
#include "service/SoapCodec.h"
#include "service/VelmoraWSPort.h"

namespace sorvik::sim {

std::string PushRequestOf(const std::string& aAccount, const TQueuedItem& aItem)
{
    std::unique_ptr<MessageContainer> container = ContainerOf(aAccount, aItem);
    const TSoapArg args[] = {static_cast<const TRemotable*>(container.get())};
    return WriteRpcRequest(PushPPGwInfo(), "send", args);
}

TGatewayPusher::TGatewayPusher(TGatewayState& aState, std::string aAccount, std::string aUrl,
                               std::chrono::milliseconds aRetryDelay)
    : FState(aState),
      FAccount(std::move(aAccount)),
      FUrl(std::move(aUrl)),
      FRetryDelay(aRetryDelay),
      FTransport("HTTP_PUSH_" + FAccount)
{
    // The transport is set up before the thread starts, since the thread uses it without a lock.
    FTransport.SetURL(FUrl);
    FTransport.SetReadTimeout(30000);
    FTransport.SetConnectTimeout(5000);
    FThread = std::thread([this] { Execute(); });
}

TGatewayPusher::~TGatewayPusher()
{
    {
        std::lock_guard<std::mutex> lock(FLock);
        FStop = true;
    }
    // The notify ends a retry wait and Cancel breaks a post in flight, so the join need not sit
    // out either.
    FWake.notify_all();
    FTransport.Cancel();
    FThread.join();
}

void TGatewayPusher::Execute()
{
    std::optional<TQueuedItem> item;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(FLock);
            if (FStop)
                break;
        }
        // The same item until it is answered SUCCESS: the account's order holds.
        if (!item)
            item = FState.TakeForPush(FAccount, std::chrono::milliseconds(100));
        if (!item)
            continue;
        const bool delivered = Push(*item);
        FState.CountPush(delivered);
        if (delivered) {
            FState.Confirm(FAccount, item->ConfirmKey());
            item.reset();
        } else if (!WaitToRetry()) {
            break;
        }
    }
    // An item is still held here only if stopping cut its delivery short.
    if (item)
        FState.Release(FAccount, item->ConfirmKey());
}

bool TGatewayPusher::Push(const TQueuedItem& aItem)
{
    try {
        const std::string answer = FTransport.Post(PushPPGwInfo().ActionFor("send"), PushRequestOf(FAccount, aItem));
        TSoapValue result = ReadResponse(answer, PushPPGwInfo(), "send");
        std::unique_ptr<Response> response = TakeObject<Response>(result);
        return response && response->type_ == ResponseTypeSuccess;
    } catch (const std::exception&) {
        return false;  // no answer, a fault, or an answer that does not read: deliver again
    }
}

bool TGatewayPusher::WaitToRetry()
{
    std::unique_lock<std::mutex> lock(FLock);
    // wait_for returns the predicate: false after the full delay, which means retry, and true once
    // FStop is set, even if that came before the wait.
    return !FWake.wait_for(lock, FRetryDelay, [this] { return FStop; });
}

}  // namespace sorvik::sim
