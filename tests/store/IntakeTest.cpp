// The receiving process's intake: what it took in is safe from its death
// before the store commits it, is committed once, and reaches other
// connections without a close.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "../FullDisk.h"
#include "store/IntakeRecord.h"
#include "store/sqlite/IntakeKeyFilter.h"
#include "store/sqlite/JournalFile.h"
#include "store/sqlite/Sqlite.h"
#include "store/sqlite/SqliteMessageStore.h"

namespace sorvik {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TInboxItem Message(const std::string& aMsgID, const std::string& aBody = "")
{
    TInboxItem Item;
    Item.Account = "acc1";
    Item.MsgID = aMsgID;
    Item.From = "+491701";
    Item.To = "+49000";
    Item.Body = aBody.empty() ? "hello " + aMsgID : aBody;
    Item.Serialized = "<msg id='" + aMsgID + "'/>";
    return Item;
}

TSubmission Submission(const std::string& aMsgID)
{
    TSubmission Sub;
    Sub.MsgID = aMsgID;
    Sub.Account = "acc1";
    Sub.To = "+491702";
    Sub.Body = "text of " + aMsgID;
    Sub.SubmittedAt = std::chrono::system_clock::now();
    Sub.Accepted = true;
    return Sub;
}

class IntakeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FDir = fs::temp_directory_path() / ("sorvik-intake-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(FDir);
        fs::create_directories(FDir);
        FFile = (FDir / "store.db").string();
    }
    void TearDown() override { fs::remove_all(FDir); }

    // Bodies of the unprocessed messages, in order, one string.
    std::string Unprocessed(TMessageStore& aStore)
    {
        std::string Text;
        for (const TInboxItem& Item : aStore.Unprocessed())
            Text += Item.Body + ";";
        return Text;
    }

    fs::path FDir;
    std::string FFile;
};

TEST_F(IntakeTest, JournalKeepsWholeRecordsOfItsGenerationOnly)
{
    const std::string File = (FDir / "j").string();
    {
        TJournalFile Journal(File, "store", 4096);
        EXPECT_TRUE(Journal.Empty());
        EXPECT_TRUE(Journal.Append("one"));
        EXPECT_TRUE(Journal.Append(std::string("t\0o", 3)));
        EXPECT_TRUE(Journal.Append(""));
        EXPECT_FALSE(Journal.Append(std::string(5000, 'x')));  // larger than the journal
    }
    {
        TJournalFile Journal(File, "store");  // an existing one keeps its size
        EXPECT_EQ(fs::file_size(File), 4096u);
        EXPECT_THAT(Journal.Records(), ::testing::ElementsAre("one", std::string("t\0o", 3), ""));
        Journal.Clear();
        EXPECT_TRUE(Journal.Records().empty());
        EXPECT_TRUE(Journal.Append("next"));
        EXPECT_THAT(Journal.Records(), ::testing::ElementsAre("next"));
        // Filled up: refused, and taken again once cleared.
        while (Journal.Append(std::string(100, 'f'))) {
        }
        Journal.Clear();
        EXPECT_TRUE(Journal.Append("again"));
    }
    // A record the process died in the middle of ends what is read; the
    // ones before it stay.
    {
        TJournalFile Journal(File, "store");
        Journal.Append("whole");
        Journal.Append("torn record");
    }
    {
        std::fstream Bytes(File, std::ios::in | std::ios::out | std::ios::binary);
        std::string All((std::istreambuf_iterator<char>(Bytes)), {});
        const std::size_t At = All.find("torn record");
        ASSERT_NE(At, std::string::npos);
        Bytes.seekp(static_cast<std::streamoff>(At + 5));
        Bytes.put('X');
    }
    TJournalFile Journal(File, "store");
    EXPECT_THAT(Journal.Records(), ::testing::ElementsAre("again", "whole"));
}

