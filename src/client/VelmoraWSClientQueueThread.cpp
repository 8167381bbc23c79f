#include "client/VelmoraWSClientQueueThread.h"

#include <chrono>

#include "connect/Sync.h"
#include "service/VelmoraWSPort.h"

namespace sorvik {

namespace {
constexpr int kYieldTurns = 32;
}  // namespace

TVelmoraWSClientQueueThread::TVelmoraWSClientQueueThread(std::function<void(TQueuedItem&)> aProcess,
                                                         std::function<bool()> aIdle, std::uint32_t aIdlePeriodMs)
    : FProcess(std::move(aProcess)),
      FIdle(std::move(aIdle)),
      FIdlePeriodMs(aIdlePeriodMs),
      FThread([this] { Execute(); })
{
}

TVelmoraWSClientQueueThread::~TVelmoraWSClientQueueThread()
{
    {
        std::lock_guard<std::mutex> lock(FLock);
        FTerminated = true;
        FHanding = false;
    }
    FWake.notify_one();
    if (FThread.joinable())
        FThread.join();
}

void TVelmoraWSClientQueueThread::Enqueue(TQueuedItem aItem)
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(FLock);
        FQueue.push_back(std::move(aItem));
        wake = FWaiting;
    }
    if (wake)
        FWake.notify_one();
}

std::size_t TVelmoraWSClientQueueThread::QueuedCount()
{
    std::lock_guard<std::mutex> lock(FLock);
    return FQueue.size();
}

void TVelmoraWSClientQueueThread::Resume()
{
    {
        std::lock_guard<std::mutex> lock(FLock);
        FHanding = true;
        FIdleDue = true;
    }
    FWake.notify_one();
}

bool TVelmoraWSClientQueueThread::Pause(std::uint32_t aWaitMs)
{
    std::unique_lock<std::mutex> lock(FLock);
    FHanding = false;
    if (aWaitMs == INFINITE) {
        FIdled.wait(lock, [this] { return !FBusy; });
        return true;
    }
    return FIdled.wait_for(lock, std::chrono::milliseconds(aWaitMs), [this] { return !FBusy; });
}

bool TVelmoraWSClientQueueThread::Drain(std::uint32_t aWaitMs)
{
    std::unique_lock<std::mutex> lock(FLock);
    const auto drained = [this] { return !FBusy && (FQueue.empty() || !FHanding); };
    if (aWaitMs == INFINITE) {
        FIdled.wait(lock, drained);
        return true;
    }
    return FIdled.wait_for(lock, std::chrono::milliseconds(aWaitMs), drained);
}

std::deque<TQueuedItem> TVelmoraWSClientQueueThread::TakeQueued()
{
    std::lock_guard<std::mutex> lock(FLock);
    std::deque<TQueuedItem> taken;
    taken.swap(FQueue);
    return taken;
}

void TVelmoraWSClientQueueThread::Execute()
{
    LowerCurrentThreadPriority();
    using clock = std::chrono::steady_clock;
    const auto idlePeriod = std::chrono::milliseconds(FIdlePeriodMs);
    auto lastIdle = clock::now();
    std::deque<TQueuedItem> batch;
    std::unique_lock<std::mutex> lock(FLock);
    for (;;) {
        // While items keep coming, a few turns of giving the processor away
        // find the next ones without a sleep and a wake-up each.
        for (int turn = 0; turn < kYieldTurns && FQueue.empty() && FHanding && !FTerminated; ++turn) {
            lock.unlock();
            std::this_thread::yield();
            lock.lock();
        }
        while (!FTerminated && !(FHanding && !FQueue.empty())) {
            if (FHanding && FIdle && (FIdleDue || clock::now() - lastIdle >= idlePeriod)) {
                FBusy = true;
                lock.unlock();
                const bool more = FIdle();
                lock.lock();
                FBusy = false;
                FIdleDue = more;
                lastIdle = clock::now();
                FIdled.notify_all();
                continue;
            }
            FWaiting = true;
            if (FHanding && FIdle)
                FWake.wait_until(lock, lastIdle + idlePeriod);
            else
                FWake.wait(lock);
            FWaiting = false;
        }
        if (FTerminated)
            break;
        batch.swap(FQueue);
        FBusy = true;
        lock.unlock();
        while (!batch.empty() && FHanding.load()) {
            FProcess(batch.front());
            batch.pop_front();  // released as it is done
            FHanded.fetch_add(1, std::memory_order_relaxed);
        }
        lock.lock();
        // Paused inside the batch: the rest goes back to the front, in order.
        while (!batch.empty()) {
            FQueue.push_front(std::move(batch.back()));
            batch.pop_back();
        }
        FBusy = false;
        FIdled.notify_all();
    }
}

}  // namespace sorvik
