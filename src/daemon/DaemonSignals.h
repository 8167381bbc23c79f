// The signals the service answers, taken synchronously: SIGTERM and SIGINT
// stop it, SIGHUP reopens its log files. They are blocked in every thread
// (the mask is inherited by the threads made after it is set) and the main
// thread waits for them, so no handler runs in a signal context.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

namespace sorvik::daemon {

enum class TSignal { None, Stop, Reopen };

class TSignalWait {
public:
    // Blocks the signals in the calling thread; construct before any thread.
    TSignalWait();
    // Unblocks them again (a program that runs on gets its defaults back).
    ~TSignalWait();
    TSignalWait(const TSignalWait&) = delete;
    TSignalWait& operator=(const TSignalWait&) = delete;

    // The next signal, or None when none came within aTimeout.
    TSignal Wait(std::chrono::milliseconds aTimeout);
};

// SIGTERM and SIGINT while the service starts: the start may wait on
// what it reads (a file, the store, a journal's owner) where no stop flag
// is looked at, so a thread of its own takes those signals meanwhile and
// ends the process at once (aOnStop first, on that thread), as safe as a
// kill at that point. Construct after TSignalWait; Done, or the
// destructor, ends the watch, and a signal that came just then is raised
// again for TSignalWait::Wait.
class TStartGuard {
public:
    explicit TStartGuard(std::function<void(int aSignal)> aOnStop);
    ~TStartGuard();
    TStartGuard(const TStartGuard&) = delete;
    TStartGuard& operator=(const TStartGuard&) = delete;

    void Done();

private:
    void Watch();

    std::function<void(int)> FOnStop;
    std::mutex FLock;
    std::atomic<bool> FDone{false};
    std::thread FThread;  // last: started when the rest is set
};

}  // namespace sorvik::daemon
