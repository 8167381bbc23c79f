/*
 * Drives TTAPILine and TTAPILineScope against the simulated platform in tapistandin, which counts
 * open usages and shutdowns, fails calls on request and delivers posted callbacks on a thread of
 * its own. Test lines and the event handler write to one TCallLog, so a test can compare the exact
 * order of calls and destructions. Errors that have no caller to go to pass through the
 * uncaught-error handler into a global list. The platform's state and that list are process-wide,
 * so the fixture resets them for each test. The last tests close or destroy a line while callbacks
 * are still arriving.
 */
#include "tapi/TAPICom.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "connect/Sync.h"
#include "tapi/TAPIStandIn.h"

namespace sorvik {
namespace {

// An upper bound in milliseconds for every wait; a passing test gets its signal long before, so
// only a hang uses it up.
constexpr std::uint32_t kWaitMs = 10000;

// Error codes read best in hex with the top bit set, but the platform returns signed numbers:
// 0x80000048 becomes -2147483576.
std::int32_t Result(std::uint32_t aValue)
{
    return static_cast<std::int32_t>(aValue);
}

// What reached the application's handler for uncaught errors.
std::mutex gUncaughtLock;
std::vector<std::string> gUncaught;  // guarded by gUncaughtLock

// Can be called on the platform's callback thread as well as on the test's, hence the lock. The
// text is copied because the exception does not outlive the call.
void RecordUncaught(const std::exception& E)
{
    std::lock_guard lock(gUncaughtLock);
    gUncaught.push_back(E.what());
}

// Returns a copy, so the caller compares it without holding the lock.
std::vector<std::string> Uncaught()
{
    std::lock_guard lock(gUncaughtLock);
    return gUncaught;
}

// A record of calls in order, shared by the event, line objects and test.
class TCallLog {
public:
    void Add(const std::string& aEntry)
    {
        std::lock_guard lock(FLock);
        FEntries.push_back(aEntry);
    }
    // A copy again: a callback may add an entry while the test is still comparing.
    std::vector<std::string> Entries() const
    {
        std::lock_guard lock(FLock);
        return FEntries;
    }
    void Clear()
    {
        std::lock_guard lock(FLock);
        FEntries.clear();
    }

private:
    mutable std::mutex FLock;
    std::vector<std::string> FEntries;  // guarded by FLock
};

// Puts a space before every value, so that a name can be put directly in front: "event" and {5, 2}
// give "event 5 2".
std::string Join(std::initializer_list<std::uint32_t> aValues)
{
    std::string result;
    for (auto v : aValues)
        result += " " + std::to_string(v);
    return result;
}

// Logs its callbacks and also its own destruction, which lets a test check the order in which
// lines are released.
class TTestLine : public TTAPILineObject {
public:
    TTestLine(std::string aName, std::uint32_t aInstance, TCallLog& aLog)
        : FName(std::move(aName)), FInstance(aInstance), FLog(aLog)
    {
    }
    ~TTestLine() override { FLog.Add("~" + FName); }
    std::uint32_t CallbackInstance() const override { return FInstance; }
    void LineCallback(std::uint32_t aDevice, std::uint32_t aMessage, std::uint32_t aParam1, std::uint32_t aParam2,
                      std::uint32_t aParam3) override
    {
        // A line is not told the instance, so its entries have five numbers where the event's have
        // six.
        FLog.Add(FName + Join({aDevice, aMessage, aParam1, aParam2, aParam3}));
    }

private:
    std::string FName;
    std::uint32_t FInstance;
    TCallLog& FLog;  // not owned: outlives the line
};

// The line component takes ownership. The order of the calls matters: matching lines are called in
// the order added and destroyed in the reverse one.
void AddLine(TTAPILine& aLine, const std::string& aName, std::uint32_t aInstance, TCallLog& aLog)
{
    aLine.Lines().push_back(std::make_unique<TTestLine>(aName, aInstance, aLog));
}

// Only a reference to the log is captured, so the log has to outlive every callback of aLine.
void LogEvent(TTAPILine& aLine, TCallLog& aLog)
{
    aLine.OnHandleCallback = [&aLog](std::uint32_t d, std::uint32_t m, std::uint32_t i, std::uint32_t p1,
                                     std::uint32_t p2, std::uint32_t p3) {
        aLog.Add("event" + Join({d, m, i, p1, p2, p3}));
    };
}

class TAPIComTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        tapistandin::Reset();
        SetUncaughtErrorHandler(&RecordUncaught);
        std::lock_guard lock(gUncaughtLock);
        gUncaught.clear();
    }
    void TearDown() override
    {
        tapistandin::Reset();
        SetUncaughtErrorHandler(nullptr);
    }
    // A member of the fixture rather than a local variable, so it still exists when lines in the
    // test body log their destruction.
    TCallLog Log;
};