TEST_F(IntakeTest, WhatIsNoJournalIsRefusedNamingIt)
{
    const fs::path Short = FDir / "short";
    std::ofstream(Short) << "SVKINTK1";
    const fs::path Other = FDir / "other";
    std::ofstream(Other) << std::string(8192, 'z');
    fs::create_directory(FDir / "folder");
    fs::create_symlink(Other, FDir / "link");
    for (const fs::path& Path : {Short, Other, FDir / "folder", FDir / "link"}) {
        SCOPED_TRACE(Path.string());
        EXPECT_THAT([&] { TJournalFile Journal(Path.string(), "my.db"); },
                    ::testing::ThrowsMessage<EStoreError>(
                        ::testing::AllOf(HasSubstr("my.db"), HasSubstr(Path.filename().string()))));
    }
    EXPECT_EQ(fs::file_size(Other), 8192u);  // left as it was
}

TEST_F(IntakeTest, RecordsRoundTripAndStrangeBytesAreRefused)
{
    TIntakeRecord Put;
    Put.Id = 42;
    Put.AtMs = 1765800000123;
    Put.Item = Message("m1", std::string("a\0b\xff", 4));
    Put.Item.Kind = TInboxKind::ikReport;
    Put.Item.ReportType = "SMS";
    Put.Item.ReportAt = TStoreTime(std::chrono::milliseconds(5));
    const std::string Bytes = EncodeIntakeRecord(Put);
    const auto Back = DecodeIntakeRecord(Bytes);
    ASSERT_TRUE(Back);
    EXPECT_EQ(Back->Id, 42);
    EXPECT_EQ(Back->Item.Body, Put.Item.Body);
    EXPECT_EQ(Back->Item.ReportType, "SMS");
    EXPECT_EQ(Back->Item.ReportAt, Put.Item.ReportAt);
    EXPECT_EQ(Back->Item.Kind, TInboxKind::ikReport);
    TIntakeRecord Mark;
    Mark.Kind = TIntakeRecord::irMark;
    Mark.Id = 7;
    EXPECT_EQ(DecodeIntakeRecord(EncodeIntakeRecord(Mark))->Id, 7);
    for (const std::string& Bad : {std::string(), std::string("X"), Bytes.substr(0, Bytes.size() - 1), Bytes + "x",
                                   std::string("P") + std::string(16, '\0') + std::string(8, '\xff')}) {
        EXPECT_FALSE(DecodeIntakeRecord(Bad)) << ::testing::PrintToString(Bad);
    }
}

// A receiver that is killed keeps every item it took in, with its mark, and
// the next receiving open commits them once: empty ids and reports included.
TEST_F(IntakeTest, WhatTheReceiverTookInOutlivesItsDeath)
{
    {
        TSqliteMessageStore Store;
        Store.Open(FFile);
        Store.RecordSubmission(Submission("sent1"));
    }
    const pid_t Child = ::fork();
    if (Child == 0) {
        TSqliteMessageStore Store;
        Store.Open(FFile);
        Store.OpenIntake(true);
        for (int I = 0; I < 300; ++I) {
            const TPutResult Put =
                Store.Put(Message(I % 50 == 0 ? "" : "m" + std::to_string(I), "b" + std::to_string(I)));
            if (I % 2 == 0)
                Store.MarkProcessed(Put.Id);
        }
        TInboxItem Report = Message("sent1");
        Report.Kind = TInboxKind::ikReport;
        Report.Code = "DELIVERED";
        Report.ReportType = "SMS";
        Report.ReportAt = std::chrono::system_clock::now();
        Store.Put(Report);
        ::raise(SIGKILL);
    }
    int Status = 0;
    ASSERT_EQ(::waitpid(Child, &Status, 0), Child);
    ASSERT_TRUE(WIFSIGNALED(Status));

    TSqliteMessageStore Store;
    Store.Open(FFile);
    Store.OpenIntake(true);
    std::string Expected;
    for (int I = 1; I < 300; I += 2)
        Expected += "b" + std::to_string(I) + ";";
    const auto Items = Store.Unprocessed();
    std::string Got;
    for (const TInboxItem& Item : Items)
        if (Item.Kind == TInboxKind::ikMessage)
            Got += Item.Body + ";";
    EXPECT_EQ(Got, Expected);
    const auto Sent = Store.FindSubmission("acc1", "sent1");
    ASSERT_TRUE(Sent);
    EXPECT_EQ(Sent->ReportCode, "DELIVERED");
    Store.Close();
    EXPECT_FALSE(fs::exists(FFile + ".intake"));  // a clean close leaves none

    // Opened again, nothing is committed twice.
    TSqliteMessageStore Again;
    Again.Open(FFile);
    Again.OpenIntake(true);
    EXPECT_EQ(Again.Unprocessed().size(), Items.size());
}

