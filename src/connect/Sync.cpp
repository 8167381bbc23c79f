/*
 * Implements a manual-reset event on a mutex and condition variable, plus a thread priority helper
 * and a wrapping millisecond tick. The event stays signaled for every waiter until ResetEvent
 * clears it.
 */
#include "connect/Sync.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace sorvik {

void TEvent::SetEvent()
{
    {
        std::lock_guard<std::mutex> lock(FLock);
        FSignaled = true;
    }
    FChanged.notify_all();
}

void TEvent::ResetEvent()
{
    std::lock_guard<std::mutex> lock(FLock);
    FSignaled = false;
}

bool TEvent::IsSet() const
{
    std::lock_guard<std::mutex> lock(FLock);
    return FSignaled;
}

TWaitResult TEvent::WaitFor(std::uint32_t aTimeoutMs)
{
    std::unique_lock<std::mutex> lock(FLock);
    if (aTimeoutMs == INFINITE) {
        // The predicate covers both a spurious wakeup and an event that was set before the wait
        // began.
        FChanged.wait(lock, [this] { return FSignaled; });
        return TWaitResult::wrSignaled;
    }
    const bool set = FChanged.wait_for(lock, std::chrono::milliseconds(aTimeoutMs), [this] { return FSignaled; });
    return set ? TWaitResult::wrSignaled : TWaitResult::wrTimeout;
}

void LowerCurrentThreadPriority() noexcept
{
    // On Linux a thread is a task of its own: its nice level is set by id.
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    // getpriority can rightly return -1, so only errno, cleared beforehand, tells a failure from a
    // nice level.
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, tid);
    if (errno == 0)
        (void)::setpriority(PRIO_PROCESS, tid, current + 1);
}

std::uint32_t GetTickCount32()
{
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    // Keeps the low 32 bits: 4294967301 ms becomes 5.
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms));
}

}  // namespace sorvik
