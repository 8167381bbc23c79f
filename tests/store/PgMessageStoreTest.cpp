// What the PostgreSQL store adds to every store's promises: its location's
// checks, the schema's making by first-comers, several instances on one
// database, and a link that breaks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "../PgTestDb.h"
#include "store/MessageStore.h"
#include "store/pg/Pg.h"
#include "store/pg/PgMessageStore.h"

namespace sorvik {
namespace {

using sorvik::testing::TPgTestSchema;
using ::testing::HasSubstr;
using ::testing::Not;

TInboxItem Message(const std::string& aMsgID)
{
    TInboxItem Item;
    Item.Account = "acc1";
    Item.MsgID = aMsgID;
    Item.From = "+4917";
    Item.To = "+49000";
    Item.Body = "text of " + aMsgID;
    Item.Serialized = "<" + aMsgID + "/>";
    return Item;
}

TInboxItem DeliveryReport(const std::string& aRefMsgID, std::int64_t aAtMs)
{
    TInboxItem Item = Message(aRefMsgID);
    Item.Kind = TInboxKind::ikReport;
    Item.Code = "0";
    Item.Body = "delivered";
    Item.ReportType = "DELIVERED";
    Item.ReportAt = TStoreTime(std::chrono::milliseconds(aAtMs));
    return Item;
}

TSubmission Submission(const std::string& aMsgID, const std::string& aTo = "+4918")
{
    TSubmission Sub;
    Sub.MsgID = aMsgID;
    Sub.Account = "acc1";
    Sub.To = aTo;
    Sub.Body = "sent " + aMsgID;
    Sub.SubmittedAt = std::chrono::system_clock::now();
    Sub.Accepted = true;
    return Sub;
}

// The kind follows the location's prefix, whatever its case; nothing else
// that merely holds the word is taken for a database.
TEST(PgLocationTest, ThePrefixPicksTheKind)
{
    struct TCase {
        const char* Location;
        bool Pg;
    };
    const TCase Cases[] = {
        {"postgresql://db.example/sorvik", true},
        {"postgres://db.example/sorvik", true},
        {"PostgreSQL://db.example/sorvik", true},
        {"postgresql:", true},
        {"postgresql.db", false},
        {"/var/lib/postgresql://x", false},
        {" postgresql://x", false},
        {"store.db", false},
        {"", false},
    };
    for (const TCase& C : Cases) {
        EXPECT_EQ(IsPgLocation(C.Location), C.Pg) << C.Location;
        EXPECT_EQ(MakeMessageStore(C.Location)->Shared(), C.Pg) << C.Location;
    }
}

// A password never comes from the settings file: a location that holds one,
// in any of libpq's forms, is refused before anything connects, and the
// error does not repeat it. One libpq cannot read is refused as well.
TEST(PgLocationTest, APasswordOrAnUnreadableLocationIsRefused)
{
    struct TCase {
        const char* Location;
        const char* Error;
    };
    const TCase Cases[] = {
        {"postgresql://user:s3cret@db.example/sorvik", SStorePasswordGiven},
        {"postgresql://user@db.example/sorvik?password=s3cret", SStorePasswordGiven},
        {"postgresql://user:@db.example/sorvik?sslmode=require&password=s3cret", SStorePasswordGiven},
        {"postgresql://db.example/sorvik?passw%6Frd=s3cret", SStorePasswordGiven},
        {"postgresql://db.example/sorvik?nosuchoption=1", SStoreBadLocation},
        {"postgresql://[::1/sorvik", SStoreBadLocation},
        {"POSTGRESQL://user:s3cret@db.example/sorvik", SStorePasswordGiven},
        {"postgresql://user:s3cret@[::1/sorvik", SStoreBadLocation},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Location);
        TPgMessageStore Store;
        try {
            Store.Open(C.Location);
            ADD_FAILURE() << "opened";
        } catch (const EStoreError& E) {
            EXPECT_THAT(E.what(), HasSubstr(C.Error));
            EXPECT_THAT(E.what(), Not(HasSubstr("s3cret")));
        }
        EXPECT_FALSE(Store.Active());
    }
}

TEST(PgLocationTest, ADatabaseThatCannotBeReachedIsNamed)
{
    // A port nothing listens on: refused at once.
    const std::string Location = "postgresql://nobody@127.0.0.1:1/none?connect_timeout=2";
    TPgMessageStore Store;
    EXPECT_THAT([&] { Store.Open(Location); },
                ::testing::ThrowsMessage<EStoreError>(HasSubstr("\"" + Location + "\": " + SStoreNoDatabase)));
}

class PgStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!FSchema.Available()) {
            GTEST_SKIP() << sorvik::testing::SNoTestPg;
        }
    }
    // Another instance on the same database.
    std::unique_ptr<TPgMessageStore> Instance(const std::string& aName, int aLeaseSeconds = 30)
    {
        auto Store = std::make_unique<TPgMessageStore>(aName, aLeaseSeconds);
        Store->Open(FSchema.Location());
        return Store;
    }
    // Statements of the test's own, on the store's schema.
    TPgConn Admin() { return TPgConn(FSchema.Location(), "admin"); }

    TPgTestSchema FSchema;
};