// The process may die after its commit and before the journal is cleared:
// records already in the file change nothing, an item without an id included.
TEST_F(IntakeTest, RecordsAlreadyCommittedDoNoHarm)
{
    std::vector<TIntakeRecord> Records;
    {
        TSqliteMessageStore Store;
        Store.Open(FFile);
        Store.OpenIntake(true);
        for (const char* Id : {"", "", "m1"}) {
            TIntakeRecord Record;
            Record.Item = Message(Id, "body of " + std::to_string(Records.size()));
            Record.Id = Store.Put(Record.Item).Id;
            Record.AtMs = 1000;
            Records.push_back(Record);
        }
        TIntakeRecord Mark;
        Mark.Kind = TIntakeRecord::irMark;
        Mark.Id = Records[0].Id;
        Store.MarkProcessed(Mark.Id);
        Records.push_back(Mark);
    }
    {
        TJournalFile Journal(FFile + ".intake", FFile);
        for (const TIntakeRecord& Record : Records)
            ASSERT_TRUE(Journal.Append(EncodeIntakeRecord(Record)));
    }
    TSqliteMessageStore Store;
    Store.Open(FFile);
    Store.OpenIntake(false);
    EXPECT_EQ(Unprocessed(Store), "body of 1;body of 2;");
    EXPECT_FALSE(fs::exists(FFile + ".intake"));
}

// While the file cannot be written, what was taken in stays in the journal
// and every further write fails (the gateway keeps its item); afterwards
// the next write commits it all.
TEST_F(IntakeTest, AFailedCommitLosesNothingAndTheNextWriteCommitsIt)
{
    TSqliteMessageStore Store;
    Store.Open(FFile);
    Store.OpenIntake(true);
    Store.Put(Message("before"));
    std::string Expected = "hello before;";
    {
        sorvik::testing::TFullDisk Full;
        TInboxItem Big = Message("big", std::string(TJournalFile::DefaultCapacity + 1, 'x'));
        // Too large for the journal: committed at once, which fails.
        EXPECT_THAT([&] { Store.Put(Big); }, ::testing::ThrowsMessage<EStoreError>(HasSubstr(FFile)));
        // One that fits is safe in the journal, if the journal took it.
        try {
            Store.Put(Message("during"));
            Expected += "hello during;";
        } catch (const EStoreError&) {
        }
        EXPECT_THROW(Store.RecordSubmission(Submission("s1")), EStoreError);
    }
    Store.Put(Message("after"));
    Expected += "hello after;";
    EXPECT_EQ(Unprocessed(Store), Expected);
    Store.Close();
    TSqliteMessageStore Again;
    Again.Open(FFile);
    EXPECT_EQ(Unprocessed(Again), Expected);
}

// A close that cannot commit (a full disk) keeps the journal, and the next
// receiving open commits what it holds.
TEST_F(IntakeTest, ACloseThatCannotCommitKeepsTheJournalForTheNextOpen)
{
    {
        TSqliteMessageStore Store;
        Store.Open(FFile);
        Store.OpenIntake(true);
        Store.Put(Message("before"));
        EXPECT_EQ(Unprocessed(Store), "hello before;");  // committed: nothing pending, nothing failing
        sorvik::testing::TFullDisk Full;
        Store.Put(Message("during"));  // in the journal only
        Store.Close();
    }
    EXPECT_TRUE(fs::exists(FFile + ".intake"));
    TSqliteMessageStore Again;
    Again.Open(FFile);
    Again.OpenIntake(true);
    EXPECT_EQ(Unprocessed(Again), "hello before;hello during;");
}

