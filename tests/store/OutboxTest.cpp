// The outbox of the message store: order, the message id kept across
// retries, the history of states, rows written with SQL by other programs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>

#include "../PgTestDb.h"
#include "StoreKindTest.h"
#include "store/pg/PgMessageStore.h"
#include "store/sqlite/Sqlite.h"
#include "store/sqlite/SqliteMessageStore.h"

namespace sorvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Takes rows through the life of an outbox and checks what the store then reports of them. A row
// goes in with Enqueue, ClaimNext marks it as being sent and gives it a message id, and
// SettleOutbox records how the attempt ended. The parameterised tests see the store only through
// its base class, so each kind must behave alike; the others need SQLite, since they write to the
// file with SQL of their own. This counter is shared by all tests of the process, so a new id is
// never a repeat.
std::atomic<int> gIds{0};
std::string NextId()
{
    return "id-" + std::to_string(++gIds);
}

// Both arguments are strings, so a call that swaps number and body still compiles.
TOutboxMessage Text(const std::string& aTo, const std::string& aText)
{
    TOutboxMessage M;
    M.To = aTo;
    M.Body = aText;
    return M;
}

// The history in the order the store returns it. Tests compare the whole list, so a missing, extra
// or misplaced event fails them.
std::vector<std::string> States(TMessageStore& aStore, std::int64_t aId)
{
    std::vector<std::string> States;
    for (const TOutboxEvent& E : aStore.OutboxEvents(aId))
        States.push_back(E.State);
    return States;
}

class OutboxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Process id and test name keep tests that run side by side out of each other's files.
        FDir = fs::temp_directory_path() / ("sorvik-outbox-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(FDir);
        fs::create_directories(FDir);
        FFile = (FDir / "store.db").string();
        FStore.Open(FFile);
    }
    void TearDown() override
    {
        // The store lets go of its file before the directory is deleted.
        FStore.Close();
        fs::remove_all(FDir);
    }

    fs::path FDir;
    std::string FFile;
    TSqliteMessageStore FStore;
};

// The outbox's promises that every kind of store keeps, run on each.
class OutboxKindTest : public sorvik::testing::TStoreKindTest {
protected:
    OutboxKindTest() : TStoreKindTest("sorvik-outbox-", "outbox-test") {}
};

TEST_P(OutboxKindTest, RowsGoInOrderAndTheIdIsKeptOverRetries)
{
    TMessageStore& Store = *FStore;
    const auto Ids = Store.Enqueue({Text("1", "first"), Text("1", "second \xE2\x82\xAC")});
    ASSERT_EQ(Ids.size(), 2u);
    // The claims below are given times counted from T0, so the test reaches the retry without
    // sleeping.
    const TStoreTime T0 = std::chrono::system_clock::now();

    TOutboxClaim C = Store.ClaimNext("ACC", NextId, T0);
    ASSERT_TRUE(C.Message);
    EXPECT_EQ(C.Message->Id, Ids[0]);
    EXPECT_EQ(C.Message->Body, "first");
    EXPECT_EQ(C.Message->Attempts, 1);
    const std::string MsgID = C.Message->MsgID;
    EXPECT_FALSE(MsgID.empty());
    EXPECT_EQ(C.Message->Account, "ACC");

    // A transport failure: queued again for later, and the row after it waits.
    Store.SettleOutbox(Ids[0], TOutboxState::osFailed, "reset", T0 + 10s);
    // One second in, the retry due at ten is still ahead. The second row is not handed out in its
    // place; WaitUntil says when to ask again.
    C = Store.ClaimNext("ACC", NextId, T0 + 1s);
    EXPECT_FALSE(C.Message);
    ASSERT_TRUE(C.WaitUntil);
    // Cut to milliseconds on both sides, since the system clock may tick finer than that.
    EXPECT_EQ(std::chrono::time_point_cast<std::chrono::milliseconds>(*C.WaitUntil),
              std::chrono::time_point_cast<std::chrono::milliseconds>(T0 + 10s));

    // Eleven seconds is past the retry time. Another account asks, to show that the first claim
    // fixed both id and account.
    C = Store.ClaimNext("OTHER", NextId, T0 + 11s);
    ASSERT_TRUE(C.Message);
    EXPECT_EQ(C.Message->Id, Ids[0]);
    EXPECT_EQ(C.Message->MsgID, MsgID);    // the same id on the retry
    EXPECT_EQ(C.Message->Account, "ACC");  // and the account it was made for
    EXPECT_EQ(C.Message->Attempts, 2);
    Store.SettleOutbox(Ids[0], TOutboxState::osAccepted, "");

    C = Store.ClaimNext("ACC", NextId, T0 + 12s);
    ASSERT_TRUE(C.Message);
    EXPECT_EQ(C.Message->Id, Ids[1]);
    EXPECT_EQ(C.Message->Body, "second \xE2\x82\xAC");
    Store.SettleOutbox(Ids[1], TOutboxState::osRefused, "ISUC_NO_CREDIT");
    // A refusal is final: unlike the failed row, this one is not offered again.
    EXPECT_FALSE(Store.ClaimNext("ACC", NextId, T0 + 13s).Message);

    // Each claim adds "sending" and each settling its outcome; the retry adds no second "queued".
    EXPECT_EQ(States(Store, Ids[0]), (std::vector<std::string>{"queued", "sending", "failed", "sending", "accepted"}));
    EXPECT_EQ(States(Store, Ids[1]), (std::vector<std::string>{"queued", "sending", "refused"}));
    EXPECT_EQ(Store.FindOutbox(Ids[1])->State, TOutboxState::osRefused);
    EXPECT_EQ(Store.FindOutbox(Ids[1])->Detail, "ISUC_NO_CREDIT");
    EXPECT_EQ(Store.FindOutboxByMsgID(MsgID)->Id, Ids[0]);
    const TOutboxCounts N = Store.CountOutbox();
    EXPECT_EQ(N.Accepted, 1);
    EXPECT_EQ(N.Refused, 1);
    // Counts go by the present state: the first row once failed, but now counts as accepted only.
    EXPECT_EQ(N.Queued + N.Sending + N.Failed, 0);
}

