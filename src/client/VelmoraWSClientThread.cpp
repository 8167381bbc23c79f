#include "client/VelmoraWSClientThread.h"

#include <cstdio>

#include "client/VelmoraWSReceiverPool.h"
#include "connect/TextHelpers.h"

namespace sorvik {

namespace {
double SafeRatio(double a, double b)
{
    return b == 0 ? 0.0 : a / b;
}
}  // namespace

// ---- the receiver thread ----

TVelmoraWSClientThread::TVelmoraWSClientThread(TVelmoraWSReceiverPool& aPool, TVelmoraWSClient& aClient, int aIndex,
                                               std::int32_t aTimeslot, std::int32_t aStartLimit)
    : FPool(aPool),
      FIndex(aIndex),
      FTimeslot(aTimeslot),
      FStartLimit(aStartLimit),
      FTransport(std::make_unique<THttpTransport>("HTTP_RECEIVE_" + std::to_string(aIndex)))
{
    aClient.SetupTransport(*FTransport);
    // No connected-callback: the pool gives the transport the timeout of
    // each call (receive or confirmation) before making it, which also
    // covers a connection made anew.
    FThread = std::thread([this] { Execute(); });
}

TVelmoraWSClientThread::~TVelmoraWSClientThread()
{
    Stop();
    WaitFor();
}

void TVelmoraWSClientThread::Stop()
{
    FTerminated.store(true);
    FWakeup.SetEvent();
    std::lock_guard<std::mutex> lock(FBreakLock);
    if (FBreakable)
        FTransport->Cancel();
}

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

void TVelmoraWSClientThread::Execute()
{
    LowerCurrentThreadPriority();
    std::uint32_t t = GetTickCount32();
    ThreadTicks = t;
    do {
        const std::uint32_t timeout = FPool.BeginWait(*this);
        RunningTicks += GetTickCount32() - t;
        FWakeup.WaitFor(timeout);
        t = GetTickCount32();
        FPool.BeginPolling(*this);
        // Reset only once polling: a wake-up that comes while the wait is
        // ending merges with the pass about to be made.
        FWakeup.ResetEvent();
        if (!Terminated()) {
            ++FiredCount;
            FPool.DoHTTPActivePolling(*this);
        }
        FPool.EndPolling(*this);
    } while (!Terminated());
    const std::uint32_t now = GetTickCount32();
    ThreadTicks = now - ThreadTicks;
    RunningTicks += now - t;
}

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
    return FormatText(
        "%s: FiredCount: %d, RequestCount: %d, ConfirmCount: %d, ErrorCount: %d, ThreadTicks: %d, "
        "RunningTicks: %d, RequestTicks: %d, ConfirmTicks: %d, ProcessTicks: %d\r\n",
        {FTransport->Name(), static_cast<std::int32_t>(FiredCount), static_cast<std::int32_t>(RequestCount),
         static_cast<std::int32_t>(ConfirmCount), static_cast<std::int32_t>(ErrorCount),
         static_cast<std::int32_t>(ThreadTicks), static_cast<std::int32_t>(RunningTicks),
         static_cast<std::int32_t>(RequestTicks), static_cast<std::int32_t>(ConfirmTicks),
         static_cast<std::int32_t>(ProcessTicks)});
}

std::string TVelmoraWSClientThread::StatisticsRatios() const
{
    // The sums are formed in 32 bits, as the counters are.
    const std::uint32_t done = RequestTicks + ProcessTicks + ConfirmTicks;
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

}  // namespace sorvik
