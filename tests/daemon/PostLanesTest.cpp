// Posts several at once (PostInFlight=4) against a local server: every
// item is posted until it is taken and marked only after its 2xx, never
// more than four taken and unmarked, a slow post does not hold the others,
// and a stop breaks the posts in flight and leaves their items unhandled.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "../TempDir.h"
#include "client/HttpServer.h"
#include "client/VelmoraWSClient.h"
#include "daemon/DaemonLog.h"
#include "daemon/Metrics.h"
#include "daemon/ReceiveRunner.h"
#include "service/VelmoraWSPort.h"

namespace sorvik::daemon {
namespace {

using namespace std::chrono_literals;

constexpr int kLanes = 4;

struct PostLanesTest : ::testing::Test {
    test::TTempDir FDir;
    THttpServer FServer;
    TDaemonSettings FSettings;
    TDaemonLog FLog;
    TMetrics FMetrics;
    TVelmoraWSClient FClient;

    std::mutex FLock;
    std::map<std::string, int> FPosts;    // guarded by FLock: posts of each msgid
    std::map<std::string, bool> FTaken;   // guarded by FLock: answered 2xx
    std::map<std::string, int> FSettled;  // guarded by FLock: 1 marked, -1 dropped
    std::vector<std::string> FOrder;      // guarded by FLock: msgids as settled
    std::vector<std::string> FTakenOver;  // guarded by FLock: in Handle's order
    std::vector<std::string> FFaults;     // guarded by FLock
    int FOutstanding = 0;                 // guarded by FLock: taken over, not settled
    int FMostOutstanding = 0;             // guarded by FLock
    std::atomic<int> FInFlight{0}, FMostInFlight{0};
    std::atomic<bool> FStuck{false};
    std::atomic<bool> FHold{false};  // requests wait while set (at most 10 s)
    std::atomic<int> FHeld{0};

    PostLanesTest()
    {
        FServer.OnRequest = [this](const THttpRequest& aRequest) {
            const std::string id = nlohmann::json::parse(aRequest.Body)["msgid"];
            // Reports go to their own URL, messages to theirs.
            if (aRequest.Path != (id[0] == 'r' ? "/reports" : "/received")) {
                std::lock_guard<std::mutex> lock(FLock);
                FFaults.push_back(id + " posted to " + aRequest.Path);
            }
            const int now = ++FInFlight;
            for (int most = FMostInFlight.load(); now > most && !FMostInFlight.compare_exchange_weak(most, now);)
                ;
            int attempt = 0;
            {
                std::lock_guard<std::mutex> lock(FLock);
                attempt = ++FPosts[id];
                if (FSettled.count(id))
                    FFaults.push_back(id + " posted after it was settled");
            }
            THttpResponse r;
            if (FHold) {
                ++FHeld;
                for (int i = 0; i < 1000 && FHold; ++i)
                    std::this_thread::sleep_for(10ms);
                r.Status = 503;
            } else {
                std::this_thread::sleep_for(id == "slow" ? 800ms : 20ms);
                // Every third item fails on its first attempt, "stuck"
                // while FStuck is set.
                r.Status = (attempt == 1 && id.back() % 3 == 0) || (id == "stuck" && FStuck) ? 500 : 200;
            }
            if (r.Status == 200) {
                std::lock_guard<std::mutex> lock(FLock);
                FTaken[id] = true;
            }
            --FInFlight;
            return r;
        };
        FServer.SetBindAddress("127.0.0.1");
        FServer.Start();
        FSettings.PostOnReceive = "http://127.0.0.1:" + std::to_string(FServer.Port()) + "/received";
        FSettings.PostOnReport = "http://127.0.0.1:" + std::to_string(FServer.Port()) + "/reports";
        FSettings.PostTimeout = 20s;
        FSettings.PostRetryDelay = 10ms;
        FSettings.PostInFlight = kLanes;
        FLog.SetFiles((FDir.Path() / "general.log").string(), "");
    }
    ~PostLanesTest() override { FHold = false; }

