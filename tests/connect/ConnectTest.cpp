/*
 * Drives connections and loggers through recording subclasses that append each step to a journal,
 * which the tests compare with the expected sequence. The connection tests cover opening, closing,
 * failures in either, deferred opening while loading, and destruction. The logger tests build on
 * the same open and close events and add channel filtering, formatting, automatic opening and
 * error reporting. Switches such as FailOpen and FailWrite make a chosen step throw.
 */
#include "connect/Connect.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace sorvik;

namespace {

// A connection that records every step of the state machine.
class TRecordingConnection : public TConnection {
public:
    // Pass a journal that outlives the object when the steps of its destruction matter; OwnJournal
    // disappears together with the connection.
    explicit TRecordingConnection(TComponent* aOwner = nullptr, std::vector<std::string>* aJournal = nullptr)
        : TConnection(aOwner), Journal(aJournal ? aJournal : &OwnJournal)
    {
        BeforeOpen = [this](TConnection*) { Journal->push_back("BeforeOpen"); };
        AfterOpen = [this](TConnection*) { Journal->push_back("AfterOpen"); };
        BeforeClose = [this](TConnection*) { Journal->push_back("BeforeClose"); };
        AfterClose = [this](TConnection*) { Journal->push_back("AfterClose"); };
    }
    // Called from this destructor because DoClose is virtual: once the base destructor runs, the
    // override here can no longer be reached and the journal member is gone.
    ~TRecordingConnection() override { CloseForDestroy(); }

    std::vector<std::string> OwnJournal;
    std::vector<std::string>* Journal;
    bool FailOpen = false;
    bool FailClose = false;

protected:
    void DoOpen() override
    {
        // Recorded before the throw, so a refused attempt shows up in the journal too.
        Journal->push_back("DoOpen");
        if (FailOpen)
            throw EConnectError("open refused");
    }
    void DoClose() override
    {
        Journal->push_back("DoClose");
        if (FailClose)
            throw EConnectError("close refused");
    }
};

using Steps = std::vector<std::string>;

}  // namespace

TEST(Connection, OpenAndCloseRunTheirSequences)
{
    TRecordingConnection c;
    c.Open();
    EXPECT_TRUE(c.Active());
    c.Open();  // already open: nothing
    c.Close();
    EXPECT_FALSE(c.Active());
    c.Close();
    EXPECT_EQ(c.OwnJournal, (Steps{"BeforeOpen", "DoOpen", "AfterOpen", "BeforeClose", "DoClose", "AfterClose"}));
}

TEST(Connection, FailedOpenClosesAndRethrowsTheSameError)
{
    TRecordingConnection c;
    c.FailOpen = true;
    try {
        c.Open();
        FAIL() << "no exception";
    } catch (const EConnectError& e) {
        EXPECT_STREQ(e.what(), "open refused");
    }
    EXPECT_FALSE(c.Active());
    // DoClose cleans up after the failed DoOpen, without the close events, and AfterOpen is not
    // reached.
    EXPECT_EQ(c.OwnJournal, (Steps{"BeforeOpen", "DoOpen", "DoClose"}));
}

// The cleanup after a failed open can throw as well. Its error then replaces "open refused", and
// the connection still ends up inactive.
TEST(Connection, CloseWorkErrorOfAFailedOpenWins)
{
    TRecordingConnection c;
    c.FailOpen = true;
    c.FailClose = true;
    try {
        c.Open();
        FAIL() << "no exception";
    } catch (const EConnectError& e) {
        EXPECT_STREQ(e.what(), "close refused");
    }
    EXPECT_FALSE(c.Active());
}

TEST(Connection, ErrorsOfTheEventsAndTheCloseWork)
{
    TRecordingConnection c;
    // Replaces the recording handler, so an empty journal shows that DoOpen was not reached.
    c.BeforeOpen = [](TConnection*) { throw EConnectError("no"); };
    EXPECT_THROW(c.Open(), EConnectError);
    EXPECT_TRUE(c.OwnJournal.empty());  // nothing else happened

    TRecordingConnection d;
    d.AfterOpen = [](TConnection*) { throw EConnectError("after"); };
    EXPECT_THROW(d.Open(), EConnectError);
    EXPECT_TRUE(d.Active());  // stays open

    d.BeforeClose = [](TConnection*) { throw EConnectError("stay"); };
    EXPECT_THROW(d.Close(), EConnectError);
    EXPECT_TRUE(d.Active());

    // Without the throwing handler, Close now gets as far as DoClose; the failure there leaves the
    // connection active.
    d.BeforeClose = nullptr;
    d.FailClose = true;
    EXPECT_THROW(d.Close(), EConnectError);
    EXPECT_TRUE(d.Active());
    // The connection is still open, so its destructor will run DoClose once more; clearing the
    // flag keeps that call from throwing during destruction.
    d.FailClose = false;
}

