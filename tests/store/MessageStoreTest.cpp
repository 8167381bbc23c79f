/*
 * Drives a message store through its calls to put, mark, report, read and purge, and compares each
 * answer with what the store holds afterwards. Tests on AnyStoreTest run once per kind of store,
 * while those on MessageStoreTest go straight to SQLite files, because they prepare files by hand,
 * change permissions or look in through a second connection. The builders Message, Report and
 * Submission derive their fields from an id, so equal arguments give equal items and a test
 * changes just the field it is about. NewStore only makes a store: the test has to open it before
 * any other call. The fixture gives every test a folder of its own, and further stores within a
 * test get a location each.
 */
#include "store/sqlite/SqliteMessageStore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <thread>

#include "../FullDisk.h"
#include "../PgTestDb.h"
#include "../TestEnv.h"
#include "store/sqlite/Sqlite.h"

namespace sorvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sorvik::testing::RunUnprivileged;
using ::testing::HasSubstr;

// Times are given as milliseconds since the clock's epoch, the unit the SQLite tables hold as
// well, so At(2000) equals a stored 2000 exactly and the checks can compare with == instead of a
// tolerance.
TStoreTime At(std::int64_t aMs)
{
    return TStoreTime(std::chrono::milliseconds(aMs));
}

// A day in milliseconds, 86,400,000. The type is 64 bits wide because the purge tests multiply it:
// 91 * Day is 7,862,400,000, which a 32-bit integer cannot hold.
constexpr std::int64_t Day = 24LL * 60 * 60 * 1000;

// Every content field follows from the arguments, so a second call with the same id is an exact
// redelivery, and another aFrom under the same id is a different message with a reused id. A test
// that needs a duplicate must therefore not vary anything but the time.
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

// MsgID holds the id of the submission reported on, not one of the report's own. ReportType and
// ReportAt are not filled in here; a report that has to reach its submission is built with
// DeliveryReport, which adds both.
TInboxItem Report(const std::string& aRefMsgID, const std::string& aCode)
{
    TInboxItem Item = Message(aRefMsgID);
    Item.Kind = TInboxKind::ikReport;
    Item.Code = aCode;
    return Item;
}

// The account is the one Message uses, since reports find a submission by account and id together.
// The result is an accepted submission without a report; tests of refusals or of other accounts
// change the copy they get.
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

// A file that cannot be opened gives an empty string, not an error, so two reads of a missing file
// compare equal. Callers that must tell these apart check for the file first.
std::string ReadAll(const fs::path& aPath)
{
    std::ifstream In(aPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(In), {});
}

// The names in a folder, sorted, one string.
std::string ListFolder(const fs::path& aDir)
{
    // A directory iterator gives names in no defined order. The set sorts them, so listings taken
    // before and after a step are equal exactly when the same names are there.
    std::set<std::string> Names;
    for (const auto& Entry : fs::directory_iterator(aDir)) {
        Names.insert(Entry.path().filename().string());
    }
    std::string Text;
    for (const std::string& Name : Names) {
        Text += Name + ";";
    }
    return Text;
}

// Gives each test an empty folder and the path of a store file in it that does not exist yet.
// Tests put further files beside it and list the folder to see whether a store left anything
// behind.
class MessageStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test runs at the same time apart, the test name keeps tests of one
        // run apart. The name of a parameterized test contains a slash, as in "Name/SQLite", so
        // the folder can be two levels deep and needs create_directories.
        FDir = fs::temp_directory_path() / ("sorvik-store-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(FDir);
        fs::create_directories(FDir);
        FFile = (FDir / "store.db").string();
    }
    void TearDown() override
    {
        // The owner's rights come back before the removal, because entries cannot be removed from
        // a folder without write permission. Both calls take an error code, so a failed cleanup
        // does not throw out of TearDown and turn up as a failure of the test.
        std::error_code Ignored;
        fs::permissions(FDir, fs::perms::owner_all, fs::perm_options::add, Ignored);
        fs::remove_all(FDir, Ignored);
    }

    fs::path FDir;
    std::string FFile;
};

enum class TStoreKind { skSqlite, skPostgres };

// The tests of what every store promises, run against each kind: an SQLite
// file, and a schema of its own on the test's PostgreSQL server.
class AnyStoreTest : public MessageStoreTest, public ::testing::WithParamInterface<TStoreKind> {
protected:
    void SetUp() override
    {
        // The base goes first, as FreshLocation builds SQLite paths from FDir. Without a
        // PostgreSQL server the skip returns from here with FLocation still empty, and GoogleTest
        // then does not run the test body.
        MessageStoreTest::SetUp();
        if (GetParam() == TStoreKind::skPostgres && sorvik::testing::TestPgServer().empty()) {
            GTEST_SKIP() << sorvik::testing::SNoTestPg;
        }
        FLocation = FreshLocation("store");
    }
    // The location is the only argument that differs between the kinds, so it is what selects the
    // implementation. A test may afterwards open the store at another location of the same kind,
    // as the case loops do with FreshLocation.
    std::unique_ptr<TMessageStore> NewStore() const { return MakeMessageStore(FLocation, "test-instance"); }
    // A store of its own for one case of a table.
    std::string FreshLocation(const std::string& aTag)
    {
        // The tag names the file for SQLite and must differ between calls within a test, or two
        // cases would share a store. PostgreSQL ignores it and gets a new schema with every call.
        if (GetParam() == TStoreKind::skSqlite) {
            return (FDir / (aTag + ".db")).string();
        }
        FSchemas.push_back(std::make_unique<sorvik::testing::TPgTestSchema>());
        return FSchemas.back()->Location();
    }

    std::string FLocation;
    // Holds the schemas for as long as the fixture lives. The stores are locals of the test body
    // and so are gone before these are destroyed.
    std::vector<std::unique_ptr<sorvik::testing::TPgTestSchema>> FSchemas;
};

// GoogleTest accepts only letters, digits and underscores in these names, and they must be unique
// within the suite. They become the part after the slash in the test's name.
std::string KindName(const ::testing::TestParamInfo<TStoreKind>& aInfo)
{
    return aInfo.param == TStoreKind::skSqlite ? "SQLite" : "PostgreSQL";
}

