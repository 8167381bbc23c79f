/*
 * Plays the telephony platform inside the process: lineInitialize opens a usage with a thread of
 * its own, PostCallback queues a callback for it, and that thread hands the callbacks over one at
 * a time until lineShutdown ends the usage. The functions in tapistandin set results and texts
 * beforehand and read afterwards what was called. All of them reach one shared object whose single
 * lock guards its state. The lock is released while a callback runs and while a thread is joined,
 * so both may call back in here.
 */
#include "tapi/TAPIPlatform.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "tapi/TAPIStandIn.h"

namespace sorvik {

namespace {

// Post's caller fills this by position and all six have the same type, so a changed order would
// compile and silently swap values.
struct TCallbackArgs {
    std::uint32_t Device, Message, Instance, Param1, Param2, Param3;
};

// One open usage with the thread that delivers its callbacks.
struct TUsage {
    TLineAppHandle Handle = 0;
    TLineCallbackProc Callback = nullptr;
    std::deque<TCallbackArgs> Queue;  // guarded by TStandIn::FLock
    bool Stopping = false;            // guarded by TStandIn::FLock
    bool Delivering = false;          // guarded by TStandIn::FLock
    std::condition_variable Changed;  // Queue or Stopping changed; waited on by Thread only
    // Must be joined before the usage is freed: destroying a joinable std::thread ends the
    // program.
    std::thread Thread;               // joined by whoever takes the usage out of TStandIn
};

class TStandIn {
public:
    ~TStandIn() { Reset(); }

    std::int32_t Initialize(TLineAppHandle* aLineApp, TLineCallbackProc aCallback, const char* aAppName,
                            std::uint32_t* aNumDevs)
    {
        // JoinRetired may release the lock for a while, so it runs before any state is read or
        // changed.
        std::unique_lock lock(FLock);
        JoinRetired(lock);
        ++FInitializeCalls;
        FLastAppName = aAppName ? aAppName : "";
        // This failure leaves no usage and writes no output. With FInitializeAfterHandle set, the
        // call goes on and fails only once the handle is given out.
        if (FInitializeResult != 0 && !FInitializeAfterHandle)
            return FInitializeResult;
        if (!aLineApp || !aCallback || !aNumDevs)
            return TAPI_ERR_INVALPOINTER;
        auto usage = std::make_unique<TUsage>();
        // Handle 0 is skipped when the counter wraps, because TTAPILine takes 0 to mean that
        // nothing is open.
        if (++FNextHandle == 0)
            ++FNextHandle;
        usage->Handle = FNextHandle;
        usage->Callback = aCallback;
        // Stays valid when the unique_ptr moves into the map, and later out of it, since the usage
        // itself does not move.
        TUsage* raw = usage.get();
        // The thread first waits for FLock, which is held until we return.
        usage->Thread = std::thread([this, raw] { Deliver(*raw); });
        FUsages.emplace(usage->Handle, std::move(usage));
        *aLineApp = raw->Handle;
        // The usage stays open despite the error, and *aNumDevs is left unwritten; the caller has
        // to shut the handle down.
        if (FInitializeResult != 0)
            return FInitializeResult;
        *aNumDevs = FNumDevs;
        return 0;
    }

    std::int32_t Shutdown(TLineAppHandle aLineApp)
    {
        std::unique_lock lock(FLock);
        JoinRetired(lock);
        ++FShutdownCalls;
        FLastShutdownHandle = aLineApp;
        // The usage stays open here, though the call and its handle are already recorded.
        if (FShutdownResult != 0)
            return FShutdownResult;
        auto it = FUsages.find(aLineApp);
        if (it == FUsages.end())
            return TAPI_ERR_INVALAPPHANDLE;
        // Taken out before Stop releases the lock, so a second shutdown of the same handle finds
        // nothing and cannot join the thread twice.
        std::unique_ptr<TUsage> usage = std::move(it->second);
        FUsages.erase(it);
        Stop(lock, std::move(usage));
        return 0;
    }

    std::string SystemMessageText(std::uint32_t aCode)
    {
        std::lock_guard lock(FLock);
        auto it = FSystemTexts.find(aCode);
        return it == FSystemTexts.end() ? std::string() : it->second;
    }