// Several sessions claim at once: a row in flight or waiting for its retry
// holds back the later rows to its own number and no others, and two rows
// of one number are never in flight together.
TEST_P(OutboxKindTest, ClaimsAtOnceKeepTheOrderPerNumberOnly)
{
    TMessageStore& Store = *FStore;
    const auto Ids =
        Store.Enqueue({Text("A", "a1"), Text("A", "a2"), Text("B", "b1"), Text("B", "b2"), Text("C", "c1")});
    const TStoreTime T0 = std::chrono::system_clock::now();
    auto ClaimedId = [&](TStoreTime aAt) {
        const TOutboxClaim C = Store.ClaimNext("ACC", NextId, aAt);
        return C.Message ? C.Message->Id : 0;
    };
    EXPECT_EQ(ClaimedId(T0), Ids[0]);
    EXPECT_EQ(ClaimedId(T0), Ids[2]);  // a2 waits for a1, in flight
    EXPECT_EQ(ClaimedId(T0), Ids[4]);
    EXPECT_EQ(ClaimedId(T0), 0);  // a2 and b2 wait for the rows in flight
    const std::string A1Id = Store.FindOutbox(Ids[0])->MsgID;

    Store.SettleOutbox(Ids[0], TOutboxState::osFailed, "reset", T0 + 10s);
    const TOutboxClaim Waiting = Store.ClaimNext("ACC", NextId, T0 + 1s);
    EXPECT_FALSE(Waiting.Message);  // a2 waits for a1's retry
    ASSERT_TRUE(Waiting.WaitUntil);
    EXPECT_EQ(std::chrono::time_point_cast<std::chrono::milliseconds>(*Waiting.WaitUntil),
              std::chrono::time_point_cast<std::chrono::milliseconds>(T0 + 10s));
    Store.SettleOutbox(Ids[2], TOutboxState::osAccepted, "");
    EXPECT_EQ(ClaimedId(T0 + 2s), Ids[3]);  // past a1, which waits
    EXPECT_EQ(ClaimedId(T0 + 2s), 0);

    const TOutboxClaim Retry = Store.ClaimNext("ACC", NextId, T0 + 11s);
    ASSERT_TRUE(Retry.Message);
    EXPECT_EQ(Retry.Message->Id, Ids[0]);
    EXPECT_EQ(Retry.Message->MsgID, A1Id);
    EXPECT_EQ(ClaimedId(T0 + 11s), 0);
    Store.SettleOutbox(Ids[0], TOutboxState::osAccepted, "");
    EXPECT_EQ(ClaimedId(T0 + 12s), Ids[1]);
}