INSTANTIATE_TEST_SUITE_P(Kinds, AnyStoreTest, ::testing::Values(TStoreKind::skSqlite, TStoreKind::skPostgres),
                         KindName);

TEST_P(AnyStoreTest, ReportUpdatesTheSubmissionItReportsOn)
{
    auto StoreOwned = NewStore();
    TMessageStore& Store = *StoreOwned;
    Store.Open(FLocation);
    Store.RecordSubmission(Submission("m1"));
    TSubmission Other = Submission("m1");
    Other.Account = "acc2";  // same id under another account: must stay untouched
    Store.RecordSubmission(Other);
    TSubmission Refused = Submission("m2");
    Refused.Accepted = false;
    Refused.Code = "ERR_NUMBER";
    Refused.Description = "unknown number";
    Store.RecordSubmission(Refused);

    // The result says whether a submission was found, not whether it changed: the late BUFFERED
    // report below also gives true although it alters nothing. An unknown id ("nope") and a known
    // id under an account without it ("acc3") both give false.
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

TInboxItem DeliveryReport(const std::string& aRefMsgID, const std::string& aType, std::int64_t aAt,
                          const std::string& aReportAccount = "")
{
    // The code is 0 for DELIVERED and 1 for any other type, and the description is built from type
    // and time. The checks compute the same values from the expected report, so they notice fields
    // of two reports being mixed in one submission.
    TInboxItem Item = Report(aRefMsgID, aType == "DELIVERED" ? "0" : "1");
    Item.Body = aType + " at " + std::to_string(aAt);  // the description
    Item.ReportType = aType;
    Item.ReportAt = At(aAt);
    Item.ReportAccount = aReportAccount;
    return Item;
}

// A report reaches its submission whichever is stored first: a report can
// arrive (on another receiver, in another process) before the gateway's
// answer to the submission has been recorded.
TEST_P(AnyStoreTest, AReportReachesItsSubmissionWhicheverComesFirst)
{
    struct TStep {
        bool Submission;  // else a report
        const char* Type;
        std::int64_t At;
        const char* ReportAccount;
    };
    struct TCase {
        const char* Name;
        std::vector<TStep> Steps;
        const char* Type;  // the report the submission shows; "" for none
        std::int64_t At;
    };
    // The report that counts is the one with the latest ReportAt, not the one stored last. In "two
    // before, the older last" DELIVERED at 5000 is put first and BUFFERED at 3000 second, and the
    // submission recorded after both must still show DELIVERED. A report that names an account
    // reaches only that account's submission: one for acc9 leaves the s1 of acc1 without a report.
    const TCase Cases[] = {
        {"report after", {{true, "", 0, ""}, {false, "DELIVERED", 5000, ""}}, "DELIVERED", 5000},
        {"report before", {{false, "DELIVERED", 5000, ""}, {true, "", 0, ""}}, "DELIVERED", 5000},
        {"two before, the older last",
         {{false, "DELIVERED", 5000, ""}, {false, "BUFFERED", 3000, ""}, {true, "", 0, ""}},
         "DELIVERED",
         5000},
        {"one before, an older one after",
         {{false, "DELIVERED", 5000, ""}, {true, "", 0, ""}, {false, "BUFFERED", 3000, ""}},
         "DELIVERED",
         5000},
        {"one before, a newer one after",
         {{false, "BUFFERED", 3000, ""}, {true, "", 0, ""}, {false, "DELIVERED", 5000, ""}},
         "DELIVERED",
         5000},
        {"before, naming the submission's account",
         {{false, "DELIVERED", 5000, "acc1"}, {true, "", 0, ""}},
         "DELIVERED",
         5000},
        {"before, for another account's submission", {{false, "DELIVERED", 5000, "acc9"}, {true, "", 0, ""}}, "", 0},
    };
    int N = 0;
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        auto StoreOwned = NewStore();
        TMessageStore& Store = *StoreOwned;
        // Each case needs an empty store, since all of them use the id s1 and a report kept from
        // an earlier case would attach itself to the next submission.
        Store.Open(FreshLocation("r" + std::to_string(N++)));
        for (const TStep& Step : C.Steps) {
            if (Step.Submission)
                Store.RecordSubmission(Submission("s1"));
            else
                Store.Put(DeliveryReport("s1", Step.Type, Step.At, Step.ReportAccount));
        }
        const auto Sub = Store.FindSubmission("acc1", "s1");
        ASSERT_TRUE(Sub);
        // An empty expected type stands for no report: its first character is then the terminating
        // NUL, and HasReport has to be false.
        EXPECT_EQ(Sub->HasReport, *C.Type != '\0');
        EXPECT_EQ(Sub->ReportType, C.Type);
        if (Sub->HasReport) {
            EXPECT_EQ(Sub->ReportAt, At(C.At));
            EXPECT_EQ(Sub->ReportCode, std::string(C.Type) == "DELIVERED" ? "0" : "1");
            EXPECT_EQ(Sub->ReportDescription, std::string(C.Type) + " at " + std::to_string(C.At));
        }
    }

    {
        // A report that does not say when is kept, and left to its caller.
        auto StoreOwned = NewStore();
        TMessageStore& Store = *StoreOwned;
        Store.Open(FreshLocation("untimed"));
        TInboxItem Untimed = DeliveryReport("u1", "DELIVERED", 0);
        Untimed.ReportAt = {};
        Store.Put(Untimed);
        Store.RecordSubmission(Submission("u1"));
        EXPECT_FALSE(Store.FindSubmission("acc1", "u1")->HasReport);
        EXPECT_EQ(Store.Unprocessed().size(), 1u);
    }

    // A batch of submissions finds its reports as well.
    auto StoreOwned = NewStore();
    TMessageStore& Store = *StoreOwned;
    // The cases above opened fresh locations, so the store at FLocation is still empty and b2's
    // report is the only one in it.
    Store.Open(FLocation);
    Store.Put(DeliveryReport("b2", "DELIVERED", 7000));
    const TSubmission Batch[] = {Submission("b1"), Submission("b2")};
    Store.RecordSubmissions(Batch);
    EXPECT_FALSE(Store.FindSubmission("acc1", "b1")->HasReport);
    EXPECT_EQ(Store.FindSubmission("acc1", "b2")->ReportAt, At(7000));
}