// Instances that start at once on an empty database make the schema once:
// the advisory lock keeps the second from making it again half-way.
TEST_F(PgStoreTest, FirstComersMakeTheSchemaOnce)
{
    constexpr int Count = 6;
    std::atomic<int> Failed{0};
    std::vector<std::thread> Starts;
    for (int I = 0; I < Count; ++I) {
        Starts.emplace_back([&, I] {
            try {
                Instance("i" + std::to_string(I));
            } catch (const EStoreError&) {
                ++Failed;
            }
        });
    }
    for (auto& T : Starts) {
        T.join();
    }
    EXPECT_EQ(Failed, 0);
    TPgConn C = Admin();
    TPgResult R = C.RunText("SELECT version FROM message_store_version", TPgParams());
    ASSERT_EQ(R.Rows(), 1);
    EXPECT_EQ(R.Int(0, 0), TPgMessageStore::SchemaVersion);
}

TEST_F(PgStoreTest, AStoreOfANewerVersionOrNoneIsRefusedAndAReaderWritesNothing)
{
    {
        TPgMessageStore Reader;
        EXPECT_THAT([&] { Reader.OpenReadOnly(FSchema.Location()); },
                    ::testing::ThrowsMessage<EStoreError>(HasSubstr(SStoreNoStoreInDatabase)));
        // Looking did not make it.
        TPgConn C = Admin();
        EXPECT_EQ(C.RunText("SELECT to_regclass('message_store_version') IS NULL", TPgParams()).Int(0, 0), 1);
    }
    Instance("writer")->RecordSubmission(Submission("s1"));
    {
        TPgMessageStore Reader;
        Reader.OpenReadOnly(FSchema.Location());
        EXPECT_TRUE(Reader.ReadOnly());
        EXPECT_TRUE(Reader.FindSubmission("acc1", "s1"));
        EXPECT_EQ(Reader.History({}).size(), 1u);
        EXPECT_THAT([&] { Reader.Put(Message("m1")); },
                    ::testing::ThrowsMessage<EStoreError>(HasSubstr(SStoreOpenForReading)));
        EXPECT_THROW(Reader.RecordSubmission(Submission("s2")), EStoreError);
    }
    Admin().Exec("UPDATE message_store_version SET version = 99");
    TPgMessageStore Store;
    EXPECT_THAT([&] { Store.Open(FSchema.Location()); },
                ::testing::ThrowsMessage<EStoreError>(HasSubstr(SStoreDbNewerSchema)));
}

// Every row a shared store lists or finds names the instance that stored
// it, whichever instance reads it.
TEST_F(PgStoreTest, ListedAndFoundRowsNameTheInstanceThatStoredThem)
{
    auto A = Instance("machine-a");
    auto B = Instance("machine-b");
    A->RecordSubmission(Submission("s1"));
    B->Put(Message("m1"));
    const auto Rows = B->History({});
    ASSERT_EQ(Rows.size(), 2u);
    for (const THistoryRow& Row : Rows) {
        EXPECT_EQ(Row.Sent ? Row.Submission.Instance : Row.Received.Instance, Row.Sent ? "machine-a" : "machine-b");
    }
    const auto Found = B->FindSubmission("acc1", "s1");
    ASSERT_TRUE(Found);
    EXPECT_EQ(Found->Instance, "machine-a");
}