TEST_F(TAPIComTest, OpenInitialisesAndCloseShutsDown)
{
    tapistandin::SetNumDevs(3);
    TTAPILine line;
    line.SetAppName("Velmora Sorvik");
    line.Open();
    EXPECT_TRUE(line.Active());
    // Kept for the comparison after Close, when LineApp() is 0 again.
    const TLineAppHandle handle = line.LineApp();
    EXPECT_NE(handle, 0u);
    EXPECT_EQ(line.NumDevs(), 3u);
    EXPECT_EQ(tapistandin::LastAppName(), "Velmora Sorvik");
    EXPECT_EQ(tapistandin::OpenUsages(), 1u);

    line.Close();
    EXPECT_FALSE(line.Active());
    EXPECT_EQ(tapistandin::ShutdownCalls(), 1u);
    EXPECT_EQ(tapistandin::LastShutdownHandle(), handle);
    EXPECT_EQ(tapistandin::OpenUsages(), 0u);
    EXPECT_EQ(line.LineApp(), 0u);
}

TEST_F(TAPIComTest, FailingInitialiseRaisesItsOwnError)
{
    tapistandin::FailInitialize(Result(0x80000048u));
    TTAPILine line;
    try {
        line.Open();
        FAIL() << "open succeeded";
    } catch (const ETAPIError& E) {
        EXPECT_STREQ(E.what(), "TAPI error: LINEERR_OPERATIONFAILED");
    }
    EXPECT_FALSE(line.Active());
    // No usage handle was issued, so there is nothing to shut down.
    EXPECT_EQ(tapistandin::ShutdownCalls(), 0u);

    // Zero lets initialising succeed again; the same object can be opened after a failed attempt.
    tapistandin::FailInitialize(0);
    line.Open();
    EXPECT_TRUE(line.Active());
}

TEST_F(TAPIComTest, FailingShutdownAfterFailedInitialiseWins)
{
    // The platform issued a handle and then failed; releasing it fails too.
    tapistandin::FailInitialize(Result(0x80000048u), true);
    // Both calls now fail with different codes, so the text shows which error came through: the
    // one from the shutdown, LINEERR_NOMEM, replaces the one from initialising.
    tapistandin::FailShutdown(Result(0x80000044u));
    TTAPILine line;
    try {
        line.Open();
        FAIL() << "open succeeded";
    } catch (const ETAPIError& E) {
        EXPECT_STREQ(E.what(), "TAPI error: LINEERR_NOMEM");
    }
    EXPECT_FALSE(line.Active());
    EXPECT_EQ(tapistandin::ShutdownCalls(), 1u);
    EXPECT_NE(tapistandin::LastShutdownHandle(), 0u);
}

TEST_F(TAPIComTest, FailingShutdownOnCloseRaisesAndStaysOpen)
{
    TTAPILine line;
    line.Open();
    tapistandin::FailShutdown(Result(0x90000005u));
    EXPECT_THROW(
        {
            try {
                line.Close();
            } catch (const ETAPIError& E) {
                // This code comes out as a short hex text instead of a LINEERR_ name.
                EXPECT_STREQ(E.what(), "TAPI error: F005");
                // Passed on so that EXPECT_THROW sees it; caught for good here, it would count as
                // nothing thrown.
                throw;
            }
        },
        ETAPIError);
    // The usage is still held by the platform, so the line stays active and Close can be tried
    // again.
    EXPECT_TRUE(line.Active());
    tapistandin::FailShutdown(0);
    line.Close();
    EXPECT_EQ(tapistandin::OpenUsages(), 0u);
}

