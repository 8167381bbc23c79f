// The callback events of the message store, on each kind: one for each
// final state of a row with a callback and each report applied to it,
// written with the change; claimed in order per row, the next only once the
// one before it was posted or given up; on a shared store never claimed by
// two instances at once. A journaled row keeps its callback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <thread>

#include "../PgTestDb.h"
#include "StoreKindTest.h"
#include "store/OutboxRecord.h"
#include "store/pg/PgMessageStore.h"
#include "store/sqlite/SqliteMessageStore.h"

namespace sorvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string NextId()
{
    static std::atomic<int> ids{0};
    return "cb-" + std::to_string(getpid()) + "-" + std::to_string(++ids);
}

TOutboxMessage Row(const std::string& aCallback)
{
    TOutboxMessage m;
    m.To = "+4917";
    m.Body = "hello";
    m.Callback = aCallback;
    return m;
}

std::vector<std::string> States(const std::vector<TCallbackEvent>& aEvents)
{
    std::vector<std::string> states;
    for (const TCallbackEvent& e : aEvents)
        states.push_back(e.State + (e.State == "report" ? ":" + e.ReportType : ""));
    return states;
}

class CallbackKindTest : public sorvik::testing::TStoreKindTest {
protected:
    CallbackKindTest() : TStoreKindTest("sorvik-callback-", "one") {}
    // Claims and settles row aId as aState (a retry first, when asked).
    std::string Send(std::int64_t aId, TOutboxState aState, bool aRetryFirst = false)
    {
        TOutboxClaim c = FStore->ClaimNext("ACC", NextId);
        EXPECT_TRUE(c.Message && c.Message->Id == aId);
        if (aRetryFirst) {
            FStore->SettleOutbox(aId, TOutboxState::osFailed, "reset", std::chrono::system_clock::now());
            c = FStore->ClaimNext("ACC", NextId);
            EXPECT_TRUE(c.Message && c.Message->Id == aId);
        }
        FStore->SettleOutbox(aId, aState, aState == TOutboxState::osAccepted ? "" : "no such number");
        return c.Message ? c.Message->MsgID : std::string();
    }
};

TEST_P(CallbackKindTest, EachFinalStateAndReportIsAnEventPostedInOrderPerRow)
{
    const auto ids = FStore->Enqueue({Row("http://127.0.0.1:1/a"), Row("http://127.0.0.1:1/b"), Row("")});
    EXPECT_EQ(FStore->FindOutbox(ids[0])->Callback, "http://127.0.0.1:1/a");
    // A failure that is retried changes no state a receiver is told.
    const std::string msgA = Send(ids[0], TOutboxState::osAccepted, true);
    Send(ids[1], TOutboxState::osRefused);
    const std::string msgC = Send(ids[2], TOutboxState::osAccepted);
    const TStoreTime t0 = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
    // Reports: by the sender's own apply, and by the store's when one is put.
    for (const std::string& msg : {msgA, msgC}) {
        TSubmission sub;
        sub.MsgID = msg;
        sub.Account = "ACC";
        sub.To = "+4917";
        sub.Accepted = true;
        sub.SubmittedAt = t0;
        FStore->RecordSubmission(sub);
        EXPECT_TRUE(FStore->ApplyReport("ACC", msg, "buffered", "1", "on its way", t0 + 1s));
    }
    EXPECT_TRUE(FStore->ApplyReport("ACC", msgA, "older", "1", "out of order", t0));  // replaces nothing
    TInboxItem report;
    report.Kind = TInboxKind::ikReport;
    report.Account = "ACC";
    report.MsgID = msgA;
    report.Code = "0";
    report.Body = "delivered \xC3\xBC";
    report.ReportType = "delivered";
    report.ReportAt = t0 + 2s;
    FStore->Put(report);

    const auto a = FStore->CallbackEvents(ids[0]);
    EXPECT_EQ(States(a), (std::vector<std::string>{"accepted", "report:buffered", "report:delivered"}));
    EXPECT_EQ(States(FStore->CallbackEvents(ids[1])), (std::vector<std::string>{"refused"}));
    EXPECT_TRUE(FStore->CallbackEvents(ids[2]).empty());
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[2].ReportCode, "0");
    EXPECT_EQ(a[2].ReportDescription, "delivered \xC3\xBC");
    EXPECT_EQ(a[2].At, t0 + 2s);
    EXPECT_EQ(a[0].MsgID, msgA);
    EXPECT_EQ(a[0].Url, "http://127.0.0.1:1/a");
    EXPECT_EQ(FStore->CallbackEvents(ids[1])[0].Detail, "no such number");
    ASSERT_TRUE(FStore->OldestPendingCallback());

    // Of each row its first event only; one that waits holds back its row's.
    const auto now = std::chrono::system_clock::now();
    auto claimed = FStore->ClaimCallbacks(16, 30s, now);
    ASSERT_EQ(claimed.size(), 2u);
    EXPECT_EQ(claimed[0].Id, a[0].Id);
    EXPECT_TRUE(FStore->SettleCallback(a[0].Id, TCallbackStatus::csPending, "answered 500", now + 10s));
    claimed = FStore->ClaimCallbacks(16, 30s, now);
    ASSERT_EQ(claimed.size(), 1u);
    EXPECT_EQ(claimed[0].State, "refused");
    EXPECT_TRUE(FStore->SettleCallback(claimed[0].Id, TCallbackStatus::csPosted, ""));
    EXPECT_TRUE(FStore->ClaimCallbacks(16, 30s, now).empty());
    // Then in order: posted, given up (which lets the next go), posted.
    const TCallbackStatus outcomes[] = {TCallbackStatus::csPosted, TCallbackStatus::csGaveUp,
                                        TCallbackStatus::csPosted};
    for (std::size_t i = 0; i < 3; ++i) {
        claimed = FStore->ClaimCallbacks(16, 30s, now + 11s);
        ASSERT_EQ(claimed.size(), 1u);
        EXPECT_EQ(claimed[0].Id, a[i].Id);
        EXPECT_TRUE(FStore->SettleCallback(claimed[0].Id, outcomes[i], i == 1 ? "answered 410" : ""));
        EXPECT_FALSE(FStore->SettleCallback(claimed[0].Id, TCallbackStatus::csPosted, ""));  // settled once
    }
    EXPECT_TRUE(FStore->ClaimCallbacks(16, 30s, now + 11s).empty());
    EXPECT_FALSE(FStore->OldestPendingCallback());
    const auto done = FStore->CallbackEvents(ids[0]);
    EXPECT_EQ(done[0].Attempts, 2);
    EXPECT_EQ(done[0].Status, TCallbackStatus::csPosted);
    EXPECT_EQ(done[1].Status, TCallbackStatus::csGaveUp);
    EXPECT_EQ(done[1].LastError, "answered 410");
}

