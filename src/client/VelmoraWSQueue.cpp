#include "client/VelmoraWSQueue.h"

#include "connect/Sync.h"
#include "service/VelmoraWSPort.h"

namespace sorvik {

namespace {
constexpr int kYieldTurns = 32;
}  // namespace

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
    // Stored before anything else: the gateway is told the item arrived
    // only once it is on disk. A store that fails raises, and the item is
    // neither confirmed nor processed, so the gateway hands it out again.
    const std::shared_ptr<TVelmoraWSInbox> inbox = FInbox;
    TVelmoraWSInbox::TAdmission admission;
    if (inbox && aMsg) {
        admission = inbox->Admit(*aMsg, ParamValue(PARAM_BA_ID));
        if (!admission.Process) {
            // Handed out again because the confirmation was lost, or still
            // queued: confirmed again, processed once.
            aMsg.reset();
            return;
        }
    }
    bool handled = false;
    try {
        DoReceivedWSRequest(aThread, aMsg, handled);
        if (!handled && aMsg)
            FQueueThread->Enqueue(std::move(aMsg), inbox, admission.Id);
        else if (inbox)
            MarkDone(*inbox, admission.Id);  // the application took it
    } catch (const EAbort&) {
        aConfirm = false;  // cancelled quietly: not confirmed, nothing logged
        if (inbox) {
            // A receiver's item comes again from the gateway and is
            // processed then; a push was answered and is the application's
            // choice to drop.
            if (aThread)
                inbox->Abandon(admission.Id);
            else
                MarkDone(*inbox, admission.Id);
        }
    } catch (...) {
        aConfirm = false;
        if (inbox)
            inbox->Abandon(admission.Id);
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
    {
        std::lock_guard<std::mutex> lock(FRequestQueueLock);
        FTerminated = true;
    }
    FRequestQueued.notify_one();
}

void TVelmoraWSClientQueueThread::WaitFor()
{
    if (FThread.joinable())
        FThread.join();
}

void TVelmoraWSClientQueueThread::Enqueue(std::unique_ptr<Message> aMsg, std::shared_ptr<TVelmoraWSInbox> aInbox,
                                          std::int64_t aStoreId)
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(FRequestQueueLock);
        FRequestQueue.push_back(TQueued{std::move(aMsg), std::move(aInbox), aStoreId});
        wake = FWaiting;
    }
    if (wake)
        FRequestQueued.notify_one();
}

std::size_t TVelmoraWSClientQueueThread::QueuedCount()
{
    std::lock_guard<std::mutex> lock(FRequestQueueLock);
    return FRequestQueue.size();
}

void TVelmoraWSClientQueueThread::Execute()
{
    LowerCurrentThreadPriority();
    std::deque<TQueued> batch;
    std::unique_lock<std::mutex> lock(FRequestQueueLock);
    for (;;) {
        // While messages keep coming, a few turns of giving the processor
        // away find the next ones without a sleep and a wake-up each.
        for (int turn = 0; turn < kYieldTurns && FRequestQueue.empty() && !FTerminated; ++turn) {
            lock.unlock();
            std::this_thread::yield();
            lock.lock();
        }
        while (FRequestQueue.empty() && !FTerminated) {
            FWaiting = true;
            FRequestQueued.wait(lock);
            FWaiting = false;
        }
        // Drained also after Stop: every queued message has been confirmed to
        // the gateway already, so ending without processing it would lose it.
        if (FRequestQueue.empty())
            break;
        batch.swap(FRequestQueue);
        lock.unlock();
        Process(batch);
        lock.lock();
    }
}

void TVelmoraWSClientQueueThread::Process(std::deque<TQueued>& aBatch)
{
    for (TQueued& item : aBatch) {
        try {
            FClient.DoProcessWSRequest(item.Msg);
        } catch (...) {
            // The application's processing failed for this message alone;
            // the next one is processed all the same.
        }
        if (item.Inbox)
            FClient.MarkDone(*item.Inbox, item.StoreId);
        // Released as it is done: a long batch holds no more than it must.
        item = TQueued{};
    }
    aBatch.clear();
}

}  // namespace sorvik