TEST_F(TAPIComTest, LineMessagesReachMatchingLinesInOrderAfterTheEvent)
{
    TTAPILine line;
    LogEvent(line, Log);
    AddLine(line, "A", 77, Log);
    AddLine(line, "B", 78, Log);
    AddLine(line, "C", 77, Log);

    // The third number is the instance: 77 selects A and C and passes over B, which has 78.
    line.HandleCallback(5, 2, 77, 10, 20, 30);
    EXPECT_EQ(Log.Entries(), (std::vector<std::string>{"event 5 2 77 10 20 30", "A 5 2 10 20 30", "C 5 2 10 20 30"}));

    Log.Clear();
    // Message 4 is not one for lines. The event still gets it, but A and C do not, although their
    // instance matches.
    line.HandleCallback(5, 4, 77, 10, 20, 30);
    EXPECT_EQ(Log.Entries(), (std::vector<std::string>{"event 5 4 77 10 20 30"}));
}

TEST_F(TAPIComTest, OnlyLineMessagesAreRoutedToLines)
{
    TTAPILine line;
    AddLine(line, "A", 1, Log);
    std::vector<std::uint32_t> routed;
    // The instance matches every time, so the message number alone decides whether A is called. Of
    // 0 to 40, the gaps are 4 and 5, 13 to 20, and everything from 25 on.
    for (std::uint32_t message = 0; message <= 40; ++message) {
        Log.Clear();
        line.HandleCallback(0, message, 1, 0, 0, 0);
        if (!Log.Entries().empty())
            routed.push_back(message);
    }
    routed.push_back(0xFFFFFFFFu);  // and a huge number is not one
    Log.Clear();
    // The empty log is what shows that no line was called for this number.
    line.HandleCallback(0, 0xFFFFFFFFu, 1, 0, 0, 0);
    EXPECT_TRUE(Log.Entries().empty());
    EXPECT_EQ(routed, (std::vector<std::uint32_t>{0, 1, 2, 3, 6, 7, 8, 9, 10, 11, 12, 21, 22, 23, 24, 0xFFFFFFFFu}));
}

TEST_F(TAPIComTest, ReleaseLinesDestroysLastFirstThenClosesUnlessKept)
{
    TTAPILine line;
    line.Open();
    AddLine(line, "A", 1, Log);
    AddLine(line, "B", 2, Log);
    // With the connection kept, ReleaseLines destroys the lines but leaves the usage open.
    line.SetKeepConnection(true);
    line.ReleaseLines();
    EXPECT_EQ(Log.Entries(), (std::vector<std::string>{"~B", "~A"}));
    EXPECT_TRUE(line.Lines().empty());
    EXPECT_TRUE(line.Active());

    line.SetKeepConnection(false);
    bool closeEvents = false;
    line.AfterClose = [&](TConnection*) { closeEvents = true; };
    // The list is empty by now; the call closes the connection all the same and raises the close
    // events.
    line.ReleaseLines();
    EXPECT_FALSE(line.Active());
    EXPECT_TRUE(closeEvents);
}

TEST_F(TAPIComTest, DestructionReleasesLinesThenClosesEvenWithKeepConnection)
{
    auto line = std::make_unique<TTAPILine>();
    line->Open();
    // Holds for ReleaseLines only: the destructor shuts the usage down regardless, and without
    // raising the close events, since a handler would meet an object that is half destroyed.
    line->SetKeepConnection(true);
    bool closeEvents = false;
    line->BeforeClose = [&](TConnection*) { closeEvents = true; };
    AddLine(*line, "A", 1, Log);
    AddLine(*line, "B", 2, Log);
    line.reset();
    EXPECT_EQ(Log.Entries(), (std::vector<std::string>{"~B", "~A"}));
    EXPECT_EQ(tapistandin::ShutdownCalls(), 1u);
    EXPECT_EQ(tapistandin::OpenUsages(), 0u);
    EXPECT_FALSE(closeEvents);
}

TEST_F(TAPIComTest, FailingShutdownInDestructorGoesToUncaughtHandler)
{
    auto line = std::make_unique<TTAPILine>();
    line->Open();
    tapistandin::FailShutdown(Result(0x80000050u));
    // A destructor has no caller to throw to, so the shutdown's error goes to the handler that
    // SetUp installed.
    line.reset();
    EXPECT_EQ(Uncaught(), (std::vector<std::string>{"TAPI error: LINEERR_UNINITIALIZED"}));
}

