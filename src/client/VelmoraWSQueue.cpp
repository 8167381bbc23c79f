#include "client/VelmoraWSQueue.h"

#include "service/VelmoraWSPort.h"

namespace sorvik {

// ---- the client's side of the hand-over ----

void TVelmoraWSClient::DoReceivedWSRequest(TVelmoraWSClientThread* aThread, std::unique_ptr<Message>& aMsg,
                                           bool& Handled)
{
    if (OnReceivedWSRequest)
        OnReceivedWSRequest(this, aThread, aMsg, Handled);
}

void TVelmoraWSClient::DoProcessWSRequest(std::unique_ptr<Message>& aMsg)
{
    if (OnProcessWSRequest)
        OnProcessWSRequest(this, aMsg);
}

void TVelmoraWSClient::DispatchReceived(TVelmoraWSClientThread* aThread, std::unique_ptr<Message>& aMsg, bool& aConfirm)
{
    aConfirm = true;
    bool handled = false;
    try {
        DoReceivedWSRequest(aThread, aMsg, handled);
        if (!handled && aMsg)
            FQueueThread->Enqueue(std::move(aMsg));
    } catch (const EAbort&) {
        aConfirm = false;  // cancelled quietly: not confirmed, nothing logged
    } catch (...) {
        aConfirm = false;
        throw;
    }
}

// ---- the queue thread ----

TVelmoraWSClientQueueThread::TVelmoraWSClientQueueThread(TVelmoraWSClient& aClient)
    : FClient(aClient), FThread([this] { Execute(); })
{
}

TVelmoraWSClientQueueThread::~TVelmoraWSClientQueueThread()
{
    Stop();
    WaitFor();
}

void TVelmoraWSClientQueueThread::Stop()
{
    FTerminated.store(true);
    std::lock_guard<std::mutex> lock(FRequestQueueLock);
    FRequestQueued.SetEvent();
}

void TVelmoraWSClientQueueThread::WaitFor()
{
    if (FThread.joinable())
        FThread.join();
}

void TVelmoraWSClientQueueThread::Enqueue(std::unique_ptr<Message> aMsg)
{
    std::lock_guard<std::mutex> lock(FRequestQueueLock);
    FRequestQueue.push_back(std::move(aMsg));
    FRequestQueued.SetEvent();
}

std::size_t TVelmoraWSClientQueueThread::QueuedCount()
{
    std::lock_guard<std::mutex> lock(FRequestQueueLock);
    return FRequestQueue.size();
}

void TVelmoraWSClientQueueThread::Execute()
{
    LowerCurrentThreadPriority();
    for (;;) {
        FRequestQueued.WaitFor(INFINITE);
        // Drained also after Stop: every queued message has been confirmed to
        // the gateway already, so ending without processing it would lose it.
        Drain();
        if (FTerminated.load())
            break;
    }
}

void TVelmoraWSClientQueueThread::Drain()
{
    for (;;) {
        std::unique_ptr<Message> msg;
        {
            std::lock_guard<std::mutex> lock(FRequestQueueLock);
            if (!FRequestQueue.empty()) {
                msg = std::move(FRequestQueue.front());
                FRequestQueue.pop_front();
            }
            FRequestQueued.ResetEvent();
        }
        if (!msg)
            return;
        try {
            FClient.DoProcessWSRequest(msg);
        } catch (...) {
            // The application's processing failed for this message alone;
            // the next one is processed all the same.
        }
    }
}

}  // namespace sorvik
