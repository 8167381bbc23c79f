/*
 * Pulls messages over HTTP on background threads and adapts how many of them poll at once. Each
 * thread sleeps on its wake-up event, makes a polling pass that receives, hands on and confirms
 * messages, and then sleeps again. A received message can wake a further receiver, so polling
 * spreads while messages keep coming. Receiver states and the pending wake-up are shared under
 * FReceiverLock, while FBreakLock separately decides whether a stop may cancel the transport. To
 * end a receiver, Stop comes before WaitFor, and its statistics are final only after that.
 */
#include "client/VelmoraWSReceiver.h"

#include <cstdio>

#include "service/VelmoraWSPort.h"

namespace sorvik {

namespace {
// A receiver that never ran or received has zero divisors; its ratios print as 0.00 instead of
// infinity or NaN.
double SafeRatio(double a, double b)
{
    return b == 0 ? 0.0 : a / b;
}
// aFormat must take exactly one int; a result longer than 63 characters is cut off.
std::string FormatIndexed(const char* aFormat, int aIndex)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, aFormat, aIndex);
    return buffer;
}
}  // namespace

// ---- the receiver thread ----

TVelmoraWSClientThread::TVelmoraWSClientThread(TVelmoraWSClient& aClient, int aIndex, std::int32_t aTimeslot,
                                               std::int32_t aStartLimit)
    : FClient(aClient),
      FIndex(aIndex),
      FTimeslot(aTimeslot),
      FStartLimit(aStartLimit),
      FTransport(std::make_unique<THttpTransport>("HTTP_RECEIVE_" + std::to_string(aIndex)))
{
    aClient.SetupTransport(*FTransport);
    FTransport->OnConnected = [this](THttpTransport& aTransport) { Connected(aTransport); };
    // Started last, because Execute uses the transport and the callback set up above.
    FThread = std::thread([this] { Execute(); });
}

TVelmoraWSClientThread::~TVelmoraWSClientThread()
{
    Stop();
    WaitFor();
}

void TVelmoraWSClientThread::Stop()
{
    // The flag is stored before the event is set: if Execute's ResetEvent swallows the signal, its
    // Terminated check right after still sees the stop.
    FTerminated.store(true);
    FWakeup.SetEvent();
    std::lock_guard<std::mutex> lock(FBreakLock);
    if (FBreakable)
        FTransport->Cancel();
}

// Checking the flag and raising FBreakable under one lock leaves no gap: either this sees the stop
// and no call starts, or Stop sees FBreakable and cancels.
bool TVelmoraWSClientThread::BeginReceive()
{
    std::lock_guard<std::mutex> lock(FBreakLock);
    if (Terminated())
        return false;
    FBreakable = true;
    return true;
}

void TVelmoraWSClientThread::EndReceive()
{
    std::lock_guard<std::mutex> lock(FBreakLock);
    FBreakable = false;
    // A Stop that came as the answer arrived must not break the
    // confirmation that follows.
    FTransport->ResetCancel();
}

void TVelmoraWSClientThread::WaitFor()
{
    if (FThread.joinable())
        FThread.join();
}

void TVelmoraWSClientThread::Connected(THttpTransport& aTransport)
{
    // The receiver's own calls, whatever the client is doing: receives, and
    // the confirmations, which are bounded like any other request.
    FClient.ApplyCallTimeout(aTransport, !FConfirming);
}