TEST_P(OutboxKindTest, ARowInFlightWhenTheRunEndedIsClaimedAgainWithItsId)
{
    const auto Ids = FStore->Enqueue({Text("1", "a")});
    const TOutboxClaim First = FStore->ClaimNext("ACC", NextId);
    ASSERT_TRUE(First.Message);
    FStore->Close();  // the run ended while it was in flight

    // A second store on the same location plays the next run. The unsettled row comes back as a
    // second attempt under its first id.
    const auto Again = Make();
    Again->Open(FLocation);
    const TOutboxClaim Second = Again->ClaimNext("ACC", NextId);
    ASSERT_TRUE(Second.Message);
    EXPECT_EQ(Second.Message->Id, Ids[0]);
    EXPECT_EQ(Second.Message->MsgID, First.Message->MsgID);
    EXPECT_EQ(Second.Message->Attempts, 2);
}

// A long row's parts: their ids made at the first claim, the first the
// row's own, kept with the reference and the parts accepted over a run that
// ended between parts; a row of one SMS has none.
TEST_P(OutboxKindTest, ALongRowsPartsAreMadeAtItsFirstClaimAndKeptWithThoseAccepted)
{
    const auto Ids = FStore->Enqueue({Text("1", "long"), Text("2", "short")});
    int References = 0;
    const TOutboxPartsPlan Plan{[](const TOutboxMessage& aRow) { return aRow.Body == "long" ? 3u : 1u; },
                                [&](const std::string& aAccount, const std::string& aTo) {
                                    ++References;
                                    EXPECT_EQ(aAccount + aTo, "ACC1");
                                    return std::uint8_t{0xA7};
                                }};
    const TOutboxClaim First = FStore->ClaimNext("ACC", NextId, std::chrono::system_clock::now(), std::nullopt, Plan);
    ASSERT_TRUE(First.Message);
    const std::vector<TOutboxPart> Parts = First.Message->Parts;
    ASSERT_EQ(Parts.size(), 3u);
    EXPECT_EQ(Parts[0].MsgID, First.Message->MsgID);
    EXPECT_TRUE(Parts[1].MsgID != Parts[0].MsgID && Parts[2].MsgID != Parts[1].MsgID &&
                Parts[2].MsgID != Parts[0].MsgID);
    EXPECT_EQ(First.Message->Reference, 0xA7);
    FStore->SettleOutboxPart(Ids[0], 0);
    FStore->SettleOutboxPart(Ids[0], 1);
    const TOutboxClaim Short = FStore->ClaimNext("ACC", NextId, std::chrono::system_clock::now(), std::nullopt, Plan);
    ASSERT_TRUE(Short.Message);
    EXPECT_TRUE(Short.Message->Parts.empty());
    FStore->Close();  // the run ended with part 3 in flight

    const auto Again = Make();
    Again->Open(FLocation);
    const TOutboxClaim Second = Again->ClaimNext("ACC", NextId, std::chrono::system_clock::now(), std::nullopt, Plan);
    ASSERT_TRUE(Second.Message);
    EXPECT_EQ(Second.Message->Id, Ids[0]);
    EXPECT_EQ(Second.Message->Reference, 0xA7);
    ASSERT_EQ(Second.Message->Parts.size(), 3u);
    for (std::size_t i = 0; i < Parts.size(); ++i) {
        EXPECT_EQ(Second.Message->Parts[i].MsgID, Parts[i].MsgID) << i;
        EXPECT_EQ(Second.Message->Parts[i].Accepted, i < 2) << i;
    }
    EXPECT_EQ(References, 1);
}

// Without a counter of the caller's, a long row's reference is the store's
// counter per destination, taken in the claim's own transaction, so the
// window, send and the outbox never give one number the same one twice in
// a row.
TEST_P(OutboxKindTest, ALongRowsReferenceComesFromTheStoresCounter)
{
    const auto ids = FStore->Enqueue({Text("1", "long"), Text("1", "long")});
    const TOutboxPartsPlan plan{[](const TOutboxMessage&) { return std::size_t{2}; }, {}};
    const TOutboxClaim first = FStore->ClaimNext("ACC", NextId, std::chrono::system_clock::now(), std::nullopt, plan);
    ASSERT_TRUE(first.Message);
    FStore->SettleOutbox(ids[0], TOutboxState::osAccepted, "");
    const TOutboxClaim second = FStore->ClaimNext("ACC", NextId, std::chrono::system_clock::now(), std::nullopt, plan);
    ASSERT_TRUE(second.Message);
    EXPECT_EQ(second.Message->Reference, static_cast<std::uint8_t>(first.Message->Reference + 1));
    EXPECT_EQ(FStore->NextConcatReference("ACC", "1"), static_cast<std::uint8_t>(first.Message->Reference + 2));
}