// A full disk fails the write with an error naming the file; what was
// committed before stays, and the store writes again once there is room.
TEST_F(MessageStoreTest, FullDiskFailsTheWriteAndLosesNothingStored)
{
    // Shows that a failed write leaves nothing half done: 50 messages and s1 go in with room on
    // the disk, a message and a submission of 1 MiB each fail without it, and one more message
    // goes in afterwards. That makes 51 messages, with s1 present and s2 absent.
    TSqliteMessageStore Store;
    Store.Open(FFile);
    for (int I = 0; I < 50; ++I)
        Store.Put(Message("before" + std::to_string(I)));
    Store.RecordSubmission(Submission("s1"));
    {
        // The shortage is tied to this block. The reads and the Put of "after" have to stay behind
        // it, as they show the same open store working again without being reopened.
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
    // Closed before the second store opens the file, so that the counts below come from what
    // reached the disk and not from anything the first store still held.
    Store.Close();

    TSqliteMessageStore Again;
    Again.Open(FFile);
    EXPECT_EQ(Again.Unprocessed().size(), 51u);
    EXPECT_TRUE(Again.FindSubmission("acc1", "s1").has_value());
    EXPECT_FALSE(Again.FindSubmission("acc1", "s2").has_value());
}

TEST_P(AnyStoreTest, DuplicateIsRecognisedAndNotReturnedTwice)
{
    auto StoreOwned = NewStore();
    TMessageStore& Store = *StoreOwned;
    Store.Open(FLocation);
    TPutResult First = Store.Put(Message("m1"));
    EXPECT_EQ(First.Status, TPutStatus::psNew);
    EXPECT_FALSE(First.ReusedId);

    TPutResult Again = Store.Put(Message("m1"));
    EXPECT_EQ(Again.Status, TPutStatus::psDuplicate);
    EXPECT_EQ(Again.Id, First.Id);
    EXPECT_FALSE(Again.Processed);
    ASSERT_EQ(Store.Unprocessed().size(), 1u);

    // The store keeps whole milliseconds while the system clock is finer. A mark made at 1000.7 ms
    // is stored as 1000 and would seem to lie before a reading of 1000.5, hence the millisecond of
    // slack in the lower bound.
    const auto BeforeMark = std::chrono::system_clock::now();
    Store.MarkProcessed(First.Id);
    EXPECT_TRUE(Store.Unprocessed().empty());
    TPutResult AfterProcessing = Store.Put(Message("m1"));
    EXPECT_EQ(AfterProcessing.Status, TPutStatus::psDuplicate);
    EXPECT_TRUE(AfterProcessing.Processed);
    EXPECT_GE(AfterProcessing.ProcessedAt, BeforeMark - 1ms);
    EXPECT_LE(AfterProcessing.ProcessedAt, std::chrono::system_clock::now());
    EXPECT_TRUE(Store.Unprocessed().empty());
}

// An item is a redelivery only when its key and its content are those of a
// stored one: an id alone must not hide another message (a forged push that
// takes a real message's id first, a gateway that reuses ids), and an empty
// id is no key at all.
TEST_P(AnyStoreTest, AKnownIdWithAnotherContentIsANewMessage)
{
    auto StoreOwned = NewStore();
    TMessageStore& Store = *StoreOwned;
    Store.Open(FLocation);
    ASSERT_EQ(Store.Put(Message("m1")).Status, TPutStatus::psNew);

    // Starts from an exact copy of the stored m1 and applies one change, so whatever the store
    // answers is due to that field alone.
    auto With = [](auto aChange) {
        TInboxItem Item = Message("m1");
        aChange(Item);
        return Item;
    };
    struct TCase {
        const char* Name;
        TInboxItem Item;
        bool Reused;  // the id is stored with another content
    };
    // ReusedId is about the key, Status about key and content together. Another kind, another
    // report code or another account makes another key, so nothing is reused; another text, sender
    // or recipient under the same key is new and flagged. The added NUL must count as a
    // difference, which fails if texts are compared only up to their first NUL.
    const TCase Cases[] = {
        {"report with the message's id", Report("m1", "DELIVERED"), false},
        {"same report, other code", Report("m1", "BUFFERED"), false},
        {"same id, other account", With([](TInboxItem& I) { I.Account = "acc2"; }), false},
        {"same id, other text", With([](TInboxItem& I) { I.Body = "forged"; }), true},
        {"same id, other sender", With([](TInboxItem& I) { I.From = "+4999"; }), true},
        {"same id, other recipient", With([](TInboxItem& I) { I.To = "+4998"; }), true},
        {"same id, text with one more NUL", With([](TInboxItem& I) { I.Body += std::string(1, '\0'); }), true},
    };
    // Every item is put twice in a row and stays stored, so later cases meet all earlier ones. The
    // second put has to find its own row among several with the id m1, which is why its row id is
    // compared and not just the status.
    for (const TCase& C : Cases) {
        const TPutResult First = Store.Put(C.Item);
        EXPECT_EQ(First.Status, TPutStatus::psNew) << C.Name;
        EXPECT_EQ(First.ReusedId, C.Reused) << C.Name;
        // Delivered again as it was: a redelivery of that one.
        const TPutResult Again = Store.Put(C.Item);
        EXPECT_EQ(Again.Status, TPutStatus::psDuplicate) << C.Name;
        EXPECT_EQ(Again.Id, First.Id) << C.Name;
    }
    // No id: every one is a message of its own, however alike.
    for (int I = 0; I < 3; ++I) {
        const TPutResult Put = Store.Put(Message(""));
        EXPECT_EQ(Put.Status, TPutStatus::psNew);
        EXPECT_FALSE(Put.ReusedId);
    }
    // The first m1, the seven cases and the three messages without an id make 11; the second put
    // of each case must not add a row.
    EXPECT_EQ(Store.Unprocessed().size(), 1 + std::size(Cases) + 3);
}

TEST_P(AnyStoreTest, UnprocessedSurviveReopeningInTheOrderReceived)
{
    std::vector<std::int64_t> Ids;
    {
        // The store goes out of scope at the end of this block without a call to Close, so what
        // the second store finds has survived the first one's destruction. The ids are kept
        // outside the block to compare them after reopening.
        auto StoreOwned = NewStore();
        TMessageStore& Store = *StoreOwned;
        Store.Open(FLocation, TStoreSync::ssFull);
        // Received times out of order: the order is that of Put, not of the clock.
        const std::int64_t Times[] = {5000, 1000, 4000, 2000, 3000};
        for (int I = 0; I < 5; ++I) {
            Ids.push_back(Store.Put(Message("m" + std::to_string(I), "+4917", Times[I])).Id);
        }
        // Marks m1 and m3, which leaves m0, m2 and m4. Taking them from the middle shows that gaps
        // neither disturb the order nor stop the reading.
        Store.MarkProcessed(Ids[1]);
        Store.MarkProcessed(Ids[3]);
    }
    auto StoreOwned = NewStore();
    TMessageStore& Store = *StoreOwned;
    Store.Open(FLocation);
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

    // In pages, for a backlog too long to hold at once.
    const auto First = Store.Unprocessed(2);
    ASSERT_EQ(First.size(), 2u);
    EXPECT_EQ(First[1].MsgID, "m2");
    const auto Next = Store.Unprocessed(2, First.back().Id);
    ASSERT_EQ(Next.size(), 1u);
    EXPECT_EQ(Next[0].MsgID, "m4");
    EXPECT_TRUE(Store.Unprocessed(2, Next.back().Id).empty());
    EXPECT_TRUE(Store.Unprocessed(0).empty());
}

TEST_F(MessageStoreTest, OlderSchemaIsMigratedAndItsOtherDataKept)
{
    {
        // A database as an older program left it: version 0, tables of its own.
        TSqliteDb Db(FFile, TSqliteDb::omReadWriteCreate);
        Db.Exec("CREATE TABLE notes(text TEXT); INSERT INTO notes VALUES('kept')");
    }
    {
        TSqliteMessageStore Store;
        Store.Open(FFile);
        EXPECT_EQ(Store.Put(Message("m1")).Status, TPutStatus::psNew);
        Store.RecordSubmission(Submission("s1"));
    }
    // A separate read-only connection looks at the file itself, after the store has gone out of
    // scope, so the version and the old table are seen as they are on disk.
    TSqliteDb Db(FFile, TSqliteDb::omReadOnly);
    TSqliteStmt Version = Db.Prepare("PRAGMA user_version");
    ASSERT_TRUE(Version.Step());
    EXPECT_EQ(Version.Int(0), TSqliteMessageStore::SchemaVersion);
    TSqliteStmt Notes = Db.Prepare("SELECT text FROM notes");
    ASSERT_TRUE(Notes.Step());
    EXPECT_EQ(Notes.Bytes(0), "kept");

    // Migrating again is a no-op: reopening keeps what is stored.
    TSqliteMessageStore Store;
    Store.Open(FFile);
    EXPECT_EQ(Store.Unprocessed().size(), 1u);
    EXPECT_TRUE(Store.FindSubmission("acc1", "s1"));
}

// A store as the previous version of the program left it: schema 1, where
// an id alone was the key. Holds a processed message m1, an unprocessed m2
// and a report on s1.
void WriteVersion1Store(const std::string& aFile)
{
    TSqliteDb Db(aFile, TSqliteDb::omReadWriteCreate);
    // The unique index inbox_key is what the migration has to get rid of: it would refuse a second
    // m1 with another content and a second message with an empty id. The bodies are cast to BLOB
    // because SQLite keeps a value's own type in such a column and does not find a text equal to a
    // blob, so m1 would not match when it is delivered again.
    Db.Exec(R"sql(
PRAGMA journal_mode = WAL;
CREATE TABLE inbox(id INTEGER PRIMARY KEY AUTOINCREMENT, kind INTEGER NOT NULL, account TEXT NOT NULL,
  msg_id TEXT NOT NULL, code TEXT NOT NULL, from_number TEXT NOT NULL, to_number TEXT NOT NULL,
  body BLOB NOT NULL, serialized BLOB NOT NULL, received_at INTEGER NOT NULL, processed_at INTEGER);
CREATE UNIQUE INDEX inbox_key ON inbox(kind, account, msg_id, code);
CREATE INDEX inbox_unprocessed ON inbox(id) WHERE processed_at IS NULL;
CREATE INDEX inbox_from_time ON inbox(from_number, received_at) WHERE kind = 0;
CREATE INDEX inbox_time ON inbox(kind, received_at);
CREATE TABLE submission(id INTEGER PRIMARY KEY AUTOINCREMENT, msg_id TEXT NOT NULL, account TEXT NOT NULL,
  to_number TEXT NOT NULL, from_number TEXT NOT NULL, kind INTEGER NOT NULL, body TEXT NOT NULL,
  submitted_at INTEGER NOT NULL, accepted INTEGER NOT NULL, code TEXT NOT NULL, description TEXT NOT NULL,
  report_type TEXT, report_code TEXT, report_description TEXT, report_at INTEGER);
CREATE INDEX submission_msg ON submission(account, msg_id);
CREATE INDEX submission_to_time ON submission(to_number, submitted_at);
CREATE INDEX submission_time ON submission(submitted_at);
INSERT INTO inbox(kind, account, msg_id, code, from_number, to_number, body, serialized, received_at, processed_at)
  VALUES(0, 'acc1', 'm1', '', '+491701', '+49000', CAST('hello m1' AS BLOB), CAST('<m1/>' AS BLOB), 1000, 2000),
        (0, 'acc1', 'm2', '', '+491701', '+49000', CAST('hello m2' AS BLOB), CAST('<m2/>' AS BLOB), 1000, NULL),
        (1, 'acc1', 's1', 'DELIVERED', '', '', CAST('' AS BLOB), CAST('<r/>' AS BLOB), 1000, 3000);
INSERT INTO submission(msg_id, account, to_number, from_number, kind, body, submitted_at, accepted, code, description)
  VALUES('s1', 'acc1', '+491702', 'Sender', 0, 'text of s1', 1000, 1, '', '');
PRAGMA user_version = 1;
)sql");
}

TEST_F(MessageStoreTest, SchemaOneIsMigratedAndWhatItHoldsKeepsItsMeaning)
{
    WriteVersion1Store(FFile);
    TSqliteMessageStore Store;
    Store.Open(FFile);
    TSqliteDb Db(FFile, TSqliteDb::omReadOnly);
    TSqliteStmt Version = Db.Prepare("PRAGMA user_version");
    ASSERT_TRUE(Version.Step());
    EXPECT_EQ(Version.Int(0), TSqliteMessageStore::SchemaVersion);

    // m1 delivered again is recognised as handled; m2 is still to handle.
    TInboxItem M1 = Message("m1");
    // The redelivery differs from the stored m1 in the received time and in its serialized form
    // ('<m1/>' in the file), and must be a duplicate all the same: neither is part of the content
    // that is compared. The time of handling, 2000, comes through the migration unchanged.
    M1.ReceivedAt = {};
    const TPutResult Again = Store.Put(M1);
    EXPECT_EQ(Again.Status, TPutStatus::psDuplicate);
    EXPECT_TRUE(Again.Processed);
    EXPECT_EQ(Again.ProcessedAt, At(2000));
    const auto Pending = Store.Unprocessed();
    ASSERT_EQ(Pending.size(), 1u);
    EXPECT_EQ(Pending[0].MsgID, "m2");
    // The new key holds from now on.
    EXPECT_TRUE(Store.Put(Message("m1", "+4999")).ReusedId);
    // Put twice, since the first empty id would have fitted the old unique index too; only the
    // second shows that an empty id no longer counts as a key.
    EXPECT_EQ(Store.Put(Message("")).Status, TPutStatus::psNew);
    EXPECT_EQ(Store.Put(Message("")).Status, TPutStatus::psNew);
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
    // The file's type has to be judged before anything is read: /dev/zero never comes to an end,
    // and opening a FIFO for reading can wait for a writer. A store that tried these would hang
    // instead of failing. The links show that it is the target's type that counts.
    fs::create_symlink("/dev/zero", FDir / "zero.db");
    fs::create_symlink(FDir / "nowhere" / "x.db", FDir / "dangling.db");
    fs::create_symlink(FDir / "dir.db", FDir / "to-dir.db");
    ASSERT_EQ(::mkfifo((FDir / "fifo.db").c_str(), 0600), 0);

    struct TCase {
        std::string File;
        const char* Expected;
    };
    // A store file that does not exist is normally created, so the case for a failed open needs a
    // missing folder. That folder must not be created either, which is checked after the loop.
    const TCase Cases[] = {
        {(FDir / "text.db").string(), SStoreNotADatabase},
        {(FDir / "zeros.db").string(), SStoreNotADatabase},
        {(FDir / "newer.db").string(), SStoreNewerSchema},
        {(FDir / "dir.db").string(), SStoreNotRegular},
        {(FDir / "zero.db").string(), SStoreNotRegular},
        {(FDir / "dangling.db").string(), SStoreNotRegular},
        {(FDir / "to-dir.db").string(), SStoreNotRegular},
        {(FDir / "fifo.db").string(), SStoreNotRegular},
        {(FDir / "missing" / "store.db").string(), SStoreCannotOpen},
    };
    const std::string Listing = ListFolder(FDir);
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.File);
        // Only regular files are read for the comparison; reading through the link to /dev/zero
        // would not end. The check follows links and is simply false for the path in the missing
        // folder.
        std::string Before = fs::is_regular_file(C.File) ? ReadAll(C.File) : "";
        TSqliteMessageStore Store;
        try {
            Store.Open(C.File);
            ADD_FAILURE() << "opened";
        } catch (const EStoreError& E) {
            EXPECT_THAT(E.Message(), HasSubstr("\"" + C.File + "\""));
            EXPECT_THAT(E.Message(), HasSubstr(C.Expected));
            EXPECT_EQ(E.FileName(), C.File);
        }
        // After a refused open the object is the same as one never opened: not active, and a write
        // raises an error instead of going nowhere.
        EXPECT_FALSE(Store.Active());
        EXPECT_THROW(Store.Put(Message("m1")), EStoreError);
        if (fs::is_regular_file(C.File)) {
            EXPECT_TRUE(ReadAll(C.File) == Before) << "the file was changed";
        }
    }
    EXPECT_FALSE(fs::exists(FDir / "missing"));
    // Nothing made beside any of them, nor beside what a link leads to.
    EXPECT_EQ(ListFolder(FDir), Listing);
    // SQLite puts its journal, -wal and -shm files beside the database under the same name. For a
    // link that is resolved first they would appear in /dev, where the listing of FDir does not
    // show them.
    for (const char* Made : {"/dev/zero-journal", "/dev/zero-wal", "/dev/zero-shm"}) {
        EXPECT_FALSE(fs::exists(Made)) << Made;
    }
}

