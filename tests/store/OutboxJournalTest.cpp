// The outbox journal of the SQLite store: rows queued through it are seen
// at once by their own store and soon by every other, in the order of their
// ids; they outlive the death of the process, are committed once, survive a
// full disk, and a close under traffic loses none of those it answered.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "../FullDisk.h"
#include "../TempDir.h"
#include "store/OutboxRecord.h"
#include "store/StoreError.h"
#include "store/sqlite/JournalFile.h"
#include "store/sqlite/Sqlite.h"
#include "store/sqlite/SqliteMessageStore.h"

namespace sorvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

TOutboxMessage Text(const std::string& aText, const std::string& aTo = "4917")
{
    TOutboxMessage M;
    M.To = aTo;
    M.Body = aText;
    return M;
}

std::string NewMsgID()
{
    static std::atomic<int> Count{0};
    return "j-" + std::to_string(++Count);
}

// What the file holds, read on a connection of its own: id to body.
std::map<std::int64_t, std::string> Bodies(const std::string& aFile)
{
    TSqliteDb Db(aFile, TSqliteDb::omReadOnly);
    Db.SetBusyTimeout(5000);
    TSqliteStmt S = Db.Prepare("SELECT id, body FROM outbox ORDER BY id");
    std::map<std::int64_t, std::string> Rows;
    while (S.Step())
        Rows[S.Int(0)] = S.Bytes(1);
    return Rows;
}

class OutboxJournalTest : public ::testing::Test {
protected:
    sorvik::test::TTempDir FDir;
    std::string FFile = FDir / "store.db";
};

TEST_F(OutboxJournalTest, RowsAreSeenAtOnceHereSoonElsewhereAndClaimedInTheOrderOfTheirIds)
{
    TSqliteMessageStore Service, Other;
    Service.Open(FFile);
    Other.Open(FFile);
    ASSERT_TRUE(Service.OpenOutboxJournal());
    EXPECT_TRUE(Service.OutboxJournaled());
    EXPECT_FALSE(Other.OpenOutboxJournal());  // one process queues through it
    EXPECT_FALSE(Other.OutboxJournaled());

    const std::int64_t First = Service.Enqueue({Text("one")}).at(0);
    const std::vector<std::int64_t> Batch = Service.Enqueue({Text("two"), Text("three")});
    EXPECT_EQ(Batch, (std::vector<std::int64_t>{First + 1, First + 2}));
    // Its own store sees them at once.
    ASSERT_TRUE(Service.FindOutbox(First + 2));
    EXPECT_EQ(Service.FindOutbox(First + 2)->Body, "three");
    // Queued meanwhile by another process: after the reserved block.
    const std::int64_t Later = Other.Enqueue({Text("other")}).at(0);
    EXPECT_GT(Later, First + 2);
    const std::int64_t Fourth = Service.Enqueue({Text("four")}).at(0);
    EXPECT_EQ(Fourth, First + 3);
    // The other store sees them within moments, without any call here.
    const auto Deadline = std::chrono::steady_clock::now() + 5s;
    while (!Other.FindOutbox(Fourth) && std::chrono::steady_clock::now() < Deadline)
        std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(Other.FindOutbox(Fourth));
    EXPECT_EQ(Other.OutboxEvents(Fourth).front().State, "queued");

    std::vector<std::string> Claimed;
    while (auto Claim = Service.ClaimNext("ACC", NewMsgID).Message) {
        Claimed.push_back(Claim->Body);
        Service.SettleOutbox(Claim->Id, TOutboxState::osAccepted, "");
    }
    EXPECT_EQ(Claimed, (std::vector<std::string>{"one", "two", "three", "four", "other"}));

    // A clean close commits, gives back the ids it did not use when nobody
    // queued after them, and leaves no journal.
    Other.Close();
    Service.Close();
    EXPECT_FALSE(fs::exists(FFile + ".outbox"));
    TSqliteMessageStore Again;
    Again.Open(FFile);
    ASSERT_TRUE(Again.OpenOutboxJournal());
    const std::int64_t Next = Again.Enqueue({Text("five")}).at(0);
    Again.Close();
    TSqliteMessageStore Plain;
    Plain.Open(FFile);
    EXPECT_EQ(Plain.Enqueue({Text("six")}).at(0), Next + 1);
    EXPECT_EQ(Bodies(FFile).size(), 7u);
}