// A redelivery that reaches another instance is known there, and not handed
// on twice; a claim given back, or one whose instance died, is taken over.
TEST_F(PgStoreTest, AnItemIsHandedOnByOneInstanceAndTakenOverWhenItsClaimRunsOut)
{
    auto A = Instance("machine-a");
    auto B = Instance("machine-b");
    const TPutResult First = A->Put(Message("m1"));
    ASSERT_EQ(First.Status, TPutStatus::psNew);
    // Redelivered to B while A holds it.
    const TPutResult Again = B->Put(Message("m1"));
    EXPECT_EQ(Again.Status, TPutStatus::psDuplicate);
    EXPECT_EQ(Again.Id, First.Id);
    EXPECT_TRUE(B->Unprocessed().empty());
    EXPECT_TRUE(B->TakeOver(10).empty());
    // Redelivered to A, which holds it already.
    EXPECT_EQ(A->Put(Message("m1")).Status, TPutStatus::psDuplicate);

    // A dies: its claim runs out (here at once) and B takes the item.
    Admin().Exec("UPDATE inbox SET claimed_until = clock_timestamp() - interval '1 second'");
    const auto Taken = B->TakeOver(10);
    ASSERT_EQ(Taken.size(), 1u);
    EXPECT_EQ(Taken[0].MsgID, "m1");
    EXPECT_EQ(Taken[0].Instance, "machine-a");  // who received it
    EXPECT_TRUE(B->TakeOver(10).empty());
    B->MarkProcessed(Taken[0].Id);
    const TPutResult Late = A->Put(Message("m1"));
    EXPECT_EQ(Late.Status, TPutStatus::psDuplicate);
    EXPECT_TRUE(Late.Processed);

    // A redelivery of an item whose claim ran out is taken by its receiver.
    B->Put(Message("m2"));
    Admin().Exec("UPDATE inbox SET claimed_until = clock_timestamp() - interval '1 second'");
    EXPECT_EQ(A->Put(Message("m2")).Status, TPutStatus::psNew);
    EXPECT_TRUE(B->TakeOver(10).empty());

    // Closing gives back what an instance did not handle: taken at once.
    A->Close();
    const auto Given = Instance("machine-c")->TakeOver(10);
    ASSERT_EQ(Given.size(), 1u);
    EXPECT_EQ(Given[0].MsgID, "m2");
}