    void Reset()
    {
        std::unique_lock lock(FLock);
        // Starts from begin() each time, because Stop releases the lock and the map may change
        // meanwhile.
        while (!FUsages.empty()) {
            std::unique_ptr<TUsage> usage = std::move(FUsages.begin()->second);
            FUsages.erase(FUsages.begin());
            Stop(lock, std::move(usage));
        }
        JoinRetired(lock);
        // FNextHandle is not set back, so a handle from before the reset does not soon come to
        // mean a new usage.
        FInitializeResult = 0;
        FInitializeAfterHandle = false;
        FShutdownResult = 0;
        FNumDevs = 0;
        FSystemTexts.clear();
        FInitializeCalls = 0;
        FShutdownCalls = 0;
        FLastAppName.clear();
        FLastShutdownHandle = 0;
    }

    void FailInitialize(std::int32_t aResult, bool aAfterHandle)
    {
        std::lock_guard lock(FLock);
        FInitializeResult = aResult;
        FInitializeAfterHandle = aAfterHandle;
    }
    void FailShutdown(std::int32_t aResult)
    {
        std::lock_guard lock(FLock);
        FShutdownResult = aResult;
    }
    void SetNumDevs(std::uint32_t aNumDevs)
    {
        std::lock_guard lock(FLock);
        FNumDevs = aNumDevs;
    }
    void SetSystemMessageText(std::uint32_t aCode, const std::string& aText)
    {
        std::lock_guard lock(FLock);
        // An empty text removes the entry, and TAPICheck then falls back to its own texts.
        if (aText.empty())
            FSystemTexts.erase(aCode);
        else
            FSystemTexts[aCode] = aText;
    }

    // True means queued, not delivered; WaitIdle waits for the delivery.
    bool Post(TLineAppHandle aLineApp, const TCallbackArgs& aArgs)
    {
        std::lock_guard lock(FLock);
        auto it = FUsages.find(aLineApp);
        if (it == FUsages.end())
            return false;
        it->second->Queue.push_back(aArgs);
        it->second->Changed.notify_one();
        return true;
    }

    // Returns false on timeout, and true at once for a handle that is not open. Called from a
    // usage's own callback it can only time out while that usage is open, since Delivering stays
    // true until the callback returns.
    bool WaitIdle(TLineAppHandle aLineApp, std::uint32_t aTimeoutMs)
    {
        std::unique_lock lock(FLock);
        // The usage may be shut down and freed meanwhile: look it up afresh.
        return FIdle.wait_for(lock, std::chrono::milliseconds(aTimeoutMs), [&] {
            auto it = FUsages.find(aLineApp);
            return it == FUsages.end() || (it->second->Queue.empty() && !it->second->Delivering);
        });
    }

    std::size_t OpenUsages()
    {
        std::lock_guard lock(FLock);
        return FUsages.size();
    }
    unsigned InitializeCalls()
    {
        std::lock_guard lock(FLock);
        return FInitializeCalls;
    }
    unsigned ShutdownCalls()
    {
        std::lock_guard lock(FLock);
        return FShutdownCalls;
    }
    std::string LastAppName()
    {
        std::lock_guard lock(FLock);
        return FLastAppName;
    }
    TLineAppHandle LastShutdownHandle()
    {
        std::lock_guard lock(FLock);
        return FLastShutdownHandle;
    }

private:
    void Deliver(TUsage& aUsage)
    {
        std::unique_lock lock(FLock);
        for (;;) {
            aUsage.Changed.wait(lock, [&] { return aUsage.Stopping || !aUsage.Queue.empty(); });
            // Tested before the queue is read, so callbacks still waiting are dropped.
            if (aUsage.Stopping)
                break;
            TCallbackArgs args = aUsage.Queue.front();
            aUsage.Queue.pop_front();
            aUsage.Delivering = true;
            // The callback may shut down its usage or post to it, which would deadlock with the
            // lock held.
            lock.unlock();
            aUsage.Callback(args.Device, args.Message, args.Instance, args.Param1, args.Param2, args.Param3);
            lock.lock();
            // The usage still exists even if the callback shut it down, because Stop then keeps it
            // in FRetired.
            aUsage.Delivering = false;
            FIdle.notify_all();
        }
    }

    // Ends a usage already taken out of FUsages. Its pending callbacks are
    // dropped; one being delivered finishes before this returns, unless this
    // runs on the usage's own thread (a callback that shut its usage down),
    // which is then joined later by the next call from another thread.
    void Stop(std::unique_lock<std::mutex>& aLock, std::unique_ptr<TUsage> aUsage)
    {
        aUsage->Stopping = true;
        aUsage->Changed.notify_one();
        FIdle.notify_all();
        if (aUsage->Thread.get_id() == std::this_thread::get_id()) {
            FRetired.push_back(std::move(aUsage));
            return;
        }
        // The thread needs the lock to leave Deliver, so joining with it held would never end.
        aLock.unlock();
        aUsage->Thread.join();
        aUsage.reset();
        aLock.lock();
    }

