#include "store/MessageStore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "../FullDisk.h"
#include "store/Sqlite.h"

namespace sorvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

TStoreTime At(std::int64_t aMs)
{
    return TStoreTime(std::chrono::milliseconds(aMs));
}

constexpr std::int64_t Day = 24LL * 60 * 60 * 1000;

TInboxItem Message(const std::string& aMsgID, const std::string& aFrom = "+491701", std::int64_t aAt = 1000)
{
    TInboxItem Item;
    Item.Kind = TInboxKind::ikMessage;
    Item.Account = "acc1";
    Item.MsgID = aMsgID;
    Item.From = aFrom;
    Item.To = "+49000";
    Item.Body = "hello " + aMsgID;
    Item.Serialized = "<msg id='" + aMsgID + "'/>";
    Item.ReceivedAt = At(aAt);
    return Item;
}

TInboxItem Report(const std::string& aRefMsgID, const std::string& aCode)
{
    TInboxItem Item = Message(aRefMsgID);
    Item.Kind = TInboxKind::ikReport;
    Item.Code = aCode;
    return Item;
}

TSubmission Submission(const std::string& aMsgID, const std::string& aTo = "+491702", std::int64_t aAt = 1000)
{
    TSubmission Sub;
    Sub.MsgID = aMsgID;
    Sub.Account = "acc1";
    Sub.To = aTo;
    Sub.From = "Sender";
    Sub.Kind = TSubmitKind::skText;
    Sub.Body = "text of " + aMsgID;
    Sub.SubmittedAt = At(aAt);
    Sub.Accepted = true;
    return Sub;
}

std::string ReadAll(const fs::path& aPath)
{
    std::ifstream In(aPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(In), {});
}

class MessageStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FDir = fs::temp_directory_path() / ("sorvik-store-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(FDir);
        fs::create_directories(FDir);
        FFile = (FDir / "store.db").string();
    }
    void TearDown() override
    {
        std::error_code Ignored;
        fs::permissions(FDir, fs::perms::owner_all, fs::perm_options::add, Ignored);
        fs::remove_all(FDir, Ignored);
    }

    fs::path FDir;
    std::string FFile;
};

TEST_F(MessageStoreTest, ReportUpdatesTheSubmissionItReportsOn)
{
    TMessageStore Store;
    Store.Open(FFile);
    Store.RecordSubmission(Submission("m1"));
    TSubmission Other = Submission("m1");
    Other.Account = "acc2";  // same id under another account: must stay untouched
    Store.RecordSubmission(Other);
    TSubmission Refused = Submission("m2");
    Refused.Accepted = false;
    Refused.Code = "ERR_NUMBER";
    Refused.Description = "unknown number";
    Store.RecordSubmission(Refused);

    EXPECT_TRUE(Store.ApplyReport("acc1", "m1", "DELIVERED", "0", "delivered", At(5000)));
    // An older report arriving late does not overwrite the newer status.
    EXPECT_TRUE(Store.ApplyReport("acc1", "m1", "BUFFERED", "1", "buffered", At(3000)));
    EXPECT_FALSE(Store.ApplyReport("acc1", "nope", "DELIVERED", "0", "", At(5000)));
    EXPECT_FALSE(Store.ApplyReport("acc3", "m1", "DELIVERED", "0", "", At(5000)));

    auto Sub = Store.FindSubmission("acc1", "m1");
    ASSERT_TRUE(Sub);
    EXPECT_TRUE(Sub->HasReport);
    EXPECT_EQ(Sub->ReportType, "DELIVERED");
    EXPECT_EQ(Sub->ReportCode, "0");
    EXPECT_EQ(Sub->ReportDescription, "delivered");
    EXPECT_EQ(Sub->ReportAt, At(5000));

    auto Untouched = Store.FindSubmission("acc2", "m1");
    ASSERT_TRUE(Untouched);
    EXPECT_FALSE(Untouched->HasReport);

    auto Ref = Store.FindSubmission("acc1", "m2");
    ASSERT_TRUE(Ref);
    EXPECT_FALSE(Ref->Accepted);
    EXPECT_EQ(Ref->Code, "ERR_NUMBER");
    EXPECT_EQ(Ref->Description, "unknown number");
    EXPECT_FALSE(Store.FindSubmission("acc1", "m3"));
}