void TVelmoraWSClientThread::Execute()
{
    LowerCurrentThreadPriority();
    std::uint32_t t = GetTickCount32();
    ThreadTicks = t;
    do {
        std::uint32_t timeout;
        {
            std::lock_guard<std::mutex> lock(FClient.FReceiverLock);
            const std::uint32_t receiverTimeout = FClient.ReceiverTimeout();
            // This receiver's own state is not yet one of those counted. With a ReceiverTimeout of
            // 5000 and three idle receivers, the first waits 5000 ms and the other two, finding a
            // timed wait, sleep until woken.
            timeout = receiverTimeout != 0 &&
                              FClient.CountReceivers({wsTimedWait, wsLeadPolling, wsExtraPolling}) == 0
                          ? receiverTimeout
                          : INFINITE;
            FState = timeout == INFINITE ? wsWaiting : wsTimedWait;
            // A wake-up that found no sleeper is taken here; with the event already set, the wait
            // below returns at once.
            if (FClient.FPendingWake) {
                FClient.FPendingWake = false;
                FWakeup.SetEvent();
            }
        }
        // Adds the time since the last wait ended; t is taken anew after the wait, so sleeping
        // does not count as running.
        RunningTicks += GetTickCount32() - t;
        FWakeup.WaitFor(timeout);
        t = GetTickCount32();
        {
            std::lock_guard<std::mutex> lock(FClient.FReceiverLock);
            FState = FClient.CountReceivers({wsLeadPolling}) == 0 ? wsLeadPolling : wsExtraPolling;
        }
        // Reset only after the state has left waiting: WakeReceiver no longer picks this receiver,
        // and signals set until now are served by the pass about to start.
        FWakeup.ResetEvent();
        if (!Terminated()) {
            ++FiredCount;
            FClient.DoHTTPActivePolling(*this);
        }
        {
            std::lock_guard<std::mutex> lock(FClient.FReceiverLock);
            FState = wsIdle;
        }
    } while (!Terminated());
    const std::uint32_t now = GetTickCount32();
    // Until here ThreadTicks held the start tick; now it becomes the thread's lifetime, so ratios
    // read earlier mean nothing.
    ThreadTicks = now - ThreadTicks;
    RunningTicks += now - t;
}

// Keeps a sliding window of start times, with aStartLimit positive. With a timeslot of 1000 and a
// limit of 3, starts at 0, 400 and 900 give sizes 1, 2 and 3, so the third returns true; at 1001
// the entry 0 is dropped. The unsigned subtraction stays right when the tick count wraps.
bool TVelmoraWSClientThread::StartLimitReached(std::deque<std::uint32_t>& aStartTimes, std::uint32_t aNow,
                                               std::int32_t aTimeslot, std::int32_t aStartLimit)
{
    while (!aStartTimes.empty() && aNow - aStartTimes.front() > static_cast<std::uint32_t>(aTimeslot))
        aStartTimes.pop_front();
    aStartTimes.push_back(aNow);
    return aStartTimes.size() >= static_cast<std::size_t>(aStartLimit);
}

std::string TVelmoraWSClientThread::StatisticsCounters() const
{
    char buffer[512];
    std::snprintf(buffer, sizeof buffer,
                  "%s: FiredCount: %d, RequestCount: %d, ConfirmCount: %d, ErrorCount: %d, ThreadTicks: %d, "
                  "RunningTicks: %d, RequestTicks: %d, ConfirmTicks: %d, ProcessTicks: %d\r\n",
                  FTransport->Name().c_str(), static_cast<std::int32_t>(FiredCount),
                  static_cast<std::int32_t>(RequestCount), static_cast<std::int32_t>(ConfirmCount),
                  static_cast<std::int32_t>(ErrorCount), static_cast<std::int32_t>(ThreadTicks),
                  static_cast<std::int32_t>(RunningTicks), static_cast<std::int32_t>(RequestTicks),
                  static_cast<std::int32_t>(ConfirmTicks), static_cast<std::int32_t>(ProcessTicks));
    return buffer;
}

std::string TVelmoraWSClientThread::StatisticsRatios() const
{
    // The sums are formed in 32 bits, as the counters are.
    const std::uint32_t done = RequestTicks + ProcessTicks + ConfirmTicks;
    // Leaves out processing time. With 50 requests and 2000 request, 500 process and 500 confirm
    // ticks, the speeds are 16.67 done and 20.00 theoretic per second.
    const std::uint32_t theoretic = RequestTicks + ConfirmTicks;
    char buffer[512];
    std::snprintf(buffer, sizeof buffer,
                  "%s: Running %.2f%%, Request/Process/Confirm: %.2f/%.2f/%.2f%%, %.2f request/sec, "
                  "%.2f confirm/sec, Polling speed done/theoretic: %.2f/%.2f\r\n",
                  FTransport->Name().c_str(), 100 * SafeRatio(RunningTicks, ThreadTicks),
                  100 * SafeRatio(RequestTicks, RunningTicks), 100 * SafeRatio(ProcessTicks, RunningTicks),
                  100 * SafeRatio(ConfirmTicks, RunningTicks), 1000 * SafeRatio(RequestCount, RequestTicks),
                  1000 * SafeRatio(ConfirmCount, ConfirmTicks), 1000 * SafeRatio(RequestCount, done),
                  1000 * SafeRatio(RequestCount, theoretic));
    return buffer;
}