    // Tickets that stand for the inbox's: item i of Handle is FTakenOver[i].
    void Watch(TReceiveRunner& aRunner, const std::vector<std::string>& aIds)
    {
        aRunner.TakeOver = [this, aIds] {
            std::lock_guard<std::mutex> lock(FLock);
            const std::string id = aIds.at(FTakenOver.size());
            FTakenOver.push_back(id);
            FMostOutstanding = std::max(FMostOutstanding, ++FOutstanding);
            return TVelmoraWSInbox::TDeferred([this, id](bool aHandled) {
                std::lock_guard<std::mutex> settleLock(FLock);
                --FOutstanding;
                if (aHandled && !FTaken[id])
                    FFaults.push_back(id + " marked before its 2xx");
                if (!FSettled.emplace(id, aHandled ? 1 : -1).second)
                    FFaults.push_back(id + " settled twice");
                FOrder.push_back(id);
            });
        };
    }
    std::size_t Settled()
    {
        std::lock_guard<std::mutex> lock(FLock);
        return FSettled.size();
    }
    // A report for an id starting with r, else a text.
    static std::unique_ptr<Message> Item(const std::string& aId)
    {
        if (aId[0] == 'r') {
            auto report = std::make_unique<Response>();
            report->baID = "ACC";
            report->msgID = aId;
            report->refMsgID = "out-" + aId;
            report->type_ = "delivered";
            return report;
        }
        return Text(aId);
    }
    static std::unique_ptr<TextSms> Text(const std::string& aId)
    {
        auto sms = std::make_unique<TextSms>();
        sms->baID = "ACC";
        sms->msgID = aId;
        sms->fromNumber = "4917000";
        sms->toNumber = "1234";
        sms->text = "text of " + aId;
        return sms;
    }
    static bool WaitUntil(const std::function<bool()>& aCondition)
    {
        for (int i = 0; i < 1000 && !aCondition(); ++i)
            std::this_thread::sleep_for(10ms);
        return aCondition();
    }
};

TEST_F(PostLanesTest, EveryItemIsMarkedOnlyAfterItsTwoHundredAndASlowOneHoldsNoOther)
{
    std::vector<std::string> ids{"slow"};
    for (int i = 1; i <= 15; ++i)
        ids.push_back((i % 4 == 0 ? "r" : "m") + std::to_string(i));
    TReceiveRunner runner(FClient, FSettings, FLog, FMetrics);
    Watch(runner, ids);
    for (const std::string& id : ids)
        runner.Handle(*Item(id));
    ASSERT_TRUE(WaitUntil([&] { return Settled() == ids.size(); })) << Settled();

    std::lock_guard<std::mutex> lock(FLock);
    EXPECT_EQ(FFaults, std::vector<std::string>{});
    for (const std::string& id : ids) {
        EXPECT_EQ(FSettled[id], 1) << id;
        EXPECT_EQ(FPosts[id], id.back() % 3 == 0 ? 2 : 1) << id;
    }
    // The slow post was first and is settled last: the others went past it.
    EXPECT_EQ(FOrder.back(), "slow");
    EXPECT_LE(FMostOutstanding, kLanes);
    EXPECT_LE(FMostInFlight.load(), kLanes);
    EXPECT_GE(FMostInFlight.load(), 2);
    EXPECT_EQ(FMetrics.Handled.load(), ids.size());
}

// The oldest item waiting stays in the gauge while others are taken.
TEST_F(PostLanesTest, TheWaitingGaugeKeepsAnItemFailingWhileOthersAreTaken)
{
    FStuck = true;
    const std::vector<std::string> ids{"stuck", "m3", "m4"};
    TReceiveRunner runner(FClient, FSettings, FLog, FMetrics);
    Watch(runner, ids);
    for (const std::string& id : ids)
        runner.Handle(*Item(id));
    ASSERT_TRUE(WaitUntil([&] { return Settled() == 2; }));  // m3 failed once, then was taken
    EXPECT_GT(FMetrics.PostWaitingSince.load(), 0);
    FStuck = false;
    ASSERT_TRUE(WaitUntil([&] { return Settled() == 3; }));
    EXPECT_EQ(FMetrics.PostWaitingSince.load(), 0);
}

TEST_F(PostLanesTest, AStopBreaksThePostsInFlightAndLeavesTheirItemsUnhandled)
{
    FHold = true;
    const std::vector<std::string> ids{"h1", "h2", "h3", "h4", "h5"};
    TReceiveRunner runner(FClient, FSettings, FLog, FMetrics);
    Watch(runner, ids);
    // The fifth waits for a lane, as the inbox's queue thread would.
    std::thread feeder([&] {
        for (const std::string& id : ids)
            runner.Handle(*Text(id));
    });
    ASSERT_TRUE(WaitUntil([&] { return FHeld.load() == kLanes; }));
    std::this_thread::sleep_for(100ms);
    {
        std::lock_guard<std::mutex> lock(FLock);
        EXPECT_EQ(FTakenOver.size(), static_cast<std::size_t>(kLanes));  // the fifth not taken yet
    }
    const auto start = std::chrono::steady_clock::now();
    FClient.BreakCalls();
    runner.Break();
    feeder.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    std::lock_guard<std::mutex> lock(FLock);
    EXPECT_EQ(FFaults, std::vector<std::string>{});
    ASSERT_EQ(FSettled.size(), ids.size());
    for (const std::string& id : ids)
        EXPECT_EQ(FSettled[id], -1) << id << " was marked";
    EXPECT_EQ(FMetrics.Handled.load(), 0u);
}

}  // namespace
}  // namespace sorvik::daemon