    void JoinRetired(std::unique_lock<std::mutex>& aLock)
    {
        // The usages move to a local list first, so no iterator into FRetired is in use while the
        // lock is released.
        std::vector<std::unique_ptr<TUsage>> joinable;
        for (auto it = FRetired.begin(); it != FRetired.end();) {
            // A thread cannot join itself; its usage waits for a call from another thread.
            if ((*it)->Thread.get_id() != std::this_thread::get_id()) {
                joinable.push_back(std::move(*it));
                it = FRetired.erase(it);
            } else {
                ++it;
            }
        }
        if (joinable.empty())
            return;
        aLock.unlock();
        for (auto& usage : joinable)
            usage->Thread.join();
        joinable.clear();
        aLock.lock();
    }

    std::mutex FLock;
    // Shared by all usages, so waiters are all woken and each checks its own handle.
    std::condition_variable FIdle;                              // a usage delivered a callback or ended
    std::map<TLineAppHandle, std::unique_ptr<TUsage>> FUsages;  // guarded by FLock
    std::vector<std::unique_ptr<TUsage>> FRetired;      // ended on their own thread, not joined yet; guarded by FLock
    TLineAppHandle FNextHandle = 0;                     // guarded by FLock
    std::int32_t FInitializeResult = 0;                 // guarded by FLock
    bool FInitializeAfterHandle = false;                // guarded by FLock
    std::int32_t FShutdownResult = 0;                   // guarded by FLock
    std::uint32_t FNumDevs = 0;                         // guarded by FLock
    std::map<std::uint32_t, std::string> FSystemTexts;  // guarded by FLock
    unsigned FInitializeCalls = 0;                      // guarded by FLock
    unsigned FShutdownCalls = 0;                        // guarded by FLock
    std::string FLastAppName;                           // guarded by FLock
    TLineAppHandle FLastShutdownHandle = 0;             // guarded by FLock
};

// Made on first use; its destructor at exit stops and joins the threads still running.
TStandIn& StandIn()
{
    static TStandIn standIn;
    return standIn;
}

}  // namespace

std::int32_t lineInitialize(TLineAppHandle* aLineApp, void* /*aInstance*/, TLineCallbackProc aCallback,
                            const char* aAppName, std::uint32_t* aNumDevs)
{
    return StandIn().Initialize(aLineApp, aCallback, aAppName, aNumDevs);
}

std::int32_t lineShutdown(TLineAppHandle aLineApp)
{
    return StandIn().Shutdown(aLineApp);
}

std::string TAPISystemMessageText(std::uint32_t aCode)
{
    return StandIn().SystemMessageText(aCode);
}

namespace tapistandin {

void Reset()
{
    StandIn().Reset();
}
// A result of 0 lets later calls succeed again. The setting holds for every call until it is
// changed or reset.
void FailInitialize(std::int32_t aResult, bool aAfterHandle)
{
    StandIn().FailInitialize(aResult, aAfterHandle);
}
void FailShutdown(std::int32_t aResult)
{
    StandIn().FailShutdown(aResult);
}
void SetNumDevs(std::uint32_t aNumDevs)
{
    StandIn().SetNumDevs(aNumDevs);
}
void SetSystemMessageText(std::uint32_t aCode, const std::string& aText)
{
    StandIn().SetSystemMessageText(aCode, aText);
}

bool PostCallback(TLineAppHandle aLineApp, std::uint32_t aDevice, std::uint32_t aMessage, std::uint32_t aInstance,
                  std::uint32_t aParam1, std::uint32_t aParam2, std::uint32_t aParam3)
{
    return StandIn().Post(aLineApp, {aDevice, aMessage, aInstance, aParam1, aParam2, aParam3});
}

bool WaitIdle(TLineAppHandle aLineApp, std::uint32_t aTimeoutMs)
{
    return StandIn().WaitIdle(aLineApp, aTimeoutMs);
}

// A usage shut down from its own callback no longer counts, even while its thread is still
// finishing.
std::size_t OpenUsages()
{
    return StandIn().OpenUsages();
}
unsigned InitializeCalls()
{
    return StandIn().InitializeCalls();
}
unsigned ShutdownCalls()
{
    return StandIn().ShutdownCalls();
}
std::string LastAppName()
{
    return StandIn().LastAppName();
}
// Also holds a handle whose shutdown failed or that was never open.
TLineAppHandle LastShutdownHandle()
{
    return StandIn().LastShutdownHandle();
}

}  // namespace tapistandin

}  // namespace sorvik