// Another process writing the store: it opens the store, writes, and keeps
// it open until Stop.
class TWriterProcess {
public:
    // Two pipes keep the processes in step. The child writes one byte to Ready once its rows are
    // committed, and the constructor returns only after reading it. The child then waits on Stop
    // until the parent closes its end. Each side closes the ends it does not use: with its own
    // copy of Stop[1] open the child would never see the end of the pipe, and with Ready[1] open
    // the parent would wait forever for a child that ended early.
    explicit TWriterProcess(const std::string& aFile)
    {
        int Ready[2], Stop[2];
        if (::pipe(Ready) != 0 || ::pipe(Stop) != 0) {
            throw std::runtime_error("pipe failed");
        }
        FChild = ::fork();
        if (FChild == 0) {
            ::close(Ready[0]);
            ::close(Stop[1]);
            TSqliteMessageStore Store;
            Store.Open(aFile);
            Store.Put(Message("while-open"));
            Store.RecordSubmission(Submission("s-open"));
            (void)!::write(Ready[1], "r", 1);
            char C;
            (void)!::read(Stop[0], &C, 1);
            Store.Close();
            ::_exit(0);
        }
        ::close(Ready[1]);
        ::close(Stop[0]);
        FStop = Stop[1];
        char C = 0;
        const bool Started = ::read(Ready[0], &C, 1) == 1;
        ::close(Ready[0]);
        if (!Started) {
            throw std::runtime_error("the writer did not start");
        }
    }
    // Closing the pipe is the signal to stop, so it must come before the wait; the other way round
    // both processes would wait for each other. Once waitpid returns the child has closed its
    // store, and a test can rely on that after the writer's scope ends.
    ~TWriterProcess()
    {
        ::close(FStop);
        ::waitpid(FChild, nullptr, 0);
    }

private:
    pid_t FChild = -1;
    // The write end of the pipe the child waits on. No byte is ever sent; closing it is the
    // message.
    int FStop = -1;
};