// The gateway may report before the sender records its answer: the report
// waits for the row's state and is posted after it.
TEST_P(CallbackKindTest, AReportBeforeTheRowsStateGoesAfterIt)
{
    const auto ids = FStore->Enqueue({Row("http://127.0.0.1:1/a")});
    const TOutboxClaim c = FStore->ClaimNext("ACC", NextId);
    ASSERT_TRUE(c.Message);
    TSubmission sub;
    sub.MsgID = c.Message->MsgID;
    sub.Account = "ACC";
    sub.Accepted = true;
    sub.SubmittedAt = std::chrono::system_clock::now();
    FStore->RecordSubmission(sub);
    EXPECT_TRUE(FStore->ApplyReport("ACC", sub.MsgID, "delivered", "0", "", sub.SubmittedAt));
    EXPECT_TRUE(FStore->ClaimCallbacks(16, 30s).empty());  // the row is still being sent
    FStore->SettleOutbox(ids[0], TOutboxState::osAccepted, "");
    std::vector<std::string> posted;
    for (int i = 0; i < 3; ++i)
        for (const TCallbackEvent& e : FStore->ClaimCallbacks(16, 30s)) {
            posted.push_back(e.State);
            EXPECT_TRUE(FStore->SettleCallback(e.Id, TCallbackStatus::csPosted, ""));
        }
    EXPECT_EQ(posted, (std::vector<std::string>{"accepted", "report"}));
}

TEST_P(CallbackKindTest, AnEventIsClaimedByOneInstanceAtATimeUntilItsLeaseRunsOut)
{
    if (!Pg())
        GTEST_SKIP() << "one process owns an SQLite store";
    const auto ids = FStore->Enqueue({Row("http://127.0.0.1:1/a"), Row("http://127.0.0.1:1/b")});
    Send(ids[0], TOutboxState::osAccepted);
    Send(ids[1], TOutboxState::osAccepted);
    auto other = Make("two");
    other->Open(FLocation);
    const auto mine = FStore->ClaimCallbacks(1, 1s);
    ASSERT_EQ(mine.size(), 1u);
    const auto theirs = other->ClaimCallbacks(16, 30s);
    ASSERT_EQ(theirs.size(), 1u);
    EXPECT_NE(theirs[0].Id, mine[0].Id);
    EXPECT_FALSE(other->SettleCallback(mine[0].Id, TCallbackStatus::csPosted, ""));
    std::this_thread::sleep_for(1500ms);
    // The lease ran out (the instance died): the other takes it over.
    const auto taken = other->ClaimCallbacks(16, 30s);
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].Id, mine[0].Id);
    EXPECT_FALSE(FStore->SettleCallback(mine[0].Id, TCallbackStatus::csPosted, ""));
    EXPECT_TRUE(other->SettleCallback(mine[0].Id, TCallbackStatus::csPosted, ""));
}

INSTANTIATE_TEST_SUITE_P(Kinds, CallbackKindTest, ::testing::Values("sqlite", "pg"),
                         [](const ::testing::TestParamInfo<const char*>& aInfo) { return std::string(aInfo.param); });

// The outbox journal keeps a row's callback; a record without one is
// written as before, so a journal left by an older run still reads.
TEST(CallbackJournalTest, AJournaledRowKeepsItsCallback)
{
    TOutboxRecord record;
    record.FirstId = 7;
    record.QueuedAtMs = 1700000000000;
    record.Rows = {Row(""), Row("https://hooks.example/x?t=1")};
    const auto back = DecodeOutboxRecord(EncodeOutboxRecord(record));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Rows[0].Callback, "");
    EXPECT_EQ(back->Rows[1].Callback, "https://hooks.example/x?t=1");
    record.Rows.pop_back();
    EXPECT_EQ(EncodeOutboxRecord(record)[0], 'O');

    const fs::path dir = fs::temp_directory_path() / ("sorvik-callback-journal-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    {
        TSqliteMessageStore store;
        store.Open((dir / "store.db").string());
        ASSERT_TRUE(store.OpenOutboxJournal());
        const auto ids = store.Enqueue({Row("http://127.0.0.1:9/cb")});
        EXPECT_EQ(store.FindOutbox(ids[0])->Callback, "http://127.0.0.1:9/cb");
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace sorvik