TEST_F(TAPIComTest, ScopeMakesTheOneProcessWideLine)
{
    EXPECT_EQ(TAPILine(), nullptr);
    {
        TTAPILineScope scope("Velmora Sorvik");
        EXPECT_EQ(TAPILine(), &scope.Line());
        EXPECT_EQ(scope.Line().AppName(), "Velmora Sorvik");
        // A second scope is refused while the first lives, and the failed attempt must leave the
        // first one's line registered.
        EXPECT_THROW(TTAPILineScope("again"), ETAPIError);
        EXPECT_EQ(TAPILine(), &scope.Line());
        // Left open on purpose: the end of the scope has to close it, which the count of open
        // usages shows afterwards.
        scope.Line().Open();
    }
    EXPECT_EQ(TAPILine(), nullptr);
    EXPECT_EQ(tapistandin::OpenUsages(), 0u);
}

TEST_F(TAPIComTest, PlatformCallbacksArriveOnTheirOwnThreadAndErrorsStayThere)
{
    TTAPILineScope scope("Velmora Sorvik");
    TTAPILine& line = scope.Line();
    AddLine(line, "A", 9, Log);
    // Atomic because it is written on the callback thread and read on the test's.
    std::atomic<bool> otherThread{false};
    const auto mainThread = std::this_thread::get_id();
    line.OnHandleCallback = [&](std::uint32_t d, std::uint32_t m, std::uint32_t i, std::uint32_t p1, std::uint32_t p2,
                                std::uint32_t p3) {
        otherThread = std::this_thread::get_id() != mainThread;
        Log.Add("event" + Join({d, m, i, p1, p2, p3}));
        // Throws after logging, so the event's entry appears but line A, which is called after the
        // event, gets nothing for this message.
        if (m == 12 && p1 == 666)
            throw ETAPIError("event failed");
    };
    line.Open();
    const TLineAppHandle app = line.LineApp();

    // Parameters left out are passed as 0, as the logged "event 4 12 9 666 0 0" shows.
    ASSERT_TRUE(tapistandin::PostCallback(app, 4, 12, 9, 666));
    ASSERT_TRUE(tapistandin::PostCallback(app, 4, 2, 9, 1, 2, 3));
    // Posting only queues. Without this wait the log would be compared before the callbacks had
    // run.
    ASSERT_TRUE(tapistandin::WaitIdle(app, kWaitMs));
    EXPECT_TRUE(otherThread);
    // The failing callback reached neither its line nor the platform; the
    // next one was delivered normally.
    EXPECT_EQ(Log.Entries(), (std::vector<std::string>{"event 4 12 9 666 0 0", "event 4 2 9 1 2 3", "A 4 2 1 2 3"}));
    EXPECT_EQ(Uncaught(), (std::vector<std::string>{"event failed"}));

    line.Close();
    // A closed usage's handle is refused, not queued for later.
    EXPECT_FALSE(tapistandin::PostCallback(app, 4, 2, 9));
}

TEST_F(TAPIComTest, ACallbackMayCloseTheLine)
{
    TTAPILineScope scope("Velmora Sorvik");
    TTAPILine& line = scope.Line();
    TEvent queued, closed;
    line.OnHandleCallback = [&](std::uint32_t, std::uint32_t aMessage, std::uint32_t, std::uint32_t, std::uint32_t,
                                std::uint32_t) {
        if (aMessage == 3) {
            // Holds the close back until the second callback has been posted. Otherwise the usage
            // could be gone before that post, and nothing would be waiting behind the close.
            queued.WaitFor(kWaitMs);
            // This runs on the usage's own callback thread, so Close cannot wait for that thread
            // to end as it can when called from elsewhere.
            line.Close();
            closed.SetEvent();
        } else
            Log.Add("late");
    };
    line.Open();
    const TLineAppHandle app = line.LineApp();
    ASSERT_TRUE(tapistandin::PostCallback(app, 0, 3, 0));
    ASSERT_TRUE(tapistandin::PostCallback(app, 0, 2, 0));
    queued.SetEvent();
    // Signalled only after Close has returned, so the state read below is final.
    ASSERT_EQ(closed.WaitFor(kWaitMs), TWaitResult::wrSignaled);
    EXPECT_FALSE(line.Active());
    EXPECT_EQ(tapistandin::OpenUsages(), 0u);
    EXPECT_FALSE(tapistandin::PostCallback(app, 0, 2, 0));
    // What was still queued behind the close is dropped.
    EXPECT_TRUE(Log.Entries().empty());
    // The usage's thread ended on its own; opening again collects it.
    line.Open();
    EXPECT_TRUE(line.Active());
}

