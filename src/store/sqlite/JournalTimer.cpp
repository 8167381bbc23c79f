/*
 * Runs a callback on a background thread after each wait of up to one period, until Stop flags,
 * wakes and joins it.
 */
#include "store/sqlite/JournalTimer.h"

#include <utility>

namespace sorvik {

TJournalTimer::~TJournalTimer()
{
    Stop();
}

void TJournalTimer::Start(std::chrono::milliseconds aPeriod, std::function<void()> aRound)
{
    {
        std::lock_guard lock(FLock);
        FStop = false;
    }
    if (!FThread.joinable()) {
        FPeriod = aPeriod;
        FRound = std::move(aRound);
        FThread = std::thread([this] { Run(); });
    }
}

void TJournalTimer::Stop()
{
    {
        // Without the lock, the notify could fall between Run's check and its wait and be lost.
        std::lock_guard lock(FLock);
        FStop = true;
    }
    FWake.notify_all();
    if (FThread.joinable()) {
        FThread.join();
    }
}

void TJournalTimer::Run()
{
    std::unique_lock lock(FLock);
    while (!FStop) {
        FWake.wait_for(lock, FPeriod);
        // Stop's wake ends the thread here without another round.
        if (FStop) {
            break;
        }
        lock.unlock();
        FRound();
        lock.lock();
    }
}

}  // namespace sorvik