TEST_F(OutboxTest, RowsWrittenWithSqlGetDefaultsAndAHistory)
{
    {
        TSqliteDb Db(FFile, TSqliteDb::omReadWriteCreate);
        // FStore has the same file open, so a lock is waited for, up to five seconds, before a
        // statement fails.
        Db.SetBusyTimeout(5000);
        Db.Exec("INSERT INTO outbox(to_number, body) VALUES('+491701', 'from a script')");
        Db.Exec("INSERT INTO outbox(to_number, binary, body, udh) VALUES('+491702', 1, '0500030A0201CAFE', 1)");
        // What is no state of the outbox is refused by the table itself.
        EXPECT_THROW(Db.Exec("INSERT INTO outbox(to_number, body, state) VALUES('1', 'x', 'sent')"), EStoreError);
    }
    const TOutboxClaim C = FStore.ClaimNext("ACC", NextId);
    ASSERT_TRUE(C.Message);
    EXPECT_EQ(C.Message->Body, "from a script");
    EXPECT_EQ(C.Message->Priority, 2);
    const auto Age = std::chrono::system_clock::now() - C.Message->QueuedAt;
    // Wide enough for a slow machine, yet a time stamp shifted by a time zone would fail.
    EXPECT_LT(std::chrono::abs(Age), 60s);
    // The script wrote no event itself, yet the history starts with "queued".
    EXPECT_EQ(States(FStore, C.Message->Id), (std::vector<std::string>{"queued", "sending"}));
    const auto Binary = FStore.FindOutbox(C.Message->Id + 1);
    ASSERT_TRUE(Binary);
    EXPECT_TRUE(Binary->Binary);
    EXPECT_TRUE(Binary->WithUDH);
}

TEST_F(OutboxTest, AStoreOfTheLastVersionGetsTheOutboxAndKeepsItsRows)
{
    FStore.Close();
    fs::remove(FFile);
    {
        TSqliteDb Db(FFile, TSqliteDb::omReadWriteCreate);
        // Version 2 as it was: only what the test needs to see kept.
        TSqliteMessageStore Fresh;
        Fresh.Open(FFile);
        TSubmission Sub;
        Sub.MsgID = "s1";
        Sub.Account = "acc1";
        Sub.To = "+4917";
        Sub.Body = "kept";
        Fresh.RecordSubmission(Sub);
        Fresh.Close();
        Db.Exec(
            "DROP TRIGGER callback_on_report; DROP TABLE callback_event; DROP TABLE outbox_part; DROP TABLE outbox_event; "
            "DROP TABLE outbox; DROP INDEX submission_parts; DROP TABLE concat_reference; "
            "ALTER TABLE submission DROP COLUMN parts_of; ALTER TABLE submission DROP COLUMN part_index; "
            "ALTER TABLE submission DROP COLUMN part_count; DROP INDEX inbox_parts; DROP INDEX inbox_unprocessed; "
            "ALTER TABLE inbox DROP COLUMN part_key; ALTER TABLE inbox DROP COLUMN part_index; "
            "ALTER TABLE inbox DROP COLUMN part_count; ALTER TABLE inbox DROP COLUMN held_at; "
            "CREATE INDEX inbox_unprocessed ON inbox(id) WHERE processed_at IS NULL; PRAGMA user_version = 2");
    }
    FStore.Open(FFile);
    EXPECT_TRUE(FStore.FindSubmission("acc1", "s1"));
    const auto Ids = FStore.Enqueue({Text("1", "after the migration")});
    EXPECT_EQ(States(FStore, Ids[0]), (std::vector<std::string>{"queued"}));
}

