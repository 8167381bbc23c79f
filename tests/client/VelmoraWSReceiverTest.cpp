// The pull receivers and the hand-over of what they receive.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

#include "SimFixture.h"
#include "client/VelmoraWSClientThread.h"
#include "service/VelmoraWSPort.h"

using namespace sorvik;
using namespace sorvik::testing;

namespace {

// Collects what the queue thread processes, in order.
struct TProcessed {
    // The queue thread calls Add while the test thread polls Count, so both go through this mutex.
    // Tests that read Texts or Threads directly take it themselves.
    std::mutex Lock;
    std::vector<std::string> Texts;     // guarded by Lock
    std::set<std::thread::id> Threads;  // guarded by Lock
    void Add(const Message& aMsg)
    {
        std::lock_guard<std::mutex> lock(Lock);
        // The pointer form of the cast gives null instead of throwing, so a message of another
        // type still counts, as "(other)".
        const auto* text = dynamic_cast<const TextSms*>(&aMsg);
        Texts.push_back(text ? text->text : "(other)");
        // The set keeps one entry per distinct thread, so a size of 1 proves that every message
        // was added from the same thread.
        Threads.insert(std::this_thread::get_id());
    }
    std::size_t Count()
    {
        std::lock_guard<std::mutex> lock(Lock);
        return Texts.size();
    }
};

// Returns the first channel 4 entry that starts with, for example, "HTTP_RECEIVE_1: FiredCount",
// or an empty string if there is none. The colon after the index keeps receiver 1 from matching
// receiver 10. The callers close the client before they look for the line.
std::string StatisticsOf(TMemoryLogger& aLog, int aIndex)
{
    const std::string name = "HTTP_RECEIVE_" + std::to_string(aIndex) + ": FiredCount";
    for (const auto& e : aLog.OnChannel(4))
        if (e.Text.rfind(name, 0) == 0)
            return e.Text;
    return {};
}

// Reads the number after "Field: " at the field's first occurrence. For "ErrorCount: 1" it skips
// the 10 letters and the 2 characters of ": ", and std::stoi stops at the first character that is
// no digit. An absent field gives -1, which no test mistakes for a count; a field without a number
// after it makes std::stoi throw.
int FieldOf(const std::string& aLine, const std::string& aField)
{
    const std::size_t at = aLine.find(aField + ": ");
    return at == std::string::npos ? -1 : std::stoi(aLine.substr(at + aField.size() + 2));
}

}  // namespace

TEST(ReceiverPacing, StartLimitWithinTheWindow)
{
    struct Case {
        const char* name;
        std::int32_t timeslot, limit;
        std::vector<std::uint32_t> ticks;
        std::vector<bool> reached;
    };
    // The window includes its edge: in the second case the start at 0 is exactly 1000 ms old at
    // tick 1000 and still counts as the first of three, while at 1001 it has expired. In the last
    // case the unsigned difference 0x00000010 - 0xFFFFFF00 is 0x110, or 272 ms, so both starts lie
    // within 1000 ms although the tick value went down.
    const Case cases[] = {
        {"one every 600 ms never reaches 3", 1000, 3, {0, 600, 1200, 1800, 2400}, {false, false, false, false, false}},
        {"0, 400, 1000 reaches at the third", 1000, 3, {0, 400, 1000}, {false, false, true}},
        {"1001 ms later the first expired", 1000, 3, {0, 400, 1001}, {false, false, false}},
        {"negative window never expires", -1, 3, {0, 100000, 900000}, {false, false, true}},
        {"ticks wrap around", 1000, 2, {0xFFFFFF00u, 0x00000010u}, {false, true}},
    };
    for (const Case& c : cases) {
        // One deque serves all ticks of a case, since each answer depends on the starts before it;
        // a new one per case keeps the cases apart.
        std::deque<std::uint32_t> starts;
        for (std::size_t i = 0; i < c.ticks.size(); ++i)
            EXPECT_EQ(TVelmoraWSClientThread::StartLimitReached(starts, c.ticks[i], c.timeslot, c.limit), c.reached[i])
                << c.name << " at " << i;
    }
}