// A store that flushes every commit (StoreSync=full) answers a put only once
// its item is in the file, whichever thread's commit took it there; a put
// whose commit failed was never answered, so its redelivery is handed on.
TEST_F(IntakeTest, AFlushedIntakeAnswersOnlyWhatIsInTheFile)
{
    TSqliteMessageStore Store;
    Store.Open(FFile, TStoreSync::ssFull);
    Store.OpenIntake(true);
    TSqliteDb Reader(FFile, TSqliteDb::omReadOnly);
    TSqliteStmt Count = Reader.Prepare("SELECT count(*) FROM inbox WHERE msg_id = ?1");
    const auto InFile = [&](const std::string& aMsgID) {
        Count.Reset();
        Count.Bind(1, aMsgID);
        Count.Step();
        return Count.Int(0);
    };
    std::atomic<int> Missing{0};
    std::vector<std::thread> Threads;
    for (int T = 0; T < 4; ++T)
        Threads.emplace_back([&, T] {
            for (int I = 0; I < 50; ++I) {
                const std::string MsgID = "t" + std::to_string(T) + "-" + std::to_string(I);
                Store.Put(Message(MsgID));
                TSqliteDb Own(FFile, TSqliteDb::omReadOnly);
                TSqliteStmt S = Own.Prepare("SELECT count(*) FROM inbox WHERE msg_id = ?1");
                S.Bind(1, MsgID);
                S.Step();
                if (S.Int(0) != 1)
                    ++Missing;
            }
        });
    for (std::thread& T : Threads)
        T.join();
    EXPECT_EQ(Missing.load(), 0);

    std::int64_t Id = 0;
    {
        sorvik::testing::TFullDisk Full;
        EXPECT_THROW(Store.Put(Message("unanswered", std::string(100000, 'u'))), EStoreError);
    }
    const TPutResult Again = Store.Put(Message("unanswered", std::string(100000, 'u')));
    EXPECT_EQ(Again.Status, TPutStatus::psNew);
    Id = Again.Id;
    EXPECT_EQ(InFile("unanswered"), 1);
    const TPutResult Third = Store.Put(Message("unanswered", std::string(100000, 'u')));
    EXPECT_EQ(Third.Status, TPutStatus::psDuplicate);
    EXPECT_EQ(Third.Id, Id);
}

// The filter never says "not there" of a key it was given, and seldom
// says "maybe" of one it was not; keys made of the same text cut
// differently are different keys.
// Ids near the largest there is, written with SQL: the intake gives no id
// it could not count past, and refuses to start after the largest.
TEST_F(IntakeTest, IdsNearTheLargestAreNotHandedOut)
{
    const auto Insert = [this](const char* aId) {
        TSqliteDb Db(FFile, TSqliteDb::omReadWriteCreate);
        Db.SetBusyTimeout(5000);
        Db.Exec((std::string("INSERT INTO inbox(id, kind, account, msg_id, code, from_number, to_number, body, "
                             "serialized, received_at) VALUES(") +
                 aId + ", 0, 'a', '', '', '1', '2', 'b', '', 0)")
                    .c_str());
    };
    {
        TSqliteMessageStore Store;
        Store.Open(FFile);
        Insert("9223372036854775806");
        Store.OpenIntake(true);
        EXPECT_THAT([&] { Store.Put(Message("m1")); },
                    ::testing::ThrowsMessage<EStoreError>(HasSubstr(SStoreNoIdLeft)));
    }
    Insert("9223372036854775807");
    TSqliteMessageStore Store;
    Store.Open(FFile);
    EXPECT_THAT([&] { Store.OpenIntake(true); }, ::testing::ThrowsMessage<EStoreError>(HasSubstr(SStoreNoIdLeft)));
}