// The next block of ids is reserved while half of the last one is left,
// by the committer and before reads: a submission does not wait for the
// writer when its block runs out, even while another process holds the
// file's write lock for a moment.
TEST_F(OutboxJournalTest, TheNextBlockOfIdsIsReservedBeforeEnqueueNeedsIt)
{
    TSqliteMessageStore Service;
    Service.Open(FFile);
    ASSERT_TRUE(Service.OpenOutboxJournal());
    const auto Half = static_cast<int>(TSqliteMessageStore::OutboxIdBlock / 2);
    std::int64_t Last = 0;
    for (int I = 0; I <= Half; ++I)
        Last = Service.Enqueue({Text("first " + std::to_string(I))}).at(0);
    ASSERT_TRUE(Service.FindOutbox(Last));  // a read commits what is pending
    std::vector<std::int64_t> Ids;
    {
        TSqliteDb Writer(FFile, TSqliteDb::omReadWriteCreate);
        Writer.Exec("BEGIN IMMEDIATE");
        // Past the first block: these need no write of their own.
        for (int I = 0; I <= Half; ++I)
            Ids.push_back(Service.Enqueue({Text("second " + std::to_string(I))}).at(0));
        Writer.Exec("ROLLBACK");
    }
    for (const std::int64_t Id : Ids)
        EXPECT_EQ(Id, ++Last);  // the block grew: one run of ids
    ASSERT_TRUE(Service.FindOutbox(Last));
    Service.Close();
    EXPECT_EQ(Bodies(FFile).size(), static_cast<std::size_t>(2 * (Half + 1)));
}

// Killed after its answers, the process loses none of the rows: the next
// process that opens the store for writing commits them, once, with their
// bytes as given.
TEST_F(OutboxJournalTest, WhatWasQueuedOutlivesTheDeathOfTheProcessAndIsCommittedOnce)
{
    const std::string Hostile =
        std::string("nul\0byte", 8) + "\nnew line\r\n" + std::string(20, '\xff') + "\xe2\x82\xac";
    std::map<std::int64_t, std::string> Expected;
    int Pipe[2];
    ASSERT_EQ(::pipe(Pipe), 0);
    const pid_t Child = ::fork();
    if (Child == 0) {
        ::close(Pipe[0]);
        TSqliteMessageStore Store;
        Store.Open(FFile);
        if (!Store.OpenOutboxJournal())
            ::_exit(2);
        for (int I = 0; I < 1500; ++I) {
            // Now and then the sender claims one: a commit in between.
            if (I % 250 == 0)
                if (auto Claim = Store.ClaimNext("ACC", NewMsgID).Message)
                    Store.SettleOutbox(Claim->Id, TOutboxState::osAccepted, "");
            const std::int64_t Id = Store.Enqueue({Text(std::to_string(I) + Hostile)}).at(0);
            if (::write(Pipe[1], &Id, sizeof Id) != sizeof Id)
                ::_exit(3);
        }
        ::raise(SIGKILL);
    }
    ::close(Pipe[1]);
    std::int64_t Id = 0;
    for (int I = 0; ::read(Pipe[0], &Id, sizeof Id) == sizeof Id; ++I)
        Expected[Id] = std::to_string(I) + Hostile;
    ::close(Pipe[0]);
    int Status = 0;
    ASSERT_EQ(::waitpid(Child, &Status, 0), Child);
    ASSERT_TRUE(WIFSIGNALED(Status)) << Status;
    ASSERT_EQ(Expected.size(), 1500u);

    {
        // Any process that writes the store, not only the next service.
        TSqliteMessageStore Store;
        Store.Open(FFile);
    }
    EXPECT_EQ(Bodies(FFile), Expected);
    TSqliteMessageStore Store;
    Store.Open(FFile);
    ASSERT_TRUE(Store.OpenOutboxJournal());
    const std::int64_t Next = Store.Enqueue({Text("after")}).at(0);
    EXPECT_GT(Next, Expected.rbegin()->first);
    Store.Close();
    const auto Rows = Bodies(FFile);
    EXPECT_EQ(Rows.size(), Expected.size() + 1);
    std::size_t Accepted = 0;
    {
        TSqliteDb Db(FFile, TSqliteDb::omReadOnly);
        TSqliteStmt S = Db.Prepare("SELECT count(*) FROM outbox WHERE state = 'accepted'");
        S.Step();
        Accepted = static_cast<std::size_t>(S.Int(0));
    }
    EXPECT_EQ(Accepted, 5u);  // what was sent stays sent
}

