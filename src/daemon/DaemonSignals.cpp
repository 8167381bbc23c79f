/*
 * Blocks SIGTERM, SIGINT and SIGHUP, then collects them one at a time with sigtimedwait: in the
 * main wait and, during the start, on a thread that ends the process. Both rely on the mask set by
 * the TSignalWait constructor, which therefore has to run before the guard's thread exists. FLock
 * and FDone settle who gets a signal that arrives as the start ends.
 */
#include "daemon/DaemonSignals.h"

#include <pthread.h>
#include <signal.h>

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

namespace sorvik::daemon {

namespace {
sigset_t Handled()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}
}  // namespace

TSignalWait::TSignalWait()
{
    const sigset_t set = Handled();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A handler's program writes to a pipe that may be closed first.
    ::signal(SIGPIPE, SIG_IGN);
}

TSignalWait::~TSignalWait()
{
    const sigset_t set = Handled();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

TSignal TSignalWait::Wait(std::chrono::milliseconds aTimeout)
{
    const sigset_t set = Handled();
    timespec timeout{};
    // 1500 ms becomes 1 s and 500000000 ns; tv_nsec has to stay below a full second.
    timeout.tv_sec = static_cast<time_t>(aTimeout.count() / 1000);
    timeout.tv_nsec = static_cast<long>((aTimeout.count() % 1000) * 1000000);
    const int signal = ::sigtimedwait(&set, nullptr, &timeout);
    if (signal == SIGHUP)
        return TSignal::Reopen;
    if (signal == SIGTERM || signal == SIGINT)
        return TSignal::Stop;
    // A time-out and an interrupted wait both end here.
    return TSignal::None;
}

TStartGuard::TStartGuard(std::function<void(int aSignal)> aOnStop)
    : FOnStop(std::move(aOnStop)), FThread([this] { Watch(); })
{
}

TStartGuard::~TStartGuard()
{
    Done();
}

void TStartGuard::Done()
{
    {
        // Watch holds this lock while it runs FOnStop, so a callback that called Done would
        // deadlock.
        std::lock_guard<std::mutex> lock(FLock);
        FDone = true;
    }
    if (FThread.joinable())
        FThread.join();
}

void TStartGuard::Watch()
{
    // SIGHUP is left out and stays pending for TSignalWait::Wait.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    const timespec tick{0, 50 * 1000 * 1000};
    while (!FDone) {
        const int signal = ::sigtimedwait(&set, nullptr, &tick);
        if (signal != SIGTERM && signal != SIGINT)
            continue;
        std::lock_guard<std::mutex> lock(FLock);
        if (FDone) {
            // The start ended meanwhile: the main wait takes it.
            ::kill(::getpid(), signal);
            return;
        }
        if (FOnStop)
            FOnStop(signal);
        ::_exit(0);
    }
}

}  // namespace sorvik::daemon