// A full disk fails the write with an error naming the file; what was
// committed before stays, and the store writes again once there is room.
TEST_F(MessageStoreTest, FullDiskFailsTheWriteAndLosesNothingStored)
{
    TMessageStore Store;
    Store.Open(FFile);
    for (int I = 0; I < 50; ++I)
        Store.Put(Message("before" + std::to_string(I)));
    Store.RecordSubmission(Submission("s1"));
    {
        sorvik::testing::TFullDisk Full;
        // Enough to outgrow what the write-ahead log already holds.
        TInboxItem Big = Message("big");
        Big.Body.assign(1 << 20, 'x');
        EXPECT_THAT([&] { Store.Put(Big); }, ::testing::ThrowsMessage<EStoreError>(HasSubstr(FFile)));
        TSubmission BigSub = Submission("s2");
        BigSub.Body.assign(1 << 20, 'y');
        EXPECT_THROW(Store.RecordSubmission(BigSub), EStoreError);
    }
    EXPECT_EQ(Store.Unprocessed().size(), 50u);
    EXPECT_EQ(Store.Put(Message("after")).Status, TPutStatus::psNew);
    Store.Close();

    TMessageStore Again;
    Again.Open(FFile);
    EXPECT_EQ(Again.Unprocessed().size(), 51u);
    EXPECT_TRUE(Again.FindSubmission("acc1", "s1").has_value());
    EXPECT_FALSE(Again.FindSubmission("acc1", "s2").has_value());
}

TEST_F(MessageStoreTest, DuplicateIsRecognisedAndNotReturnedTwice)
{
    TMessageStore Store;
    Store.Open(FFile);
    TPutResult First = Store.Put(Message("m1"));
    EXPECT_EQ(First.Status, TPutStatus::psNew);

    TPutResult Again = Store.Put(Message("m1"));
    EXPECT_EQ(Again.Status, TPutStatus::psDuplicate);
    EXPECT_EQ(Again.Id, First.Id);
    EXPECT_FALSE(Again.Processed);
    ASSERT_EQ(Store.Unprocessed().size(), 1u);

    Store.MarkProcessed(First.Id);
    EXPECT_TRUE(Store.Unprocessed().empty());
    TPutResult AfterProcessing = Store.Put(Message("m1"));
    EXPECT_EQ(AfterProcessing.Status, TPutStatus::psDuplicate);
    EXPECT_TRUE(AfterProcessing.Processed);
    EXPECT_TRUE(Store.Unprocessed().empty());

    // The key is (kind, account, id, code): each of these differs in one part.
    struct TCase {
        const char* Name;
        TInboxItem Item;
    };
    TInboxItem OtherAccount = Message("m1");
    OtherAccount.Account = "acc2";
    const TCase Distinct[] = {
        {"report with the message's id", Report("m1", "DELIVERED")},
        {"same report, other code", Report("m1", "BUFFERED")},
        {"same id, other account", OtherAccount},
    };
    for (const TCase& C : Distinct) {
        EXPECT_EQ(Store.Put(C.Item).Status, TPutStatus::psNew) << C.Name;
        EXPECT_EQ(Store.Put(C.Item).Status, TPutStatus::psDuplicate) << C.Name;
    }
    EXPECT_EQ(Store.Unprocessed().size(), std::size(Distinct));
}

TEST_F(MessageStoreTest, UnprocessedSurviveReopeningInTheOrderReceived)
{
    std::vector<std::int64_t> Ids;
    {
        TMessageStore Store;
        Store.Open(FFile, TStoreSync::ssFull);
        // Received times out of order: the order is that of Put, not of the clock.
        const std::int64_t Times[] = {5000, 1000, 4000, 2000, 3000};
        for (int I = 0; I < 5; ++I) {
            Ids.push_back(Store.Put(Message("m" + std::to_string(I), "+4917", Times[I])).Id);
        }
        Store.MarkProcessed(Ids[1]);
        Store.MarkProcessed(Ids[3]);
    }
    TMessageStore Store;
    Store.Open(FFile);
    auto Items = Store.Unprocessed();
    ASSERT_EQ(Items.size(), 3u);
    EXPECT_EQ(Items[0].MsgID, "m0");
    EXPECT_EQ(Items[1].MsgID, "m2");
    EXPECT_EQ(Items[2].MsgID, "m4");
    EXPECT_EQ(Items[0].Id, Ids[0]);
    EXPECT_EQ(Items[1].Body, "hello m2");
    EXPECT_EQ(Items[1].Serialized, "<msg id='m2'/>");
    EXPECT_EQ(Items[1].ReceivedAt, At(1000 * 4));
    EXPECT_EQ(Items[2].Account, "acc1");
    EXPECT_EQ(Items[2].From, "+4917");
    EXPECT_EQ(Items[2].To, "+49000");
    EXPECT_EQ(Items[2].Kind, TInboxKind::ikMessage);
}