// Posts callbacks to a usage from a thread of its own until destroyed, in
// small batches, so that the queue stays short while a callback is nearly
// always being delivered.
class TCallbackFlood {
public:
    // The thread starts in this initialiser and reads the other members at once, so FThread must
    // stay the last one declared.
    explicit TCallbackFlood(TLineAppHandle aLineApp) : FLineApp(aLineApp), FThread([this] { Run(); }) {}
    ~TCallbackFlood()
    {
        // The flag has to be set before the join, or Run would never leave its loop.
        FStop = true;
        FThread.join();
    }
    void SetLineApp(TLineAppHandle aLineApp) { FLineApp = aLineApp; }

private:
    void Run()
    {
        while (!FStop) {
            // The result is ignored: posting to a closed usage is refused, and the loop simply
            // goes on until it gets a new handle or is stopped.
            for (int i = 0; i < 8; ++i)
                tapistandin::PostCallback(FLineApp, 0, 2, 1);
            tapistandin::WaitIdle(FLineApp, kWaitMs);
        }
    }
    std::atomic<TLineAppHandle> FLineApp;
    std::atomic<bool> FStop{false};
    std::thread FThread;  // owned; joined by the destructor
};

// Callbacks keep arriving while the process-wide line closes and while it is
// destroyed: none may run after Close returns, nor touch a destroyed object
// (the sanitizer builds watch the latter).
TEST_F(TAPIComTest, CallbacksDuringCloseAndDestruction)
{
    // Even rounds close the line, check the silence and open it again; odd rounds go straight to
    // destroying it under fire.
    for (int round = 0; round < 20; ++round) {
        auto scope = std::make_unique<TTAPILineScope>("Velmora Sorvik");
        TTAPILine* line = &scope->Line();
        std::atomic<unsigned> delivered{0};
        TEvent flowing;
        line->OnHandleCallback = [&, line](std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                                           std::uint32_t) {
            // Touches the object, which must still be alive.
            if (line->AppName() == "Velmora Sorvik" && ++delivered == 50)
                flowing.SetEvent();
        };
        AddLine(*line, "A", 1, Log);
        line->Open();
        // Declared after the scope, so it is still posting when the scope is destroyed below and
        // stops only at the end of the round.
        TCallbackFlood flood(line->LineApp());
        // Fifty deliveries prove that callbacks are really flowing, so the close or destruction
        // lands among them and not before the first.
        ASSERT_EQ(flowing.WaitFor(kWaitMs), TWaitResult::wrSignaled);

        if (round % 2 == 0) {
            const TLineAppHandle app = line->LineApp();
            line->Close();
            // Read after Close has returned. A callback finishing later would raise the counter
            // and break the comparison below.
            const unsigned atClose = delivered;
            EXPECT_EQ(tapistandin::OpenUsages(), 0u);
            EXPECT_FALSE(tapistandin::PostCallback(app, 0, 2, 1));
            EXPECT_EQ(delivered, atClose);
            // Open again and let the scope's destruction close it.
            delivered = 0;
            // Both the count and the event start over, so the next wait needs fifty deliveries
            // from the new usage and is not satisfied by the old signal.
            flowing.ResetEvent();
            line->Open();
            // Until this call the flood still posts to the old, closed handle.
            flood.SetLineApp(line->LineApp());
            ASSERT_EQ(flowing.WaitFor(kWaitMs), TWaitResult::wrSignaled);
        }
        scope.reset();
        EXPECT_EQ(tapistandin::OpenUsages(), 0u);
        // Line A logs every delivery; emptying the log keeps it from growing over all the rounds.
        Log.Clear();
    }
}

}  // namespace
}  // namespace sorvik