// An instance that was paused (or cut off) past its lease: its own clock
// tells it that its claims may have run out, so before it hands an item on
// it asks the database, and hands on only what nobody took over meanwhile;
// its mark of a row another instance took over changes nothing.
TEST_F(PgStoreTest, APausedInstanceHandsOnAndMarksOnlyWhatNobodyTookOver)
{
    auto A = Instance("machine-a", 1);
    auto B = Instance("machine-b", 1);
    EXPECT_EQ(A->SureFor(), std::chrono::milliseconds(500));
    const std::int64_t Done = A->Put(Message("done")).Id;  // B takes it and handles it
    const std::int64_t Busy = A->Put(Message("busy")).Id;  // B takes it, still handling
    const std::int64_t Kept = A->Put(Message("kept")).Id;  // nobody takes it
    EXPECT_TRUE(A->StillHeld(Kept));

    A->HoldRenewals(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    const auto Taken = B->TakeOver(2);
    ASSERT_EQ(Taken.size(), 2u);
    EXPECT_EQ(Taken[0].Id, Done);
    EXPECT_EQ(Taken[1].Id, Busy);
    B->MarkProcessed(Done);
    auto Row = [this](std::int64_t aId) {
        TPgConn C = Admin();
        TPgResult R = C.RunText("SELECT coalesce(processed_at, 0), coalesce(claimed_by, '') FROM inbox WHERE id = $1",
                                TPgParams().Int(aId));
        return std::make_pair(R.Int(0, 0), R.Bytes(0, 1));
    };
    const auto DoneBefore = Row(Done);
    ASSERT_NE(DoneBefore.first, 0);

    // A goes on: its clock says it cannot be sure, the database says which
    // are still its own. The one it keeps is renewed, so B cannot take it.
    EXPECT_FALSE(A->StillHeld(Done));
    EXPECT_FALSE(A->StillHeld(Busy));
    EXPECT_TRUE(A->StillHeld(Kept));
    EXPECT_TRUE(B->TakeOver(10).empty());

    EXPECT_THROW(A->MarkProcessed(Done), EStoreTakenOver);
    EXPECT_THROW(A->MarkProcessed(Busy), EStoreTakenOver);
    EXPECT_EQ(Row(Done), DoneBefore);
    EXPECT_EQ(Row(Busy), std::make_pair(std::int64_t{0}, B->Claimer()));
    A->MarkProcessed(Kept);
    B->MarkProcessed(Busy);
    EXPECT_NE(Row(Kept).first, 0);
    EXPECT_NE(Row(Busy).first, 0);
}

// Instances taking over at once each get rows of their own.
TEST_F(PgStoreTest, InstancesTakingAtOnceNeverTakeTheSameRow)
{
    constexpr int Rows = 300;
    {
        auto Receiver = Instance("receiver");
        for (int I = 0; I < Rows; ++I) {
            Receiver->Put(Message("m" + std::to_string(I)));
        }
    }  // closed: every claim given back
    constexpr int Takers = 3;
    std::vector<std::unique_ptr<TPgMessageStore>> Stores;
    for (int T = 0; T < Takers; ++T) {
        Stores.push_back(Instance("taker" + std::to_string(T)));
    }
    std::vector<std::vector<std::int64_t>> Taken(Takers);
    std::vector<std::thread> Threads;
    for (int T = 0; T < Takers; ++T) {
        Threads.emplace_back([&, T] {
            for (;;) {
                const auto Items = Stores[static_cast<std::size_t>(T)]->TakeOver(7);
                if (Items.empty()) {
                    return;
                }
                for (const auto& Item : Items) {
                    Taken[static_cast<std::size_t>(T)].push_back(Item.Id);
                }
            }
        });
    }
    for (auto& T : Threads) {
        T.join();
    }
    std::set<std::int64_t> All;
    std::size_t Total = 0;
    for (const auto& Ids : Taken) {
        EXPECT_TRUE(std::is_sorted(Ids.begin(), Ids.end()));
        All.insert(Ids.begin(), Ids.end());
        Total += Ids.size();
    }
    EXPECT_EQ(Total, static_cast<std::size_t>(Rows));
    EXPECT_EQ(All.size(), static_cast<std::size_t>(Rows));
}

// A report reaches its submission whichever instance recorded which, even
// when both commit at once; every instance's history shows every row with
// its instance's name.
TEST_F(PgStoreTest, ReportsAndHistoryCrossInstances)
{
    auto A = Instance("machine-a");
    auto B = Instance("machine-b");
    constexpr int Count = 40;
    std::thread Sender([&] {
        for (int I = 0; I < Count; ++I) {
            A->RecordSubmission(Submission("s" + std::to_string(I)));
        }
    });
    std::thread Receiver([&] {
        for (int I = 0; I < Count; ++I) {
            B->Put(DeliveryReport("s" + std::to_string(I), 5000));
        }
    });
    Sender.join();
    Receiver.join();
    for (int I = 0; I < Count; ++I) {
        const auto Sub = B->FindSubmission("acc1", "s" + std::to_string(I));
        ASSERT_TRUE(Sub) << I;
        EXPECT_TRUE(Sub->HasReport) << I;
        EXPECT_EQ(Sub->Instance, "machine-a");
    }

    B->RecordSubmission(Submission("from-b", "+4919"));
    A->Put(Message("to-a"));
    for (TPgMessageStore* Store : {A.get(), B.get()}) {
        const auto Rows = Store->History({THistoryDirection::hdBoth, {}, {}, 3});
        ASSERT_EQ(Rows.size(), 3u);
        std::set<std::string> Names;
        for (const auto& Row : Rows) {
            Names.insert(Row.Sent ? Row.Submission.Instance : Row.Received.Instance);
        }
        EXPECT_EQ(Names, (std::set<std::string>{"machine-a", "machine-b"}));
        const auto Theirs = Store->History({THistoryDirection::hdSent, std::string("+4919"), {}, 10});
        ASSERT_EQ(Theirs.size(), 1u);
        EXPECT_EQ(Theirs[0].Submission.Instance, "machine-b");
    }
}

// The server ends the store's sessions (a restart, an administrator): the
// next calls connect again by themselves and lose nothing.
TEST_F(PgStoreTest, ALinkTheServerEndedIsMadeAgain)
{
    auto Store = Instance("machine-a");
    std::vector<std::int64_t> Ids;
    for (int I = 0; I < 8; ++I) {
        Ids.push_back(Store->Put(Message("before" + std::to_string(I))).Id);
    }
    // Only this test's sessions: the others run beside it.
    const std::string Kill = "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = '" +
                             FSchema.Name() + "' AND pid <> pg_backend_pid()";
    const auto End = [&] { Admin().Exec(Kill.c_str()); };
    End();
    EXPECT_EQ(Store->Put(Message("after")).Status, TPutStatus::psNew);
    End();
    Store->MarkProcessed(Ids[0]);
    End();
    EXPECT_TRUE(Store->TakeOver(10).empty());
    End();
    Store->RecordSubmission(Submission("s1"));
    End();
    EXPECT_EQ(Store->Unprocessed().size(), 8u);
    EXPECT_TRUE(Store->FindSubmission("acc1", "s1"));
}

}  // namespace
}  // namespace sorvik
