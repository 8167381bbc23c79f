// Closing the client while messages arrive and calls are in flight: nothing
// handed on goes unconfirmed, nothing in use is released, no wake-up is lost.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "SimFixture.h"
#include "client/VelmoraWSClientThread.h"
#include "client/VelmoraWSInbox.h"
#include "connect/Exceptions.h"
#include "service/SoapErrors.h"
#include "service/VelmoraWSPort.h"

using namespace sorvik;
using namespace sorvik::testing;
using namespace std::chrono_literals;

namespace {

// How often each message id reached the application.
struct TSeen {
    std::mutex Lock;
    std::map<std::string, int> Count;  // guarded by Lock
    void Add(const Message& aMsg)
    {
        const auto* request = dynamic_cast<const Request*>(&aMsg);
        std::lock_guard<std::mutex> lock(Lock);
        ++Count[request ? request->msgID : std::string("(other)")];
    }
    std::size_t Size()
    {
        std::lock_guard<std::mutex> lock(Lock);
        return Count.size();
    }
};

}  // namespace

TEST_F(SimFixture, ClosingWhileMessagesArriveConfirmsEveryMessageHandedOn)
{
    // A hand-out that is not confirmed comes back soon, so a lost
    // confirmation shows as a message processed twice.
    Sim->State().SetConfig({20ms, 300ms, 10000, true});
    TSeen seen;
    // A first offer that takes a moment widens the window in which a close
    // finds a message handed on and not yet confirmed.
    Client->OnReceivedWSRequest = [](TVelmoraWSClient*, TVelmoraWSClientThread*, std::unique_ptr<Message>&, bool&) {
        std::this_thread::sleep_for(3ms);
    };
    Client->OnProcessWSRequest = [&](TVelmoraWSClient*, std::unique_ptr<Message>& aMsg) { seen.Add(*aMsg); };
    Client->SetReceiverTimeout(10);
    auto params = BaseParams();
    params.insert(params.end(), {"RECEIVE_MODE=1", "PULL_SESSION_MAX=2"});
    Client->SetParams(params);

    std::size_t total = 0;
    for (int run = 0; run < 15; ++run) {
        for (int i = 0; i < 4; ++i, ++total)
            EnqueueText("run " + std::to_string(run) + " message " + std::to_string(i));
        Client->Open();
        const std::size_t before = seen.Size();
        WaitUntil([&] { return seen.Size() > before; }, 2s);
        Client->Close();
    }
    // Whatever was dropped unconfirmed by a close comes again now.
    Client->Open();
    ASSERT_TRUE(WaitUntil([&] { return Sim->State().Pending(kAccount) == 0 && seen.Size() == total; }));
    Client->Close();
    Client.reset();  // the queue thread processes what is left

    std::lock_guard<std::mutex> lock(seen.Lock);
    EXPECT_EQ(seen.Count.size(), total);
    for (const auto& [id, count] : seen.Count)
        EXPECT_EQ(count, 1) << id << " was processed " << count << " times";
}

TEST_F(SimFixture, ClosingWhileTheQueueThreadSendsBreaksTheCallFirst)
{
    sim::TAccountSettings slow;
    slow.LatencyMs = 5;  // a close finds a call in flight more often than not
    Sim->State().SetAccountSettings(kAccount, slow);
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0}, unexpected{0};
    // An automatic reply in a loop, on the queue thread, while the main
    // thread opens and closes the client under it.
    Client->OnProcessWSRequest = [&](TVelmoraWSClient* aClient, std::unique_ptr<Message>&) {
        while (!stop.load()) {
            try {
                aClient->SimpleSend("auto", "4917000", "1", 0, 0, false);
            } catch (const EConnectError& E) {
                if (std::string(E.what()) != "Connection is inactive")
                    ++unexpected;
            } catch (const ETransportError&) {
                // broken by the close
            } catch (...) {
                ++unexpected;
            }
            ++calls;
        }
    };
    EnqueueText("start replying");
    // The handler never ends, so every close waits out its grace before it
    // breaks the call: a short one makes the same closes in far less time.
    Client->Inbox().SetCloseGrace(20);
    Client->SetReceiverTimeout(10);
    OpenWith({"RECEIVE_MODE=1", "PULL_SESSION_MAX=1"});
    ASSERT_TRUE(WaitUntil([&] { return calls.load() > 0; }));
    for (int i = 0; i < 30; ++i) {
        Client->Close();
        std::this_thread::sleep_for(1ms);
        Client->Open();
        std::this_thread::sleep_for(3ms);
    }
    Client->Close();
    const int afterClose = calls.load();
    ASSERT_TRUE(WaitUntil([&] { return calls.load() > afterClose + 5; }));  // fails at once while closed
    stop = true;
    Client.reset();
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_GT(Sim->State().Counters().SendSms, 0u);
}

TEST_F(SimFixture, AWakeUpRightAfterTheOpenFetchesAtOnce)
{
    EnqueueText("waiting");
    TSeen seen;
    Client->OnProcessWSRequest = [&](TVelmoraWSClient*, std::unique_ptr<Message>& aMsg) { seen.Add(*aMsg); };
    Client->SetReceiverTimeout(15000);  // the command line's default
    OpenWith({"RECEIVE_MODE=1", "PULL_SESSION_MAX=2"});
    EXPECT_TRUE(Client->WakeReceiver(false));
    EXPECT_TRUE(WaitUntil([&] { return seen.Size() == 1; }, 5s)) << "the wake-up was lost";
    Client->Close();
}
