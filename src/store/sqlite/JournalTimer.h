// The thread that commits what the store's journals hold every so often,
// so that other processes see it within that time and the journals do not
// fill. Its one owner (the store) starts it with the round to run and
// stops and joins it (Stop, at the latest on destruction).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace sorvik {

class TJournalTimer {
public:
    TJournalTimer() = default;
    ~TJournalTimer();
    TJournalTimer(const TJournalTimer&) = delete;
    TJournalTimer& operator=(const TJournalTimer&) = delete;

    // Runs aRound every aPeriod from now on, until Stop; when the thread
    // runs already it goes on with the round it was given. The round runs
    // without the timer's lock.
    void Start(std::chrono::milliseconds aPeriod, std::function<void()> aRound);
    // Returns once the thread has ended; a round under way ends first.
    void Stop();

private:
    void Run();

    // FLock guards FStop; FPeriod and FRound are written before the thread
    // starts and read only by it.
    std::mutex FLock;
    std::condition_variable FWake;
    bool FStop = false;
    std::chrono::milliseconds FPeriod{};
    std::function<void()> FRound;
    std::thread FThread;
};

}  // namespace sorvik