TEST(Connection, CheckActiveAndInactiveMessages)
{
    TRecordingConnection c;
    EXPECT_NO_THROW(c.CheckInactive());
    try {
        c.CheckActive();
        FAIL();
    } catch (const EConnectError& e) {
        EXPECT_STREQ(e.what(), "Connection is inactive");
    }
    c.Open();
    EXPECT_NO_THROW(c.CheckActive());
    try {
        c.CheckInactive();
        FAIL();
    } catch (const EConnectError& e) {
        EXPECT_STREQ(e.what(), "Connection is active");
    }
}

// While loading, SetActive(true) is only remembered in StreamedActive. EndLoading then performs
// the real open with its usual three steps.
TEST(Connection, LoadingDefersTheOpenToLoaded)
{
    TRecordingConnection c;
    c.BeginLoading();
    c.SetActive(true);
    c.SetActive(false);  // ignored while loading
    EXPECT_FALSE(c.Active());
    EXPECT_TRUE(c.StreamedActive());
    EXPECT_TRUE(c.OwnJournal.empty());
    c.EndLoading();
    EXPECT_TRUE(c.Active());
    EXPECT_EQ(c.OwnJournal, (Steps{"BeforeOpen", "DoOpen", "AfterOpen"}));
}

TEST(Connection, DestroyingRunsOnlyTheCloseWork)
{
    // Declared outside the block so that it can be read after the connection is destroyed.
    Steps journal;
    {
        TRecordingConnection c(nullptr, &journal);
        c.Open();
        // Drops the steps of the open, leaving just what destruction adds: the close work without
        // BeforeClose or AfterClose.
        journal.clear();
    }
    EXPECT_EQ(journal, (Steps{"DoClose"}));
}

TEST(Connection, OwnerDestroysItsChildrenClosingThem)
{
    Steps journal;
    {
        TRecordingConnection owner(nullptr, &journal);
        auto* child = owner.CreateOwned<TRecordingConnection>(&journal);
        child->SetName("child");
        EXPECT_EQ(child->Owner(), &owner);
        EXPECT_EQ(owner.ComponentCount(), 1u);
        child->Open();
        journal.clear();
    }
    // The owner was never opened, so the single DoClose belongs to the child.
    EXPECT_EQ(journal, (Steps{"DoClose"}));
}

// ---- loggers ----

namespace {

// DoOpen and DoClose leave no entries here, unlike in TRecordingConnection, so the journal holds
// only events, successful writes and reported errors.
class TRecordingLogger : public TLogger {
public:
    explicit TRecordingLogger(TComponent* aOwner = nullptr) : TLogger(aOwner)
    {
        BeforeOpen = [this](TConnection*) { Journal.push_back("BeforeOpen"); };
        AfterOpen = [this](TConnection*) { Journal.push_back("AfterOpen"); };
        BeforeClose = [this](TConnection*) { Journal.push_back("BeforeClose"); };
        AfterClose = [this](TConnection*) { Journal.push_back("AfterClose"); };
        OnException = [this](TLogger*, const std::exception& E) { Journal.push_back(std::string("E:") + E.what()); };
    }
    ~TRecordingLogger() override { CloseForDestroy(); }

    Steps Journal;
    std::string Output;
    bool FailWrite = false;
    bool FailOpen = false;

protected:
    void DoOpen() override
    {
        if (FailOpen)
            throw EConnectError("cannot open");
    }
    void DoClose() override {}
    void WriteLog(const std::string& aText) override
    {
        if (FailWrite)
            throw EConnectError("write failed");
        Journal.push_back("Write");
        Output += aText;
    }
    // The result is what reaches WriteLog: name "n", channel 7 and "text" become "n/7:text" and a
    // newline.
    void FormatLog(const std::string& aLogName, std::uint8_t aChannel, std::string aText, std::string& aResult) override
    {
        aResult = aLogName + "/" + std::to_string(aChannel) + ":" + aText + "\n";
    }
};

}  // namespace

// With the logger closed and AutoOpen off, the text is dropped before AcceptChannel is even asked.
TEST(Logger, ClosedLoggerWithoutAutoOpenDropsTheTextUnseen)
{
    TRecordingLogger l;
    bool asked = false;
    l.AcceptChannel = [&](TLogger*, const std::string&, std::uint8_t, bool&) { asked = true; };
    l.Log("n", 1, "text");
    EXPECT_FALSE(asked);
    EXPECT_TRUE(l.Journal.empty());
    EXPECT_TRUE(l.Output.empty());
}

// A closed logger with AutoOpen goes through a complete open and close around the one write, and
// is inactive again when Log returns.
TEST(Logger, AutoOpenOpensWritesAndClosesForEachCall)
{
    TRecordingLogger l;
    l.SetAutoOpen(true);
    l.Log("n", 7, "text");
    EXPECT_FALSE(l.Active());
    EXPECT_EQ(l.Journal, (Steps{"BeforeOpen", "AfterOpen", "Write", "BeforeClose", "AfterClose"}));
    EXPECT_EQ(l.Output, "n/7:text\n");
}