// ---- the client's side of polling ----

int TVelmoraWSClient::CountReceivers(std::initializer_list<TWSState> aStates) const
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

// Signals at most one receiver, preferring the one in a timed wait. Its state changes only when
// its own thread runs, so a second call before that signals the same receiver again.
bool TVelmoraWSClient::WakeReceiver(bool aForce)
{
    CheckActive();
    std::lock_guard<std::mutex> lock(FReceiverLock);
    if (!aForce && CountReceivers({wsLeadPolling, wsExtraPolling}) > 0)
        return false;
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

void TVelmoraWSClient::DoHTTPActivePolling(TVelmoraWSClientThread& aThread)
{
    for (;;) {
        std::unique_ptr<Message> msg;
        try {
            const std::uint32_t t0 = GetTickCount32();
            if (!aThread.BeginReceive())
                return;
            try {
                ApplyCallTimeout(aThread.Transport(), true);
                msg = ReceiveMessage(aThread.Transport());
            } catch (...) {
                // EndReceive must run on failure too, or a later Stop would still take the
                // transport for breakable.
                aThread.EndReceive();
                throw;
            }
            aThread.EndReceive();
            // No message ends the pass uncounted; one that arrives after a stop is dropped here,
            // neither handed on nor confirmed.
            if (!msg || aThread.Terminated())
                return;
            aThread.RequestTicks += GetTickCount32() - t0;
            ++aThread.RequestCount;
            if (aThread.FStartLimit <= 0) {
                WakeReceiver(true);
            } else {
                auto& starts = aThread.FStartTimes;
                // Start times are cleared only if a receiver was really woken; otherwise they
                // stay, and the next message within the timeslot tries again.
                if (TVelmoraWSClientThread::StartLimitReached(starts, GetTickCount32(), aThread.FTimeslot,
                                                              aThread.FStartLimit) &&
                    WakeReceiver(true))
                    starts.clear();
            }
        } catch (...) {
            // The receive call failed (not by its read timeout): the next
            // wake-up retries. The transport has traced the error already.
            ++aThread.ErrorCount;
            return;
        }

        // Read before the hand-on, which gets msg itself, so the confirmation does not depend on
        // what is left of it.
        const auto ids = ConfirmIds(msg.get());
        try {
            bool confirm = false;
            const std::uint32_t t1 = GetTickCount32();
            try {
                DispatchReceived(&aThread, msg, confirm);
            } catch (...) {
                aThread.ProcessTicks += GetTickCount32() - t1;
                throw;
            }
            aThread.ProcessTicks += GetTickCount32() - t1;
            if (confirm) {
                // Counted before the attempt, whereas ConfirmTicks grows only after success.
                ++aThread.ConfirmCount;
                const std::uint32_t t2 = GetTickCount32();
                ApplyCallTimeout(aThread.Transport(), false);
                // Makes Connected choose the request time limit if the transport connects during
                // the confirmation; lowered on both ways out.
                aThread.FConfirming = true;
                try {
                    ConfirmMessage(aThread.Transport(), ids.first, ids.second);
                } catch (...) {
                    aThread.FConfirming = false;
                    throw;
                }
                aThread.FConfirming = false;
                aThread.ConfirmTicks += GetTickCount32() - t2;
            }
        } catch (const std::exception& E) {
            // Logging may throw as well, and an exception leaving the thread function would end
            // the process.
            try {
                Log(chError, FormatIndexed(SDoHTTPActivePolling, aThread.Index()) + E.what());
            } catch (...) {
            }
            return;
        } catch (...) {
            return;
        }
        msg.reset();
        if (aThread.Terminated())
            return;
        bool lead;
        {
            std::lock_guard<std::mutex> lock(FReceiverLock);
            lead = aThread.FState == wsLeadPolling;
        }
        // With a limit of 0 an extra receiver stops after one message and only the lead goes on;
        // with any other limit each receiver continues until nothing comes, an error occurs or it
        // is stopped.
        if (aThread.FStartLimit == 0 && !lead)
            return;
    }
}

}  // namespace sorvik
