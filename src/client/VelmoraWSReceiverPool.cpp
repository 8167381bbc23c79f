#include "client/VelmoraWSReceiverPool.h"

#include "client/VelmoraWSClientThread.h"
#include "client/VelmoraWSInbox.h"
#include "connect/TextHelpers.h"
#include "service/SoapErrors.h"
#include "service/VelmoraWSPort.h"

namespace sorvik {

namespace {
// The first time-limited wait after messages came; each next one doubles.
constexpr std::uint32_t kFirstIdleWait = 50;
}  // namespace

TVelmoraWSReceiverPool::TVelmoraWSReceiverPool(TVelmoraWSClient& aClient) : FClient(aClient) {}

TVelmoraWSReceiverPool::~TVelmoraWSReceiverPool()
{
    Stop([](const TVelmoraWSClientThread&) {});
}

// ---- the owner's side ----

void TVelmoraWSReceiverPool::Start(int aCount)
{
    {
        std::lock_guard<std::mutex> lock(FReceiverLock);
        FPendingWake = false;
        FIdleWait = 0;
    }
    FClient.GatewayHealthShown.store(-1);
    for (int j = 1; j <= aCount; ++j) {
        const int timeslot = FClient.ThreadParam(j, PARAM_PULL_SESSION_TIMESLOT, 1000);
        const int startLimit = FClient.ThreadParam(j, PARAM_PULL_SESSION_START_LIMIT, 0);
        auto receiver = std::make_unique<TVelmoraWSClientThread>(*this, FClient, j, timeslot, startLimit);
        // The receivers already running read the list under ReceiverLock.
        std::lock_guard<std::mutex> lock(FReceiverLock);
        FReceivers.push_back(std::move(receiver));
    }
}

void TVelmoraWSReceiverPool::Stop(const std::function<void(const TVelmoraWSClientThread&)>& aEnded)
{
    // Break every receive call at once, then collect the threads one by one
    // in list order, so that the close takes one exchange's teardown and not
    // one per receiver.
    for (auto& receiver : FReceivers)
        receiver->Stop();
    while (!FReceivers.empty()) {
        TVelmoraWSClientThread& receiver = *FReceivers.front();
        // Waits without FReceiverLock: the ending receiver still needs it in EndPolling and would
        // otherwise never finish.
        receiver.WaitFor();
        aEnded(receiver);
        // Declared outside the locked block, so the receiver and its transport are destroyed after
        // the lock is released.
        std::unique_ptr<TVelmoraWSClientThread> ended;
        {
            // Receivers not yet ended still read the list under ReceiverLock.
            std::lock_guard<std::mutex> lock(FReceiverLock);
            ended = std::move(FReceivers.front());
            FReceivers.erase(FReceivers.begin());
        }
    }
}

bool TVelmoraWSReceiverPool::Wake(bool aForce)
{
    std::lock_guard<std::mutex> lock(FReceiverLock);
    return WakeLocked(aForce);
}

// ---- the states ----

int TVelmoraWSReceiverPool::CountReceivers(std::initializer_list<TWSState> aStates) const
{
    int count = 0;
    for (const auto& receiver : FReceivers)
        for (TWSState state : aStates)
            if (receiver->FState == state) {
                ++count;
                break;
            }
    return count;
}

bool TVelmoraWSReceiverPool::WakeLocked(bool aForce)
{
    if (!aForce && CountReceivers({wsLeadPolling, wsExtraPolling}) > 0)
        return false;
    // A receiver keeps its waiting state until it reaches BeginPolling, so a second Wake before
    // then can pick the same one, and the two merge into one pass.
    for (TWSState wanted : {wsTimedWait, wsWaiting})
        for (const auto& receiver : FReceivers)
            if (receiver->FState == wanted) {
                receiver->FWakeup.SetEvent();
                return true;
            }
    // Every receiver that is not polling is between two waits (just
    // started, or just done with a pass): the first to wait takes the
    // wake-up, which would otherwise be lost.
    if (CountReceivers({wsIdle}) > 0) {
        FPendingWake = true;
        return true;
    }
    return false;
}

std::uint32_t TVelmoraWSReceiverPool::BeginWait(TVelmoraWSClientThread& aReceiver)
{
    std::lock_guard<std::mutex> lock(FReceiverLock);
    const std::uint32_t receiverTimeout = FClient.ReceiverTimeout();
    std::uint32_t timeout = receiverTimeout != 0 && CountReceivers({wsTimedWait, wsLeadPolling, wsExtraPolling}) == 0
                                ? receiverTimeout
                                : INFINITE;
    if (timeout != INFINITE && FIdleWait != 0) {
        if (FIdleWait < timeout) {
            const std::uint32_t wait = FIdleWait;
            FIdleWait = wait <= timeout / 2 ? wait * 2 : timeout;
            timeout = wait;
        } else {
            FIdleWait = 0;
        }
    }
    aReceiver.FState = timeout == INFINITE ? wsWaiting : wsTimedWait;
    if (FPendingWake) {
        FPendingWake = false;
        aReceiver.FWakeup.SetEvent();
    }
    return timeout;
}

void TVelmoraWSReceiverPool::BeginPolling(TVelmoraWSClientThread& aReceiver)
{
    std::lock_guard<std::mutex> lock(FReceiverLock);
    // Counting and setting under one lock keeps two receivers from both becoming lead. An extra
    // receiver is not promoted when the lead ends its pass.
    aReceiver.FState = CountReceivers({wsLeadPolling}) == 0 ? wsLeadPolling : wsExtraPolling;
}

void TVelmoraWSReceiverPool::EndPolling(TVelmoraWSClientThread& aReceiver)
{
    std::lock_guard<std::mutex> lock(FReceiverLock);
    aReceiver.FState = wsIdle;
}

void TVelmoraWSReceiverPool::NoteReceived()
{
    std::lock_guard<std::mutex> lock(FReceiverLock);
    FIdleWait = kFirstIdleWait;
}

bool TVelmoraWSReceiverPool::IsLead(const TVelmoraWSClientThread& aReceiver)
{
    std::lock_guard<std::mutex> lock(FReceiverLock);
    return aReceiver.FState == wsLeadPolling;
}

// ---- the polling pass ----

void TVelmoraWSReceiverPool::DoHTTPActivePolling(TVelmoraWSClientThread& aReceiver)
{
    THttpTransport& transport = aReceiver.Transport();
    TVelmoraWSInbox& inbox = FClient.Inbox();
    for (;;) {
        std::unique_ptr<Message> msg;
        // Room is taken before the gateway is asked: while too many items
        // wait to be handled, the receiver waits and confirms nothing.
        TVelmoraWSInbox::TRoom room = inbox.WaitForRoom([&aReceiver] { return aReceiver.Terminated(); });
        if (!room)
            return;
        try {
            const std::uint32_t t0 = GetTickCount32();
            if (!aReceiver.BeginReceive())
                return;
            try {
                FClient.ApplyCallTimeout(transport, true);
                msg = FClient.ReceiveMessage(transport);
            } catch (...) {
                aReceiver.EndReceive();
                throw;
            }
            aReceiver.EndReceive();
            if (FClient.GatewayHealthShown.exchange(1) != 1 && FClient.OnGatewayHealth)
                FClient.OnGatewayHealth(&FClient, true, {});
            // Stopped as it arrived: neither stored nor confirmed, it is the
            // gateway's still and comes again.
            if (!msg || aReceiver.Terminated())
                return;
            aReceiver.RequestTicks += GetTickCount32() - t0;
            ++aReceiver.RequestCount;
            NoteReceived();
            if (aReceiver.FStartLimit <= 0) {
                Wake(true);
            } else {
                auto& starts = aReceiver.FStartTimes;
                if (TVelmoraWSClientThread::StartLimitReached(starts, GetTickCount32(), aReceiver.FTimeslot,
                                                              aReceiver.FStartLimit) &&
                    Wake(true))
                    starts.clear();
            }
        } catch (const ETransportError& E) {
            ++aReceiver.ErrorCount;
            if (!aReceiver.Terminated() && FClient.GatewayHealthShown.exchange(0) != 0 && FClient.OnGatewayHealth)
                FClient.OnGatewayHealth(&FClient, false, E.what());
            return;
        } catch (...) {
            // The receive call failed (not by its read timeout): the next
            // wake-up retries. The transport has traced the error already.
            ++aReceiver.ErrorCount;
            return;
        }

        const auto ids = TVelmoraWSClient::ConfirmIds(msg.get());
        try {
            bool confirm = false;
            const std::uint32_t t1 = GetTickCount32();
            try {
                inbox.Dispatch(&aReceiver, msg, confirm, std::move(room));
            } catch (...) {
                aReceiver.ProcessTicks += GetTickCount32() - t1;
                throw;
            }
            aReceiver.ProcessTicks += GetTickCount32() - t1;
            if (confirm) {
                ++aReceiver.ConfirmCount;
                const std::uint32_t t2 = GetTickCount32();
                // A confirmation is bounded like any other request.
                FClient.ApplyCallTimeout(transport, false);
                FClient.ConfirmMessage(transport, ids.first, ids.second);
                aReceiver.ConfirmTicks += GetTickCount32() - t2;
            }
        } catch (const std::exception& E) {
            try {
                FClient.Log(chError, FormatText(SDoHTTPActivePolling, {aReceiver.Index()}) + E.what());
            } catch (...) {
            }
            return;
        } catch (...) {
            return;
        }
        msg.reset();
        if (aReceiver.Terminated())
            return;
        if (aReceiver.FStartLimit == 0 && !IsLead(aReceiver))
            return;
    }
}

}  // namespace sorvik