// The records a dead process left are committed past the journal's mark
// only: those before it were committed, and may have been removed since by
// a program of the user's. A row there already is left as it is.
TEST_F(OutboxJournalTest, AReplaySkipsWhatTheMarkSaysWasCommittedAndLeavesRowsAlone)
{
    {
        TSqliteMessageStore Store;
        Store.Open(FFile);
        Store.Enqueue({Text("kept")});  // id 1
    }
    EXPECT_FALSE(fs::exists(FFile + ".outbox"));  // a store without a service makes none
    {
        TJournalFile Journal(FFile + ".outbox", FFile, "outbox journal");
        const auto Record = [](std::int64_t aFirst, std::vector<std::string> aBodies) {
            TOutboxRecord R;
            R.FirstId = aFirst;
            R.QueuedAtMs = 1700000000000;
            for (std::size_t I = 0; I < aBodies.size(); ++I) {
                R.Rows.push_back(Text(aBodies[I]));
                R.Rows.back().Id = aFirst + static_cast<std::int64_t>(I);
            }
            return EncodeOutboxRecord(R);
        };
        ASSERT_TRUE(Journal.Append(Record(1, {"not this"})));          // there already
        ASSERT_TRUE(Journal.Append(Record(10, {"removed", "gone"})));  // committed, then removed
        ASSERT_TRUE(Journal.Append(Record(12, {"new"})));
        ASSERT_TRUE(Journal.Append(Record(13, {"newer", "newest"})));
        Journal.SetMark(11);
    }
    TSqliteMessageStore Store;
    Store.Open(FFile);
    EXPECT_EQ(Bodies(FFile),
              (std::map<std::int64_t, std::string>{{1, "kept"}, {12, "new"}, {13, "newer"}, {14, "newest"}}));
    EXPECT_EQ(Store.OutboxEvents(12).front().At.time_since_epoch(), 1700000000000ms);
    // A record this program cannot read is not skipped silently.
    Store.Close();
    {
        TJournalFile Journal(FFile + ".outbox", FFile, "outbox journal");
        ASSERT_TRUE(Journal.Append("P not an outbox record"));
    }
    EXPECT_THAT([&] { Store.Open(FFile); }, ::testing::ThrowsMessage<EStoreError>(HasSubstr("cannot read")));
    EXPECT_FALSE(Store.Active());
}

// Ids near the largest there is, written with SQL: the journal refuses to
// hand out ids it could not count past, and queues nothing under them.
TEST_F(OutboxJournalTest, IdsNearTheLargestAreNotHandedOut)
{
    TSqliteMessageStore Store;
    Store.Open(FFile);
    {
        TSqliteDb Db(FFile, TSqliteDb::omReadWriteCreate);
        Db.SetBusyTimeout(5000);
        Db.Exec("INSERT INTO outbox(id, to_number, body) VALUES(9223372036854775000, '1', 'near the end')");
    }
    ASSERT_TRUE(Store.OpenOutboxJournal());
    EXPECT_THAT([&] { Store.Enqueue({Text("one more")}); },
                ::testing::ThrowsMessage<EStoreError>(HasSubstr(SStoreNoOutboxIdLeft)));
    Store.Close();
    EXPECT_EQ(Bodies(FFile).size(), 1u);
    // The next open finds nothing it cannot read.
    TSqliteMessageStore Again;
    Again.Open(FFile);
    EXPECT_TRUE(Again.OpenOutboxJournal());
}

TEST(OutboxRecord, BytesOfAnotherKindOrCutShortAreRefused)
{
    TOutboxRecord R;
    R.FirstId = 7;
    R.Rows = {Text(std::string("a\0b", 3)), Text("c")};
    R.Rows[0].Binary = true;
    R.Rows[1].Priority = 0;
    const std::string Good = EncodeOutboxRecord(R);
    const auto Back = DecodeOutboxRecord(Good);
    ASSERT_TRUE(Back);
    ASSERT_EQ(Back->Rows.size(), 2u);
    EXPECT_EQ(Back->Rows[0].Body, std::string("a\0b", 3));
    EXPECT_TRUE(Back->Rows[0].Binary);
    EXPECT_EQ(Back->Rows[1].Id, 8);
    EXPECT_EQ(Back->Rows[1].Priority, 0);
    std::string HugeCount = Good;
    HugeCount[17] = '\x7f';
    for (const std::string& Bad : {std::string(), std::string("P"), Good.substr(0, Good.size() - 1), Good + "x",
                                   "X" + Good.substr(1), HugeCount}) {
        EXPECT_FALSE(DecodeOutboxRecord(Bad)) << ::testing::PrintToString(Bad);
    }
}