TEST_F(MessageStoreTest, ReadOnlyFileIsRefusedAndKeepsWhatIsStored)
{
    {
        TSqliteMessageStore Store;
        Store.Open(FFile);
        Store.Put(Message("m1"));
    }
    // The folder has to be open to other users, or the unprivileged run would fail on reaching the
    // file and not on its being read-only.
    ASSERT_EQ(::chmod(FDir.c_str(), 0755), 0);
    fs::permissions(FFile, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const std::string Before = ReadAll(FFile);
    // Permission bits do not hold root back, so the open has to run without privileges to be
    // refused at all. The result is the text of the exception the callable raised, and is empty if
    // it raised none.
    const std::string Error = RunUnprivileged([this] { TSqliteMessageStore().Open(FFile); });
    EXPECT_THAT(Error, HasSubstr("\"" + FFile + "\": " + SStoreReadOnly));
    EXPECT_TRUE(ReadAll(FFile) == Before);
    fs::permissions(FFile, fs::perms::owner_write, fs::perm_options::add);
    TSqliteMessageStore Store;
    Store.Open(FFile);
    ASSERT_EQ(Store.Unprocessed().size(), 1u);
    EXPECT_EQ(Store.Unprocessed()[0].MsgID, "m1");
}

// Reading must not need write access: a user who may only read the store
// and its folder lists the history, while the store's owner is away or at
// work on it, and leaves nothing behind.
TEST_F(MessageStoreTest, AReaderWithoutWriteAccessReadsAndChangesNothing)
{
    {
        TSqliteMessageStore Store;
        Store.Open(FFile);
        Store.Put(Message("m1"));
        Store.RecordSubmission(Submission("s1"));
    }
    // A store is made for its owner alone; this one's owner lets others read.
    ASSERT_EQ(::chmod(FFile.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(FDir.c_str(), 0755), 0);
    // Checks in the child; an exception carries a failure out.
    auto Read = [this](std::size_t aRows) {
        return [this, aRows] {
            TSqliteMessageStore Store;
            Store.OpenReadOnly(FFile);
            const auto Rows = Store.History({});
            if (Rows.size() != aRows) {
                throw std::runtime_error("rows: " + std::to_string(Rows.size()));
            }
            if (!Store.FindSubmission("acc1", "s1")) {
                throw std::runtime_error("s1 not found");
            }
            // The "written" exception is thrown inside the try block but is no EStoreError, so it
            // passes the handler and reaches the caller as a failure. A store error with any other
            // text than that of a store open for reading is passed on too.
            try {
                Store.Put(Message("m9"));
                throw std::runtime_error("written");
            } catch (const EStoreError& E) {
                if (std::string(E.what()).find(SStoreOpenForReading) == std::string::npos) {
                    throw;
                }
            }
        };
    };
    const std::string Before = ListFolder(FDir);
    const std::string Content = ReadAll(FFile);
    // No writer: no -wal nor -shm file there, and none may be made.
    EXPECT_EQ(RunUnprivileged(Read(2)), "");
    EXPECT_EQ(ListFolder(FDir), Before);
    EXPECT_TRUE(ReadAll(FFile) == Content);
    {
        // A writer at work: its last commits are still in the -wal file.
        TWriterProcess Writer(FFile);
        // Someone reading a database in WAL mode also reads the log and its shared-memory index,
        // so these need the same permission as the main file, and they exist only now that the
        // writer has it open.
        for (const char* Suffix : {"", "-wal", "-shm"}) {
            ::chmod((FFile + Suffix).c_str(), 0644);
        }
        // The rows are m1 and s1 plus the writer's while-open and s-open. A reader that looked at
        // the main file alone could miss the last two.
        EXPECT_EQ(RunUnprivileged(Read(4)), "");
    }
    // With the writer gone, the four rows must be readable without it, and the listing is again
    // that from before: the -wal and -shm files went with the writer and the reader made no new
    // ones.
    EXPECT_EQ(RunUnprivileged(Read(4)), "");
    EXPECT_EQ(ListFolder(FDir), Before);
}

TEST_F(MessageStoreTest, AReaderRefusesWhatItCannotReadAsItIs)
{
    WriteVersion1Store((FDir / "v1.db").string());
    {
        TSqliteDb Db(FDir / "newer.db", TSqliteDb::omReadWriteCreate);
        Db.Exec("PRAGMA user_version = 99");
    }
    std::ofstream(FDir / "text.db") << "This is a settings file, not a database.\n";
    fs::create_symlink("/dev/zero", FDir / "zero.db");
    struct TCase {
        const char* File;
        const char* Expected;
    };
    // Two cases differ from an ordinary open: a store of schema 1 is refused instead of migrated,
    // and a missing file is refused instead of created, since either would take a write.
    const TCase Cases[] = {
        {"v1.db", SStoreOlderSchema},  {"newer.db", SStoreNewerSchema}, {"text.db", SStoreNotADatabase},
        {"zero.db", SStoreNotRegular}, {"missing.db", SStoreNoFile},
    };
    // Taken once all the files are in place. v1.db is in WAL mode, where an ordinary open can make
    // -wal and -shm files beside it, so an unchanged listing says more here than for the other
    // files.
    const std::string Listing = ListFolder(FDir);
    const std::string V1 = ReadAll(FDir / "v1.db");
    for (const TCase& C : Cases) {
        const std::string File = (FDir / C.File).string();
        TSqliteMessageStore Store;
        try {
            Store.OpenReadOnly(File);
            ADD_FAILURE() << C.File << ": opened";
        } catch (const EStoreError& E) {
            EXPECT_THAT(E.Message(), HasSubstr("\"" + File + "\": " + C.Expected)) << C.File;
        }
        EXPECT_FALSE(Store.Active()) << C.File;
    }
    // Never migrated, nothing made.
    EXPECT_TRUE(ReadAll(FDir / "v1.db") == V1);
    EXPECT_EQ(ListFolder(FDir), Listing);
}

// Under a file-size limit a write fails as on a full disk; the process is
// not killed by SIGXFSZ.
TEST_F(MessageStoreTest, AWriteOverTheFileSizeLimitFailsAndTheProcessLives)
{
    // Runs in a child process, so neither the limit nor the signal setting reaches the other
    // tests. The signal is set to its default, which kills, before Open, so the store itself has
    // to see to it that the process lives. The limit of 0 comes after Open, which has to write the
    // file first. Exit code 7 means that Put raised a store error and 1 that it succeeded; death
    // by the signal matches neither.
    EXPECT_EXIT(
        {
            std::signal(SIGXFSZ, SIG_DFL);
            TSqliteMessageStore Store;
            Store.Open(FFile);
            rlimit Limit{};
            ::getrlimit(RLIMIT_FSIZE, &Limit);
            Limit.rlim_cur = 0;
            ::setrlimit(RLIMIT_FSIZE, &Limit);
            TInboxItem Big = Message("big");
            Big.Body.assign(1 << 20, 'x');
            try {
                Store.Put(Big);
            } catch (const EStoreError&) {
                ::_exit(7);
            }
            ::_exit(1);
        },
        ::testing::ExitedWithCode(7), "");
}

TEST_P(AnyStoreTest, HostileTextAndBytesRoundTripUnchanged)
{
    // The string with the NUL is given its length, 10, as it would otherwise end after "nul". The
    // others hold quotes, parameter markers and bytes that are not UTF-8, and the empty one must
    // come back empty.
    const std::string Hostile[] = {
        "'); DROP TABLE inbox; --", "\" OR 1=1 --", std::string("nul\0inside", 10), "?1 ?2 :name @x $y", "",
        "\xff\xfe not utf-8 \x80",
    };
    auto StoreOwned = NewStore();
    TMessageStore& Store = *StoreOwned;
    Store.Open(FLocation);
    int N = 0;
    for (const std::string& H : Hostile) {
        SCOPED_TRACE(N);
        TInboxItem Item = Message(H, H, 1000 + N);
        // The number keeps the id from being empty. Without it the empty text would give an item
        // with no key, and putting it again would be new instead of a duplicate.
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
        // An empty number is a filter like any other, not the absence of one. At N = 4, where the
        // text is empty, ten rows are stored and just the two with an empty party may come back.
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

TEST_P(AnyStoreTest, HistoryFiltersAndMergesNewestFirst)
{
    auto StoreOwned = NewStore();
    TMessageStore& Store = *StoreOwned;
    Store.Open(FLocation);
    Store.RecordSubmission(Submission("s1", "+111", 1000));
    Store.RecordSubmission(Submission("s2", "+222", 2000));
    Store.RecordSubmission(Submission("s3", "+111", 3000));
    Store.Put(Message("r1", "+111", 1500));
    Store.Put(Message("r2", "+222", 2500));
    Store.Put(Report("s1", "DELIVERED"));  // reports are statuses, not rows
    // The report put just before carries no time of its own, so the status the last check looks
    // for is set here. Its time, 1200, must not move the row, which stays at the submission's
    // 1000.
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
    // The lower bound includes its own time: s2 at 2000 is in for "since 2000", and r1 at 1500 for
    // "since 1500". The limit counts the merged rows, so 2 gives s3 and r2, not two of each
    // direction.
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

TEST_P(AnyStoreTest, PurgeRemovesOldRowsButNeverUnprocessedOnes)
{
    auto StoreOwned = NewStore();
    TMessageStore& Store = *StoreOwned;
    Store.Open(FLocation);
    // A fixed moment instead of the clock, late enough that rows 91 days old still have a positive
    // time, on day 9. The rows lie one day to either side of the 90-day limit.
    const std::int64_t Now = 100 * Day;
    Store.RecordSubmission(Submission("old", "+1", Now - 91 * Day));
    Store.RecordSubmission(Submission("recent", "+1", Now - 89 * Day));
    auto OldDone = Store.Put(Message("old-done", "+1", Now - 91 * Day));
    Store.MarkProcessed(OldDone.Id);
    Store.Put(Message("old-pending", "+1", Now - 91 * Day));
    auto RecentDone = Store.Put(Message("recent-done", "+1", Now - 89 * Day));
    Store.MarkProcessed(RecentDone.Id);

    EXPECT_EQ(Store.Purge(0, At(Now)), 0);  // keep forever
    // Removes the old submission and old-done. Those of 89 days are too young, and old-pending
    // stays whatever its age because nobody has handled it yet.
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

TEST_P(AnyStoreTest, PurgeInSlicesRemovesAtMostASliceEachTime)
{
    auto StoreOwned = NewStore();
    TMessageStore& Store = *StoreOwned;
    Store.Open(FLocation);
    const std::int64_t Now = 100 * Day;
    for (int I = 0; I < 3; ++I) {
        Store.RecordSubmission(Submission("old" + std::to_string(I), "+1", Now - 91 * Day));
        Store.MarkProcessed(Store.Put(Message("done" + std::to_string(I), "+1", Now - 91 * Day)).Id);
        Store.Put(Message("pending" + std::to_string(I), "+1", Now - 91 * Day));
    }
    Store.RecordSubmission(Submission("recent", "+1", Now - Day));
    // Six old rows may go, three at a time; the pending ones never.
    const std::int64_t Expected[] = {3, 3, 0};
    for (std::int64_t Slice : Expected) {
        EXPECT_EQ(Store.PurgeSlice(90, 3, At(Now)), Slice);
    }
    EXPECT_EQ(Store.PurgeSlice(0, 3, At(Now)), 0);
    EXPECT_EQ(Store.Unprocessed().size(), 3u);
    EXPECT_TRUE(Store.FindSubmission("acc1", "recent"));
    // The three pending messages and the recent submission are what remains.
    EXPECT_EQ(Store.History({THistoryDirection::hdBoth, {}, {}, 100}).size(), 4u);
}

TEST_P(AnyStoreTest, ConcurrentPutsFromSeveralThreadsStoreEachKeyOnce)
{
    auto StoreOwned = NewStore();
    TMessageStore& Store = *StoreOwned;
    Store.Open(FLocation);
    constexpr int Threads = 4;
    constexpr int Shared = 100;  // every thread puts these: redeliveries racing
    constexpr int Own = 100;
    std::atomic<int> NewCount{0};
    std::atomic<bool> Stop{false};
    std::vector<std::thread> Workers;
    for (int T = 0; T < Threads; ++T) {
        // T is captured by value, since the loop changes it while the threads run; the rest is
        // shared by reference and outlives them, as they are joined below.
        Workers.emplace_back([&, T] {
            for (int I = 0; I < Shared + Own; ++I) {
                std::string Id =
                    I < Shared ? "shared" + std::to_string(I) : "t" + std::to_string(T) + "-" + std::to_string(I);
                const TPutResult Put = Store.Put(Message(Id));
                // Of the threads that put the same shared id, exactly one may be told that it is
                // new. The total is therefore 100 shared keys plus 4 * 100 own ones, 500, in
                // whatever order the threads run.
                if (Put.Status == TPutStatus::psNew) {
                    ++NewCount;
                }
                // Every other one of its own is handled: marks share the
                // transactions of the puts.
                if (I >= Shared && I % 2 == 0) {
                    Store.MarkProcessed(Put.Id);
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
    // Each thread marks the even half of its own 100, so 100 + 4 * 100 / 2 = 300 are left. The
    // shared ones are never marked.
    ASSERT_EQ(Items.size(), static_cast<std::size_t>(Shared + Threads * Own / 2));
    std::set<std::string> Keys;
    for (const auto& Item : Items) {
        Keys.insert(Item.MsgID);
    }
    EXPECT_EQ(Keys.size(), Items.size());
}

// Writes share transactions, yet each call's answer is its own: a write the
// store refuses fails alone, whether the refusal undid its statement or the
// whole transaction; a call that returned is stored, one that raised is not.
TEST_F(MessageStoreTest, AFailingWriteFailsOnlyWhatItsTransactionLost)
{
    struct TCase {
        const char* Name;
        const char* Raise;
    };
    // In SQLite, RAISE(ABORT) undoes only the statement that fired the trigger, while
    // RAISE(ROLLBACK) undoes the whole transaction, including the writes of other threads that
    // were in it. Those have to be stored all the same or fail with an error of their own.
    const TCase Cases[] = {
        {"statement undone", "ABORT"},
        {"transaction undone", "ROLLBACK"},
    };
    int N = 0;
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        const std::string File = (FDir / ("g" + std::to_string(N++) + ".db")).string();
        TSqliteMessageStore Store;
        Store.Open(File);
        {
            // The trigger goes in through a second connection after the store has made its tables,
            // as it needs the inbox to exist.
            TSqliteDb Db(File, TSqliteDb::omReadWriteCreate);
            Db.Exec((std::string("CREATE TRIGGER poison BEFORE INSERT ON inbox WHEN NEW.msg_id LIKE 'poison%' "
                                 "BEGIN SELECT RAISE(") +
                     C.Raise + ", 'poisoned'); END")
                        .c_str());
        }
        constexpr int Threads = 8;
        constexpr int Each = 60;
        std::mutex Lock;
        std::map<std::string, std::int64_t> Stored;  // Lock
        std::set<std::string> Failed;                // Lock
        std::vector<std::thread> Workers;
        for (int T = 0; T < Threads; ++T) {
            Workers.emplace_back([&, T] {
                for (int I = 0; I < Each; ++I) {
                    // Every seventh id is poisoned, for I = 3, 10 and so on up to 59: nine per
                    // thread. Out of 480 puts 72 must fail and 408 succeed, mixed closely enough
                    // for both sorts to meet in a transaction.
                    const std::string Id = (I % 7 == 3 ? "poison" : "m") + std::to_string(T) + "-" + std::to_string(I);
                    try {
                        const TPutResult Put = Store.Put(Message(Id));
                        // The lock is taken after Put has returned. Held around the call it would
                        // let one thread in at a time, and no two writes could share a
                        // transaction.
                        std::lock_guard Guard(Lock);
                        Stored[Id] = Put.Id;
                    } catch (const EStoreError&) {
                        std::lock_guard Guard(Lock);
                        Failed.insert(Id);
                    }
                }
            });
        }
        for (auto& W : Workers) {
            W.join();
        }
        std::map<std::string, std::int64_t> InStore;
        for (const TInboxItem& Item : Store.Unprocessed()) {
            InStore[Item.MsgID] = Item.Id;
        }
        // Compares ids and row numbers in both directions: a put that returned but was lost, one
        // that raised but was stored, and an answer with another call's row number all show up as
        // a difference.
        EXPECT_EQ(InStore, Stored);
        EXPECT_EQ(Stored.size() + Failed.size(), static_cast<std::size_t>(Threads * Each));
        // A put of a harmless message must not fail because a poisoned one was in the same
        // transaction; rfind with position 0 asks whether the id starts with the prefix.
        for (const std::string& Id : Failed) {
            EXPECT_EQ(Id.rfind("poison", 0), 0u) << Id;
        }
        for (const auto& [Id, Row] : Stored) {
            EXPECT_NE(Id.rfind("poison", 0), 0u) << Id;
        }
    }
}

// A commit that fails fails every write it held; the store goes on.
TEST_F(MessageStoreTest, AFullDiskFailsEveryWriteOfTheTransaction)
{
    TSqliteMessageStore Store;
    Store.Open(FFile);
    Store.Put(Message("before"));
    std::atomic<int> Succeeded{0};
    {
        sorvik::testing::TFullDisk Full;
        // The threads are started and joined within the block, so all four writes happen while the
        // disk is full. Whether they end up in one transaction or several, none may report
        // success, and "before" must be the only message left.
        std::vector<std::thread> Workers;
        for (int T = 0; T < 4; ++T) {
            Workers.emplace_back([&, T] {
                TInboxItem Big = Message("big" + std::to_string(T));
                Big.Body.assign(1 << 20, 'x');
                try {
                    Store.Put(Big);
                    ++Succeeded;
                } catch (const EStoreError&) {
                }
            });
        }
        for (auto& W : Workers) {
            W.join();
        }
    }
    EXPECT_EQ(Succeeded, 0);
    ASSERT_EQ(Store.Unprocessed().size(), 1u);
    EXPECT_EQ(Store.Put(Message("after")).Status, TPutStatus::psNew);
}

}  // namespace
}  // namespace sorvik
