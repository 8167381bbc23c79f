// The signals the service answers, taken synchronously: SIGTERM and SIGINT
// stop it, SIGHUP reopens its log files. They are blocked in every thread
// (the mask is inherited by the threads made after it is set) and the main
// thread waits for them, so no handler runs in a signal context.
#pragma once

#include <chrono>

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

}  // namespace sorvik::daemon