TEST_F(SimFixture, IdlePoolPollsWithOneReceiverOnly)
{
    Client->SetReceiverTimeout(100);
    OpenWith({"RECEIVE_MODE=1", "PULL_SESSION_MAX=3"});
    ASSERT_TRUE(WaitUntil([&] { return Sim->State().Counters().Receive >= 5; }));
    Client->Close();
    int firing = 0;
    for (int i = 1; i <= 3; ++i) {
        const std::string line = StatisticsOf(Log, i);
        // A receiver that never fired must have its statistics line too, otherwise the count below
        // could be 1 just because lines are absent.
        ASSERT_FALSE(line.empty()) << i;
        if (FieldOf(line, "FiredCount") > 0)
            ++firing;
    }
    EXPECT_EQ(firing, 1);
}

TEST_F(SimFixture, WithoutReceiverTimeoutNobodyPollsUntilWoken)
{
    OpenWith({"RECEIVE_MODE=1", "PULL_SESSION_MAX=2"});
    Client->SetReceiverTimeout(0);
    EnqueueText("one");
    TProcessed processed;
    Client->OnProcessWSRequest = [&](TVelmoraWSClient*, std::unique_ptr<Message>& aMsg) { processed.Add(*aMsg); };
    // That nothing happens cannot be waited for with a condition, so the test gives the receivers
    // a fixed time in which a wrong poll would show up, with a message ready to be fetched.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(Sim->State().Counters().Receive, 0u);
    EXPECT_TRUE(Client->WakeReceiver(false));
    ASSERT_TRUE(WaitUntil([&] { return processed.Count() == 1; }));
}

TEST_F(SimFixture, TwoReceiversDrainFiveMessagesEachOnce)
{
    for (int i = 0; i < 5; ++i)
        EnqueueText("m" + std::to_string(i));
    TProcessed processed;
    Client->OnProcessWSRequest = [&](TVelmoraWSClient*, std::unique_ptr<Message>& aMsg) { processed.Add(*aMsg); };
    Client->SetReceiverTimeout(50);
    OpenWith({"RECEIVE_MODE=1", "PULL_SESSION_MAX=2", "PULL_SESSION_START_LIMIT=0"});
    // Processing and confirming are separate steps, so the wait covers both; closing after the
    // fifth processing alone could cut off a confirmation and spoil the count of 5 below.
    ASSERT_TRUE(WaitUntil([&] { return processed.Count() == 5 && Sim->State().Pending(kAccount) == 0; }));
    Client->Close();
    std::lock_guard<std::mutex> lock(processed.Lock);
    EXPECT_EQ(std::set<std::string>(processed.Texts.begin(), processed.Texts.end()).size(), 5u);
    EXPECT_EQ(processed.Threads.size(), 1u);  // all on the queue thread
    EXPECT_EQ(Sim->State().Counters().Confirm, 5u);
}

// A burst that comes just after the pool ran dry is not left for a whole
// ReceiverTimeout: with a gateway that answers an empty queue at once, the
// lead's next poll would otherwise be 15 s away.
TEST_F(SimFixture, ABurstJustAfterTheDrainRanDryIsTakenSoon)
{
    // Changes a copy of the current settings, so that only the hold time differs from what the
    // fixture set up.
    sim::TGatewayState::TConfig config = Sim->State().Config();
    config.ReceiveHold = std::chrono::milliseconds(0);
    Sim->State().SetConfig(config);
    TProcessed processed;
    Client->OnProcessWSRequest = [&](TVelmoraWSClient*, std::unique_ptr<Message>& aMsg) { processed.Add(*aMsg); };
    Client->SetReceiverTimeout(15000);
    OpenWith({"RECEIVE_MODE=1", "PULL_SESSION_MAX=4", "PULL_SESSION_START_LIMIT=0"});
    // Only the first round wakes a receiver. The second burst has to be noticed by the pool
    // itself, and its target is cumulative: 20 messages, then 40.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 20; ++i)
            EnqueueText("r" + std::to_string(round) + "m" + std::to_string(i));
        if (round == 0)
            Client->WakeReceiver(false);
        // Generous: a stall of a receiver timeout fails it, a slow machine
        // does not.
        ASSERT_TRUE(WaitUntil([&] { return processed.Count() == 20u * (round + 1); }, std::chrono::seconds(5)))
            << "round " << round << ": " << processed.Count() << " processed";
        // Every receiver goes back to its wait before the next burst.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

TEST_F(SimFixture, StopBreaksAHeldReceiveAtOnce)
{
    Sim->State().SetConfig({std::chrono::milliseconds(30000), std::chrono::milliseconds(60000), 1000});
    Client->SetReceiverTimeout(20);
    OpenWith({"RECEIVE_MODE=1", "PULL_SESSION_MAX=1", "PULL_RECEIVE_TIMEOUT=60"});
    // Close must meet a receive that the gateway is already holding; closing earlier would prove
    // nothing about breaking one off.
    ASSERT_TRUE(WaitUntil([&] { return Sim->State().Counters().Receive >= 1; }));
    const auto start = std::chrono::steady_clock::now();
    Client->Close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));  // not the 30 s hold
    // The broken receive is counted as one error of receiver 1.
    EXPECT_EQ(FieldOf(StatisticsOf(Log, 1), "ErrorCount"), 1);
}

