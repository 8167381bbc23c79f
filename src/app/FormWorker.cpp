#include "app/FormWorker.h"

#include "connect/PostToObject.h"

namespace sorvik {

TFormWorker::~TFormWorker()
{
    Cancel();
    Wait();
}

void TFormWorker::Start(TJob aJob, QObject* aContext, TDone aDone)
{
    FCancelled.store(false);
    FThread = std::thread([this, job = std::move(aJob), aContext, done = std::move(aDone)]() mutable {
        std::exception_ptr error;
        try {
            job(FCancelled);
        } catch (...) {
            error = std::current_exception();
        }
        // The context outlives this thread: its owner holds the worker,
        // whose destructor joins. Qt drops the call if the context is
        // destroyed before it runs.
        PostToObject(aContext, [this, done = std::move(done), error] {
            Wait();
            if (done)
                done(error);
        });
    });
}

void TFormWorker::Wait()
{
    if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id())
        FThread.join();
}

}  // namespace sorvik