TEST(IntakeKeyFilter, KnowsEveryKeyItWasGivenAndFewOthers)
{
    constexpr int Keys = 200000;
    TIntakeKeyFilter Filter(Keys);
    for (int I = 0; I < Keys; ++I)
        Filter.Add(TIntakeKeyFilter::Hash(0, "acc", "m" + std::to_string(I), ""));
    int Missed = 0, Wrong = 0;
    for (int I = 0; I < Keys; ++I) {
        Missed += !Filter.MayContain(TIntakeKeyFilter::Hash(0, "acc", "m" + std::to_string(I), ""));
        Wrong += Filter.MayContain(TIntakeKeyFilter::Hash(0, "acc", "x" + std::to_string(I), ""));
    }
    EXPECT_EQ(Missed, 0);
    EXPECT_LT(Wrong, Keys / 50);
    EXPECT_NE(TIntakeKeyFilter::Hash(0, "ab", "c", ""), TIntakeKeyFilter::Hash(0, "a", "bc", ""));
    EXPECT_NE(TIntakeKeyFilter::Hash(0, "a", "b", ""), TIntakeKeyFilter::Hash(1, "a", "b", ""));
}

// A redelivery is known whether its item was committed in an earlier run,
// taken in while this run reads the file's keys, or since; so is an id used
// again with other content. The keys of a report and a message, or of
// parts that only join to the same text, are not one key.
TEST_F(IntakeTest, RedeliveriesAreKnownWhileAndAfterTheKeysAreRead)
{
    constexpr int Earlier = 20000;
    {
        TSqliteMessageStore Store;
        Store.Open(FFile);
        Store.OpenIntake(true);
        for (int I = 0; I < Earlier; ++I)
            Store.Put(Message("e" + std::to_string(I)));
    }
    TSqliteMessageStore Store;
    Store.Open(FFile);
    Store.OpenIntake(true);
    std::vector<std::string> Wrong;
    const auto Expect = [&](const TInboxItem& aItem, TPutStatus aStatus, bool aReused = false) {
        const TPutResult Put = Store.Put(aItem);
        if (Put.Status != aStatus || (aStatus == TPutStatus::psNew && Put.ReusedId != aReused))
            Wrong.push_back(aItem.MsgID + "/" + aItem.Body);
    };
    // From the first moment, while the keys are still being read, and on.
    for (int Round = 0; Round < 3; ++Round) {
        for (int I = Round; I < Earlier; I += 97)
            Expect(Message("e" + std::to_string(I)), TPutStatus::psDuplicate);
        const std::string New = "n" + std::to_string(Round);
        Expect(Message(New), TPutStatus::psNew);
        Expect(Message(New), TPutStatus::psDuplicate);
        Expect(Message(New, "other text"), TPutStatus::psNew, true);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (int Round = 0; Round < 3; ++Round)
        Expect(Message("n" + std::to_string(Round)), TPutStatus::psDuplicate);
    TInboxItem Report = Message("e1");
    Report.Kind = TInboxKind::ikReport;
    Expect(Report, TPutStatus::psNew);
    TInboxItem Joined = Message("e1");
    Joined.Account = "acc";
    Joined.MsgID = "1e1";
    Expect(Joined, TPutStatus::psNew);
    EXPECT_THAT(Wrong, ::testing::IsEmpty());
}

// Another connection sees what the receiver took in without a close, and
// a second process's write gets its turn while the receiver keeps taking in.
TEST_F(IntakeTest, OthersSeeTheIntakeAndWriteBesideIt)
{
    TSqliteMessageStore Store;
    Store.Open(FFile);
    Store.OpenIntake(true);
    std::atomic<bool> Stop{false};
    std::thread Receiver([&] {
        for (int I = 0; !Stop; ++I)
            Store.Put(Message("r" + std::to_string(I)));
    });
    TSqliteMessageStore Other;
    Other.Open(FFile);
    Other.RecordSubmission(Submission("beside"));
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::size_t Seen = 0;
    while (Seen == 0 && std::chrono::steady_clock::now() < Deadline) {
        THistoryFilter Filter;
        Filter.Direction = THistoryDirection::hdReceived;
        Seen = Other.History(Filter).size();
    }
    Stop = true;
    Receiver.join();
    EXPECT_GT(Seen, 0u);
    EXPECT_TRUE(Store.FindSubmission("acc1", "beside"));
}

}  // namespace
}  // namespace sorvik