TEST_F(SimFixture, AFailedConfirmationKeepsTheMessageQueuedAndProcessed)
{
    EnqueueText("keep me");
    sim::TAccountSettings broken;
    broken.Faults.push_back({sim::TFaultKind::Http500, 1.0, "confirm", 0});
    Sim->State().SetAccountSettings(kAccount, broken);
    TProcessed processed;
    Client->OnProcessWSRequest = [&](TVelmoraWSClient*, std::unique_ptr<Message>& aMsg) { processed.Add(*aMsg); };
    Client->SetReceiverTimeout(50);
    OpenWith({"RECEIVE_MODE=1", "PULL_SESSION_MAX=1"});
    // Waits for the processing and for the error entry, as the two come from different threads in
    // no fixed order.
    ASSERT_TRUE(WaitUntil([&] { return processed.Count() >= 1 && !Log.OnChannel(3).empty(); }));
    Client->Close();
    // rfind with position 0 tests for a prefix only, so whatever follows the status in the entry
    // does not matter.
    EXPECT_EQ(Log.OnChannel(3).front().Text.rfind("DoHTTPActivePolling[1]:HTTP/1.1 500", 0), 0u)
        << Log.OnChannel(3).front().Text;
}

TEST_F(SimFixture, ReceivedHandlerDecidesQueueingAndConfirmation)
{
    enum class TAction { Handled, TakeOver, Abort, Fail };
    struct Case {
        TAction action;
        bool processed, confirmed, logged;
    };
    const Case cases[] = {
        {TAction::Handled, false, true, false},
        {TAction::TakeOver, false, true, false},
        {TAction::Abort, false, false, false},
        {TAction::Fail, false, false, true},
    };
    for (const Case& c : cases) {
        // The framework runs SetUp and TearDown around the whole test, not around each case. The
        // loop calls them itself, because each case destroys its client and compares the counters
        // with exactly 1.
        SetUp();
        // An error entry left by an earlier case would falsify the check on channel 3.
        Log.Clear();
        EnqueueText("x");
        std::unique_ptr<Message> taken;
        Client->OnReceivedWSRequest = [&](TVelmoraWSClient*, TVelmoraWSClientThread*, std::unique_ptr<Message>& aMsg,
                                          bool& Handled) {
            // Marking the message as handled and moving it out both mean that the handler took
            // responsibility: it is confirmed but not queued. Either exception leaves it
            // unconfirmed and unqueued, and only EAbort stays out of the error log.
            switch (c.action) {
            case TAction::Handled: Handled = true; break;
            case TAction::TakeOver: taken = std::move(aMsg); break;
            case TAction::Abort: throw EAbort();
            case TAction::Fail: throw Exception("handler failed");
            }
        };
        TProcessed processed;
        Client->OnProcessWSRequest = [&](TVelmoraWSClient*, std::unique_ptr<Message>& aMsg) { processed.Add(*aMsg); };
        Client->SetReceiverTimeout(50);
        OpenWith({"RECEIVE_MODE=1", "PULL_SESSION_MAX=1"});
        // There is a single receiver, so further receives show that it went on polling after the
        // handler's outcome, exceptions included.
        ASSERT_TRUE(WaitUntil([&] { return Sim->State().Counters().Receive >= 3; }));
        Client->Close();
        Client.reset();  // the queue thread has processed everything queued
        EXPECT_EQ(processed.Count() == 1, c.processed) << static_cast<int>(c.action);
        EXPECT_EQ(Sim->State().Counters().Confirm == 1, c.confirmed) << static_cast<int>(c.action);
        EXPECT_EQ(!Log.OnChannel(3).empty(), c.logged) << static_cast<int>(c.action);
        if (c.logged) {
            EXPECT_EQ(Log.OnChannel(3).front().Text, "DoHTTPActivePolling[1]:handler failed");
        }
        EXPECT_EQ(taken != nullptr, c.action == TAction::TakeOver);
        TearDown();
    }
}

