/*
 * Blocks the stop and reopen signals for the calling thread and the threads it starts later, then
 * takes them one at a time with a timed wait.
 */
#include "daemon/DaemonSignals.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>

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
    timeout.tv_sec = static_cast<time_t>(aTimeout.count() / 1000);
    // The rest below a second, in nanoseconds: 1500 ms gives 1 s and 500000000 ns.
    timeout.tv_nsec = static_cast<long>((aTimeout.count() % 1000) * 1000000);
    const int signal = ::sigtimedwait(&set, nullptr, &timeout);
    if (signal == SIGHUP)
        return TSignal::Reopen;
    if (signal == SIGTERM || signal == SIGINT)
        return TSignal::Stop;
    // A timeout and an interrupted wait both return -1 and end here, so the caller simply waits
    // again.
    return TSignal::None;
}

}  // namespace sorvik::daemon
