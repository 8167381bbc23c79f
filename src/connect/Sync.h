// Stand-ins for the platform's thread primitives: a manual-reset event with
// timed waits and a 32-bit millisecond tick.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace sorvik {

inline constexpr std::uint32_t INFINITE = 0xFFFFFFFFu;

enum class TWaitResult { wrSignaled, wrTimeout };

class TEvent {
public:
    explicit TEvent(bool aInitialState = false) : FSignaled(aInitialState) {}
    void SetEvent();
    void ResetEvent();
    bool IsSet() const;
    // Waits until set or aTimeoutMs passed; INFINITE waits without limit.
    TWaitResult WaitFor(std::uint32_t aTimeoutMs);

private:
    mutable std::mutex FLock;
    std::condition_variable FChanged;
    bool FSignaled;  // guarded by FLock
};

// Runs the calling thread one priority step below normal (a nice level up),
// so that background polling never competes with the user interface.
void LowerCurrentThreadPriority() noexcept;

// Milliseconds since an arbitrary start, wrapping at 2^32 like the platform's
// tick: compare ticks by unsigned difference only.
std::uint32_t GetTickCount32();

}  // namespace sorvik