TEST_F(SimFixture, ProcessingGoesOnAfterAHandlerFailsOrTakesAMessage)
{
    for (int i = 0; i < 3; ++i)
        EnqueueText("m" + std::to_string(i));
    // Atomic because the handler increments it while the test thread reads it in the wait.
    std::atomic<int> calls{0};
    std::unique_ptr<Message> kept;
    // The first call empties the pointer, the second throws and the third returns normally.
    // Reaching 3 therefore shows that neither of the first two ended the processing.
    Client->OnProcessWSRequest = [&](TVelmoraWSClient*, std::unique_ptr<Message>& aMsg) {
        const int n = ++calls;
        if (n == 1)
            kept = std::move(aMsg);
        if (n == 2)
            throw Exception("processing failed");
    };
    Client->SetReceiverTimeout(50);
    OpenWith({"RECEIVE_MODE=1", "PULL_SESSION_MAX=1"});
    // Closing while the last confirmation is under way would log its
    // cancellation on channel 3: wait until the gateway has all three.
    ASSERT_TRUE(WaitUntil([&] { return calls.load() == 3 && Sim->State().Pending(kAccount) == 0; }));
    Client->Close();
    EXPECT_NE(kept, nullptr);
    // The failure is told once, naming the message; nothing else is an error.
    const auto errors = Log.OnChannel(3);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].Text.find("processing failed"), std::string::npos) << errors[0].Text;
    EXPECT_NE(errors[0].Text.find("MSG"), std::string::npos) << errors[0].Text;
}

TEST_F(SimFixture, DestroyingTheClientProcessesEveryQueuedMessageFirst)
{
    // Messages confirmed to the gateway are gone from it: losing them from
    // the queue at shut-down would lose them for good.
    constexpr int kMessages = 20;
    // An exchange lost to a loaded machine is handed out again soon.
    Sim->State().SetConfig({std::chrono::milliseconds(50), std::chrono::milliseconds(500), 1000, true});
    for (int i = 0; i < kMessages; ++i)
        EnqueueText("m" + std::to_string(i));
    // The handler holds a share of the collector, so it stays valid for as long as the handler
    // exists, even if a failed assertion leaves the test early.
    auto processed = std::make_shared<TProcessed>();
    Client->OnProcessWSRequest = [processed](TVelmoraWSClient*, std::unique_ptr<Message>& aMsg) {
        // Slows processing to at least 200 ms for the 20 messages, so that the receivers can
        // confirm faster than the queue empties.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        processed->Add(*aMsg);
    };
    Client->SetReceiverTimeout(20);
    OpenWith({"RECEIVE_MODE=1", "PULL_SESSION_MAX=4"});
    // Every message confirmed, most of them still waiting in the queue.
    ASSERT_TRUE(WaitUntil([&] { return Sim->State().Pending(kAccount) == 0; }));
    Client.reset();
    std::lock_guard<std::mutex> lock(processed->Lock);
    // The set drops repeats, so a message handed out twice does not fail the test; a lost one
    // does.
    EXPECT_EQ(std::set<std::string>(processed->Texts.begin(), processed->Texts.end()).size(),
              static_cast<std::size_t>(kMessages));
}