TEST_F(MessageStoreTest, OlderSchemaIsMigratedAndItsOtherDataKept)
{
    {
        // A database as an older program left it: version 0, tables of its own.
        TSqliteDb Db(FFile, TSqliteDb::omReadWriteCreate);
        Db.Exec("CREATE TABLE notes(text TEXT); INSERT INTO notes VALUES('kept')");
    }
    {
        TMessageStore Store;
        Store.Open(FFile);
        EXPECT_EQ(Store.Put(Message("m1")).Status, TPutStatus::psNew);
        Store.RecordSubmission(Submission("s1"));
    }
    TSqliteDb Db(FFile, TSqliteDb::omReadOnly);
    TSqliteStmt Version = Db.Prepare("PRAGMA user_version");
    ASSERT_TRUE(Version.Step());
    EXPECT_EQ(Version.Int(0), TMessageStore::SchemaVersion);
    TSqliteStmt Notes = Db.Prepare("SELECT text FROM notes");
    ASSERT_TRUE(Notes.Step());
    EXPECT_EQ(Notes.Bytes(0), "kept");

    // Migrating again is a no-op: reopening keeps what is stored.
    TMessageStore Store;
    Store.Open(FFile);
    EXPECT_EQ(Store.Unprocessed().size(), 1u);
    EXPECT_TRUE(Store.FindSubmission("acc1", "s1"));
}

TEST_F(MessageStoreTest, UnusableFilesAreRefusedNamingTheFileAndLeftAlone)
{
    {
        TSqliteDb Db(FDir / "newer.db", TSqliteDb::omReadWriteCreate);
        Db.Exec("PRAGMA user_version = 99");
    }
    std::ofstream(FDir / "text.db") << "This is a settings file, not a database.\n";
    std::ofstream(FDir / "zeros.db", std::ios::binary) << std::string(8192, '\0');
    fs::create_directories(FDir / "dir.db");

    struct TCase {
        std::string File;
        const char* Expected;
    };
    const TCase Cases[] = {
        {(FDir / "text.db").string(), SStoreNotADatabase},
        {(FDir / "zeros.db").string(), SStoreNotADatabase},
        {(FDir / "newer.db").string(), SStoreNewerSchema},
        {(FDir / "dir.db").string(), SStoreCannotOpen},
        {(FDir / "missing" / "store.db").string(), SStoreCannotOpen},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.File);
        std::string Before = fs::is_regular_file(C.File) ? ReadAll(C.File) : "";
        TMessageStore Store;
        try {
            Store.Open(C.File);
            ADD_FAILURE() << "opened";
        } catch (const EStoreError& E) {
            EXPECT_THAT(E.Message(), HasSubstr("\"" + C.File + "\""));
            EXPECT_THAT(E.Message(), HasSubstr(C.Expected));
            EXPECT_EQ(E.FileName(), C.File);
        }
        EXPECT_FALSE(Store.Active());
        EXPECT_THROW(Store.Put(Message("m1")), EStoreError);
        if (fs::is_regular_file(C.File)) {
            EXPECT_TRUE(ReadAll(C.File) == Before) << "the file was changed";
        }
    }
    EXPECT_FALSE(fs::exists(FDir / "missing"));
}