TEST_P(OutboxKindTest, ARetryTimeBeyondTheLongestWaitIsBroughtForwardOnce)
{
    TMessageStore& Store = *FStore;
    const auto Ids = Store.Enqueue({Text("1", "held")});
    const TStoreTime T0 = std::chrono::system_clock::now();
    ASSERT_TRUE(Store.ClaimNext("ACC", NextId, T0).Message);
    // A clock that was set far ahead when the retry was stored.
    const TStoreTime Far = T0 + std::chrono::hours(24 * 365 * 75);
    Store.SettleOutbox(Ids[0], TOutboxState::osFailed, "reset", Far);

    // Without a bound it waits as long as it says.
    TOutboxClaim C = Store.ClaimNext("ACC", NextId, T0 + 1s);
    EXPECT_FALSE(C.Message);
    EXPECT_TRUE(C.BroughtForward.empty());
    ASSERT_TRUE(C.WaitUntil);
    EXPECT_GT(*C.WaitUntil, T0 + 24h);
    // With one, it is brought forward to it, and said so once.
    C = Store.ClaimNext("ACC", NextId, T0 + 2s, 15min);
    EXPECT_FALSE(C.Message);
    ASSERT_EQ(C.BroughtForward.size(), 1u);
    EXPECT_EQ(C.BroughtForward[0].Id, Ids[0]);
    const auto Ms = [](TStoreTime aTime) { return std::chrono::time_point_cast<std::chrono::milliseconds>(aTime); };
    EXPECT_EQ(Ms(C.BroughtForward[0].Was), Ms(Far));
    EXPECT_EQ(Ms(C.BroughtForward[0].Now), Ms(T0 + 2s + 15min));
    ASSERT_TRUE(C.WaitUntil);
    EXPECT_EQ(Ms(*C.WaitUntil), Ms(T0 + 2s + 15min));
    C = Store.ClaimNext("ACC", NextId, T0 + 3s, 15min);
    EXPECT_FALSE(C.Message);
    EXPECT_TRUE(C.BroughtForward.empty());
    ASSERT_TRUE(C.WaitUntil);
    EXPECT_EQ(Ms(*C.WaitUntil), Ms(T0 + 2s + 15min));
    C = Store.ClaimNext("ACC", NextId, T0 + 3s + 15min, 15min);
    ASSERT_TRUE(C.Message);
    EXPECT_EQ(C.Message->Id, Ids[0]);
}

TEST_F(OutboxTest, ColumnsWrittenWithSqlThatHoldNoWholeNumberAreNamed)
{
    struct TCase {
        const char* Column;
        const char* Value;           // in SQL
        int TOutboxMessage::*Field;  // none: a flag
    };
    const TCase Cases[] = {
        {"priority", "'x'", &TOutboxMessage::Priority},
        {"priority", "''", &TOutboxMessage::Priority},
        {"priority", "0.5", &TOutboxMessage::Priority},
        {"validity", "x'00'", &TOutboxMessage::Validity},
        {"report", "4294967296", &TOutboxMessage::Report},
        {"pid", "-9223372036854775808", &TOutboxMessage::PID},
        {"binary", "'1'", nullptr},  // a text that is a number is stored as one
    };
    TSqliteDb Db(FFile, TSqliteDb::omReadWriteCreate);
    Db.SetBusyTimeout(5000);
    // The flags' CHECK keeps out what is not 0 or 1; a table without it
    // (made by hand) does not.
    Db.Exec("PRAGMA ignore_check_constraints = 1");
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(std::string(Case.Column) + " = " + Case.Value);
        Db.Exec(("INSERT INTO outbox(to_number, body, " + std::string(Case.Column) + ") VALUES('1', 'b', " +
                 Case.Value + ")")
                    .c_str());
        const std::optional<TOutboxMessage> Row = FStore.FindOutbox(Db.LastInsertId());
        ASSERT_TRUE(Row);
        if (Case.Field) {
            EXPECT_EQ((*Row).*(Case.Field), -1);
            EXPECT_EQ(Row->Unreadable, Case.Column);
        } else {
            EXPECT_TRUE(Row->Binary);
            EXPECT_EQ(Row->Unreadable, "");
        }
    }
    for (const char* Flag : {"binary", "udh", "immediate"}) {
        SCOPED_TRACE(Flag);
        Db.Exec(("INSERT INTO outbox(to_number, body, " + std::string(Flag) + ") VALUES('1', 'b', 'yes')").c_str());
        const std::optional<TOutboxMessage> Row = FStore.FindOutbox(Db.LastInsertId());
        ASSERT_TRUE(Row);
        EXPECT_EQ(Row->Unreadable, Flag);
        EXPECT_FALSE(Row->Binary || Row->WithUDH || Row->Immediate);
    }
    // A row of the table's own kinds reads as it is.
    Db.Exec("INSERT INTO outbox(to_number, body, priority, validity) VALUES('1', 'b', 0, 11)");
    const std::optional<TOutboxMessage> Row = FStore.FindOutbox(Db.LastInsertId());
    ASSERT_TRUE(Row);
    EXPECT_EQ(Row->Priority, 0);
    EXPECT_EQ(Row->Validity, 11);
    EXPECT_EQ(Row->Unreadable, "");
}

// These strings choose the store, through Pg(), and also end the test names, where googletest
// allows only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, OutboxKindTest, ::testing::Values("sqlite", "pg"),
                         [](const ::testing::TestParamInfo<const char*>& aInfo) { return std::string(aInfo.param); });

}  // namespace
}  // namespace sorvik