// A commit that fails (a full disk) is reported to the next submission,
// and nothing is taken in until one succeeds; nothing answered is lost.
TEST_F(OutboxJournalTest, AFullDiskIsReportedAndLosesNothingAnswered)
{
    TSqliteMessageStore Store;
    Store.Open(FFile);
    ASSERT_TRUE(Store.OpenOutboxJournal());
    std::set<std::int64_t> Answered;
    Answered.insert(Store.Enqueue({Text("before")}).at(0));
    bool Refused = false;
    {
        sorvik::testing::TFullDisk Full;
        for (int I = 0; I < 2000 && !Refused; ++I) {
            try {
                Answered.insert(Store.Enqueue({Text(std::string(2000, 'f'))}).at(0));
                std::this_thread::sleep_for(100us);
            } catch (const EStoreError& E) {
                EXPECT_THAT(E.what(), HasSubstr(FFile));
                Refused = true;
            }
        }
    }
    EXPECT_TRUE(Refused);
    Answered.insert(Store.Enqueue({Text("after")}).at(0));
    Store.Close();
    std::set<std::int64_t> Stored;
    for (const auto& [Id, Body] : Bodies(FFile))
        Stored.insert(Id);
    EXPECT_EQ(Stored, Answered);
}

// A close that cannot commit (a full disk) keeps the journal, and the next
// writing open commits what it holds.
TEST_F(OutboxJournalTest, ACloseThatCannotCommitKeepsTheJournalForTheNextOpen)
{
    std::int64_t Before = 0, During = 0;
    {
        TSqliteMessageStore Store;
        Store.Open(FFile);
        ASSERT_TRUE(Store.OpenOutboxJournal());
        Before = Store.Enqueue({Text("before")}).at(0);
        ASSERT_TRUE(Store.FindOutbox(Before));  // committed: nothing pending, nothing failing
        sorvik::testing::TFullDisk Full;
        During = Store.Enqueue({Text("during")}).at(0);  // in the journal only
        Store.Close();
    }
    EXPECT_TRUE(fs::exists(FFile + ".outbox"));
    TSqliteMessageStore Again;
    Again.Open(FFile);
    EXPECT_EQ(Bodies(FFile), (std::map<std::int64_t, std::string>{{Before, "before"}, {During, "during"}}));
}

// Closed while eight threads queue: each row answered is in the file once,
// the ones queued after the close are refused, and the claims that ran
// meanwhile took rows in the order of their ids.
TEST_F(OutboxJournalTest, ACloseUnderTrafficKeepsEveryRowAnswered)
{
    TSqliteMessageStore Store;
    Store.Open(FFile);
    ASSERT_TRUE(Store.OpenOutboxJournal());
    std::mutex Lock;
    std::set<std::int64_t> Answered;
    std::atomic<bool> Stop{false};
    std::atomic<int> Refusals{0};
    std::vector<std::thread> Threads;
    for (int T = 0; T < 8; ++T)
        Threads.emplace_back([&, T] {
            for (int I = 0; !Stop; ++I) {
                try {
                    const std::int64_t Id = Store.Enqueue({Text(std::to_string(T) + "-" + std::to_string(I))}).at(0);
                    std::lock_guard Guard(Lock);
                    EXPECT_TRUE(Answered.insert(Id).second);
                } catch (const EStoreError&) {
                    ++Refusals;
                    std::this_thread::sleep_for(1ms);
                }
            }
        });
    std::vector<std::int64_t> Claims;
    const auto Until = std::chrono::steady_clock::now() + 300ms;
    while (std::chrono::steady_clock::now() < Until)
        if (auto Claim = Store.ClaimNext("ACC", NewMsgID).Message) {
            Claims.push_back(Claim->Id);
            Store.SettleOutbox(Claim->Id, TOutboxState::osAccepted, "");
        }
    Store.Close();
    std::this_thread::sleep_for(20ms);
    Stop = true;
    for (std::thread& T : Threads)
        T.join();
    EXPECT_GT(Refusals.load(), 0);
    EXPECT_FALSE(Claims.empty());
    EXPECT_TRUE(std::is_sorted(Claims.begin(), Claims.end()));
    std::set<std::int64_t> Stored;
    for (const auto& [Id, Body] : Bodies(FFile))
        Stored.insert(Id);
    EXPECT_EQ(Stored, Answered);
    EXPECT_FALSE(fs::exists(FFile + ".outbox"));
}

}  // namespace
}  // namespace sorvik