TEST_F(MessageStoreTest, ReadOnlyFileIsRefusedAndKeepsWhatIsStored)
{
    {
        TMessageStore Store;
        Store.Open(FFile);
        Store.Put(Message("m1"));
    }
    fs::permissions(FFile, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    if (::access(FFile.c_str(), W_OK) == 0) {
        GTEST_SKIP() << "this user can write a read-only file (root)";
    }
    {
        TMessageStore Store;
        try {
            Store.Open(FFile);
            ADD_FAILURE() << "opened";
        } catch (const EStoreError& E) {
            EXPECT_THAT(E.Message(), HasSubstr("\"" + FFile + "\""));
            EXPECT_THAT(E.Message(), HasSubstr(SStoreReadOnly));
        }
    }
    fs::permissions(FFile, fs::perms::owner_write, fs::perm_options::add);
    TMessageStore Store;
    Store.Open(FFile);
    ASSERT_EQ(Store.Unprocessed().size(), 1u);
    EXPECT_EQ(Store.Unprocessed()[0].MsgID, "m1");
}

TEST_F(MessageStoreTest, HostileTextAndBytesRoundTripUnchanged)
{
    const std::string Hostile[] = {
        "'); DROP TABLE inbox; --", "\" OR 1=1 --", std::string("nul\0inside", 10), "?1 ?2 :name @x $y", "",
        "\xff\xfe not utf-8 \x80",
    };
    TMessageStore Store;
    Store.Open(FFile);
    int N = 0;
    for (const std::string& H : Hostile) {
        SCOPED_TRACE(N);
        TInboxItem Item = Message(H, H, 1000 + N);
        Item.MsgID = H + std::to_string(N);
        Item.Account = H;
        Item.Body = H + std::string("\0\x01\0", 3);
        Item.Serialized = std::string("\0", 1) + H;
        ASSERT_EQ(Store.Put(Item).Status, TPutStatus::psNew);
        EXPECT_EQ(Store.Put(Item).Status, TPutStatus::psDuplicate);

        TSubmission Sub = Submission(H + std::to_string(N), H, 1000 + N);
        Sub.Account = H;
        Sub.Body = H;
        Sub.Description = H;
        Store.RecordSubmission(Sub);
        EXPECT_TRUE(Store.ApplyReport(H, Sub.MsgID, H, H, H, At(9000)));
        auto Found = Store.FindSubmission(H, Sub.MsgID);
        ASSERT_TRUE(Found);
        EXPECT_EQ(Found->Body, H);
        EXPECT_EQ(Found->Description, H);
        EXPECT_EQ(Found->ReportType, H);
        EXPECT_EQ(Found->ReportDescription, H);

        // The number filter matches exactly this party, nothing more.
        THistoryFilter Filter;
        Filter.Number = H;
        auto Rows = Store.History(Filter);
        ASSERT_EQ(Rows.size(), 2u);
        // Same time: the sent row comes first, as the merge is stable.
        ASSERT_TRUE(Rows[0].Sent);
        EXPECT_EQ(Rows[0].Submission.To, H);
        EXPECT_EQ(Rows[1].Received.From, H);
        ++N;
    }
    auto Items = Store.Unprocessed();
    ASSERT_EQ(Items.size(), std::size(Hostile));
    for (std::size_t I = 0; I < Items.size(); ++I) {
        EXPECT_EQ(Items[I].Account, Hostile[I]);
        EXPECT_EQ(Items[I].MsgID, Hostile[I] + std::to_string(I));
        EXPECT_EQ(Items[I].Body, Hostile[I] + std::string("\0\x01\0", 3));
        EXPECT_EQ(Items[I].Serialized, std::string("\0", 1) + Hostile[I]);
    }
}

TEST_F(MessageStoreTest, HistoryFiltersAndMergesNewestFirst)
{
    TMessageStore Store;
    Store.Open(FFile);
    Store.RecordSubmission(Submission("s1", "+111", 1000));
    Store.RecordSubmission(Submission("s2", "+222", 2000));
    Store.RecordSubmission(Submission("s3", "+111", 3000));
    Store.Put(Message("r1", "+111", 1500));
    Store.Put(Message("r2", "+222", 2500));
    Store.Put(Report("s1", "DELIVERED"));  // reports are statuses, not rows
    Store.ApplyReport("acc1", "s1", "DELIVERED", "0", "ok", At(1200));

    auto Ids = [](const std::vector<THistoryRow>& aRows) {
        std::vector<std::string> Out;
        for (const auto& R : aRows) {
            Out.push_back(R.Sent ? R.Submission.MsgID : R.Received.MsgID);
        }
        return Out;
    };
    using V = std::vector<std::string>;
    struct TCase {
        const char* Name;
        THistoryFilter Filter;
        V Expected;
    };
    const TCase Cases[] = {
        {"all", {}, V{"s3", "r2", "s2", "r1", "s1"}},
        {"sent", {THistoryDirection::hdSent, {}, {}, 100}, V{"s3", "s2", "s1"}},
        {"received", {THistoryDirection::hdReceived, {}, {}, 100}, V{"r2", "r1"}},
        {"one number", {THistoryDirection::hdBoth, "+111", {}, 100}, V{"s3", "r1", "s1"}},
        {"since, inclusive", {THistoryDirection::hdBoth, {}, At(2000), 100}, V{"s3", "r2", "s2"}},
        {"number and since", {THistoryDirection::hdBoth, "+111", At(1500), 100}, V{"s3", "r1"}},
        {"limit across both", {THistoryDirection::hdBoth, {}, {}, 2}, V{"s3", "r2"}},
        {"no such number", {THistoryDirection::hdBoth, "+999", {}, 100}, V{}},
    };
    for (const TCase& C : Cases) {
        EXPECT_EQ(Ids(Store.History(C.Filter)), C.Expected) << C.Name;
    }
    auto Rows = Store.History({THistoryDirection::hdSent, "+111", {}, 100});
    ASSERT_EQ(Rows.size(), 2u);
    EXPECT_TRUE(Rows[1].Submission.HasReport);
    EXPECT_EQ(Rows[1].Submission.ReportType, "DELIVERED");
    EXPECT_EQ(Rows[1].Time, At(1000));
}

TEST_F(MessageStoreTest, PurgeRemovesOldRowsButNeverUnprocessedOnes)
{
    TMessageStore Store;
    Store.Open(FFile);
    const std::int64_t Now = 100 * Day;
    Store.RecordSubmission(Submission("old", "+1", Now - 91 * Day));
    Store.RecordSubmission(Submission("recent", "+1", Now - 89 * Day));
    auto OldDone = Store.Put(Message("old-done", "+1", Now - 91 * Day));
    Store.MarkProcessed(OldDone.Id);
    Store.Put(Message("old-pending", "+1", Now - 91 * Day));
    auto RecentDone = Store.Put(Message("recent-done", "+1", Now - 89 * Day));
    Store.MarkProcessed(RecentDone.Id);

    EXPECT_EQ(Store.Purge(0, At(Now)), 0);  // keep forever
    EXPECT_EQ(Store.Purge(90, At(Now)), 2);
    EXPECT_FALSE(Store.FindSubmission("acc1", "old"));
    EXPECT_TRUE(Store.FindSubmission("acc1", "recent"));
    ASSERT_EQ(Store.Unprocessed().size(), 1u);
    EXPECT_EQ(Store.Unprocessed()[0].MsgID, "old-pending");
    auto Received = Store.History({THistoryDirection::hdReceived, {}, {}, 100});
    ASSERT_EQ(Received.size(), 2u);
    EXPECT_EQ(Received[0].Received.MsgID, "recent-done");
    // A purged message delivered again is new again: nothing remembers it.
    EXPECT_EQ(Store.Put(Message("old-done")).Status, TPutStatus::psNew);
}

TEST_F(MessageStoreTest, ConcurrentPutsFromSeveralThreadsStoreEachKeyOnce)
{
    TMessageStore Store;
    Store.Open(FFile);
    constexpr int Threads = 4;
    constexpr int Shared = 100;  // every thread puts these: redeliveries racing
    constexpr int Own = 100;
    std::atomic<int> NewCount{0};
    std::atomic<bool> Stop{false};
    std::vector<std::thread> Workers;
    for (int T = 0; T < Threads; ++T) {
        Workers.emplace_back([&, T] {
            for (int I = 0; I < Shared + Own; ++I) {
                std::string Id =
                    I < Shared ? "shared" + std::to_string(I) : "t" + std::to_string(T) + "-" + std::to_string(I);
                if (Store.Put(Message(Id)).Status == TPutStatus::psNew) {
                    ++NewCount;
                }
                if (I % 10 == 0) {
                    Store.RecordSubmission(Submission(Id));
                }
            }
        });
    }
    // History reads on its own connection while the writers work.
    std::thread Reader([&] {
        while (!Stop) {
            auto Rows = Store.History({});
            ASSERT_LE(Rows.size(), 100u);
        }
    });
    for (auto& W : Workers) {
        W.join();
    }
    Stop = true;
    Reader.join();
    EXPECT_EQ(NewCount, Shared + Threads * Own);
    auto Items = Store.Unprocessed();
    ASSERT_EQ(Items.size(), static_cast<std::size_t>(Shared + Threads * Own));
    std::set<std::string> Keys;
    for (const auto& Item : Items) {
        Keys.insert(Item.MsgID);
    }
    EXPECT_EQ(Keys.size(), Items.size());
}

}  // namespace
}  // namespace sorvik
