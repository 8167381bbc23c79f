// The window's worker: runs one network job at a time off the main thread,
// so that the window keeps answering while the gateway is slow, and hands
// its end back to the main thread.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <thread>

class QObject;

namespace sorvik {

class TFormWorker {
public:
    // Tells a job whether it should stop before its next step.
    using TJob = std::function<void(const std::atomic<bool>& aCancelled)>;
    // Runs on the main thread after the job has ended; aError holds what the
    // job raised, or nothing.
    using TDone = std::function<void(std::exception_ptr aError)>;

    TFormWorker() = default;
    // Cancels a job still running and waits for it.
    ~TFormWorker();
    TFormWorker(const TFormWorker&) = delete;
    TFormWorker& operator=(const TFormWorker&) = delete;

    // Main thread. Whether a job has been started and its end not yet handed back.
    bool Busy() const { return FThread.joinable(); }
    // Main thread, only while not Busy. aDone is queued to aContext's thread
    // and dropped when aContext is destroyed first.
    void Start(TJob aJob, QObject* aContext, TDone aDone);
    // Any thread: asks the job to stop after the step in flight.
    void Cancel() { FCancelled.store(true); }
    bool Cancelled() const { return FCancelled.load(); }
    // Main thread: waits for the job to end. Its end is still handed back.
    void Wait();

private:
    std::atomic<bool> FCancelled{false};
    std::thread FThread;  // owned; joined by Wait, by the hand-back or by the destructor
};

}  // namespace sorvik