TEST(Logger, OpenLoggerStaysOpenAndAutoOpenCannotChange)
{
    TRecordingLogger l;
    l.Open();
    // Removes the entries of the explicit Open; the lone "Write" below then shows that Log neither
    // reopens nor closes a logger that was already open.
    l.Journal.clear();
    l.Log("", 1, "a");
    EXPECT_TRUE(l.Active());
    EXPECT_EQ(l.Journal, (Steps{"Write"}));
    // AutoOpen can be changed only while the logger is closed; the refused call leaves the old
    // value in place.
    EXPECT_THROW(l.SetAutoOpen(true), EConnectError);
    EXPECT_FALSE(l.AutoOpen());
}

TEST(Logger, RefusedChannelOpensNothing)
{
    TRecordingLogger l;
    l.SetAutoOpen(true);
    // The question comes before the automatic open, so refusing channel 3 leaves no BeforeOpen in
    // the journal, while channel 4 passes and is written.
    l.AcceptChannel = [](TLogger*, const std::string&, std::uint8_t aChannel, bool& aAccept) {
        aAccept = aChannel != 3;
    };
    l.Log("n", 3, "x");
    EXPECT_TRUE(l.Journal.empty());
    l.Log("n", 4, "y");
    EXPECT_EQ(l.Output, "n/4:y\n");
}

TEST(Logger, ErrorsGoToOnExceptionAndTheLoggerIsClosedAgain)
{
    TRecordingLogger l;
    l.SetAutoOpen(true);
    l.FailWrite = true;
    EXPECT_NO_THROW(l.Log("n", 1, "x"));
    EXPECT_FALSE(l.Active());
    // The logger is closed before the error is reported, so OnException runs last and finds it
    // inactive.
    EXPECT_EQ(l.Journal, (Steps{"BeforeOpen", "AfterOpen", "BeforeClose", "AfterClose", "E:write failed"}));

    TRecordingLogger m;
    m.SetAutoOpen(true);
    m.FailOpen = true;
    EXPECT_NO_THROW(m.Log("n", 1, "x"));
    EXPECT_FALSE(m.Active());
    // A failed open never became active, so neither AfterOpen nor the close events occur, only the
    // report.
    EXPECT_EQ(m.Journal, (Steps{"BeforeOpen", "E:cannot open"}));

    TRecordingLogger quiet;  // no handler: swallowed
    // Removes the handler that the constructor installed; even with nobody to tell, Log must not
    // throw into its caller.
    quiet.OnException = nullptr;
    quiet.SetAutoOpen(true);
    quiet.FailWrite = true;
    EXPECT_NO_THROW(quiet.Log("n", 1, "x"));
}

TEST(Logger, NilLoggerReferenceIsHarmless)
{
    EXPECT_NO_THROW(Log(nullptr, "n", 1, "x"));
}

// TRecordingLogger takes no lock of its own around Output and Journal, so the calls must be
// serialised inside Log, including the automatic open and close around each write.
TEST(Logger, CallsFromManyThreadsNeverInterleave)
{
    TRecordingLogger l;
    l.SetAutoOpen(true);
    constexpr int kThreads = 4, kCalls = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&l, t] {
            for (int i = 0; i < kCalls; ++i)
                l.Log("t" + std::to_string(t), 1, std::string(20, static_cast<char>('a' + t)));
        });
    // All threads must have finished before Output is read below without a lock.
    for (auto& th : threads)
        th.join();
    // Each of the 2000 lines has a 5-character prefix such as "t0/1:", 20 letters and a newline,
    // which makes 52000 characters; a lost or doubled write changes the total.
    EXPECT_EQ(l.Output.size(), static_cast<std::size_t>(kThreads * kCalls) * std::string("t0/1:").size() +
                                   static_cast<std::size_t>(kThreads * kCalls) * 21);
    // every line is whole
    std::size_t pos = 0;
    while (pos < l.Output.size()) {
        const std::size_t nl = l.Output.find('\n', pos);
        ASSERT_NE(nl, std::string::npos);
        const std::string line = l.Output.substr(pos, nl - pos);
        // The last letter tells which thread wrote the line: 'c' means t2, so the line must be
        // "t2/1:" and twenty times 'c'. A piece from another thread would break the match.
        const char c = line.back();
        EXPECT_EQ(line, "t" + std::to_string(c - 'a') + "/1:" + std::string(20, c));
        pos = nl + 1;
    }
}

// conn itself is never opened, so forwarding does not depend on its own active state. The logger
// does have to be open, as its AutoOpen is off.
TEST(LogConnection, FormatEventRewritesWhatTheLoggerReceives)
{
    class TPlain : public TLogConnection {
    protected:
        void DoOpen() override {}
        void DoClose() override {}
    } conn;
    TRecordingLogger l;
    l.Open();
    conn.SetLogName("client");
    conn.Log(9, "dropped");  // no logger: dropped after the format event
    conn.SetLogger(&l);
    // The handler changes the text in place through the reference, before the logger adds name and
    // channel: "body" becomes "[body]" and then "client/9:[body]".
    conn.OnFormatLog = [](TLogConnection*, std::uint8_t aChannel, std::string& aText) { aText = "[" + aText + "]"; };
    conn.Log(9, "body");
    EXPECT_EQ(l.Output, "client/9:[body]\n");
}
