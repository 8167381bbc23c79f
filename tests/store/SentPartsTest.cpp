// The sent parts of long messages in every store kind: recorded as one
// message, listed as one row with its parts, reports on their own part,
// purged together; and the reference counter per destination.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

#include "../PgTestDb.h"
#include "settings/HistoryText.h"
#include "store/ConcatReferences.h"
#include "store/MessageStore.h"
#include "store/pg/Pg.h"
#include "store/pg/PgMessageStore.h"
#include "store/sqlite/Sqlite.h"
#include "store/sqlite/SqliteMessageStore.h"

namespace sorvik {
namespace {

namespace fs = std::filesystem;

// Small values such as At(1000) are enough for the tests: what matters is the order of the times
// and their distance from a cutoff.
TStoreTime At(std::int64_t aMs)
{
    return TStoreTime(std::chrono::milliseconds(aMs));
}

constexpr std::int64_t Day = 24LL * 60 * 60 * 1000;

// A message that was sent in one piece: PartsOf, PartIndex and PartCount keep their defaults, and
// that is how the store tells it from a part. The account is always "acc1", which the lookups in
// these tests pass as well.
TSubmission Whole(const std::string& aMsgID, std::int64_t aAt, const std::string& aTo = "+491702")
{
    TSubmission sub;
    sub.MsgID = aMsgID;
    sub.Account = "acc1";
    sub.To = aTo;
    sub.From = "Sender";
    sub.Body = "text of " + aMsgID;
    sub.SubmittedAt = At(aAt);
    sub.Accepted = true;
    return sub;
}

// The parts of a long message, ids aMsgID-1 .. aMsgID-n, a millisecond apart.
std::vector<TSubmission> LongMessage(const std::string& aMsgID, int aCount, std::int64_t aAt,
                                     const std::string& aTo = "+491702")
{
    std::vector<TSubmission> parts;
    for (int i = 1; i <= aCount; ++i) {
        // Parts are numbered from 1 and the first one keeps aAt itself: LongMessage("long", 3,
        // 1000) gives long-1 at 1000, long-2 at 1001 and long-3 at 1002.
        TSubmission part = Whole(aMsgID + "-" + std::to_string(i), aAt + i - 1, aTo);
        part.Body = "piece" + std::to_string(i) + ";";
        // Every part, the first included, carries the id of part 1. This shared value is what ties
        // the rows together and what SubmissionParts is asked for.
        part.PartsOf = aMsgID + "-1";
        part.PartIndex = i;
        part.PartCount = aCount;
        parts.push_back(part);
    }
    return parts;
}

enum class TKind { kSqlite, kPostgres };

class SentPartsTest : public ::testing::TestWithParam<TKind> {
protected:
    void SetUp() override
    {
        // The skip returns before FDir is set, so the test body does not run, but gtest still
        // calls TearDown.
        if (GetParam() == TKind::kPostgres && sorvik::testing::TestPgServer().empty()) {
            GTEST_SKIP() << sorvik::testing::SNoTestPg;
        }
        // A parameterised test's name holds a slash, as in "SomeTest/SQLite", so this path is two
        // folders deep and needs create_directories.
        FDir = fs::temp_directory_path() / ("sorvik-parts-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(FDir);
        fs::create_directories(FDir);
        FLocation = FreshLocation("store");
    }
    void TearDown() override
    {
        // The overload with an error code does not throw on a failed removal, nor on the empty
        // FDir that a skipped test leaves.
        std::error_code ignored;
        fs::remove_all(FDir, ignored);
    }
    // Gives a location no other call in the test has used. For SQLite the tag keeps the files
    // apart, so two calls need different tags; for PostgreSQL the tag is unused and each call
    // makes a schema of its own.
    std::string FreshLocation(const std::string& aTag)
    {
        if (GetParam() == TKind::kSqlite) {
            return (FDir / (aTag + ".db")).string();
        }
        FSchemas.push_back(std::make_unique<sorvik::testing::TPgTestSchema>());
        return FSchemas.back()->Location();
    }
    // Each call makes a new store object. Calling it twice with one location therefore reopens a
    // store that was closed, or puts a second user beside one that is still open.
    std::unique_ptr<TMessageStore> OpenStore(const std::string& aLocation)
    {
        auto store = MakeMessageStore(aLocation, "test-instance");
        store->Open(aLocation);
        return store;
    }

    fs::path FDir;
    std::string FLocation;
    // Held until the fixture is destroyed, which is after the stores a test body keeps in local
    // variables are gone. It stays empty for SQLite.
    std::vector<std::unique_ptr<sorvik::testing::TPgTestSchema>> FSchemas;
};

// Gives the test names the ending "/SQLite" or "/PostgreSQL" in place of an index. gtest accepts
// only letters, digits and underscores here.
std::string KindName(const ::testing::TestParamInfo<TKind>& aInfo)
{
    return aInfo.param == TKind::kSqlite ? "SQLite" : "PostgreSQL";
}

INSTANTIATE_TEST_SUITE_P(Kinds, SentPartsTest, ::testing::Values(TKind::kSqlite, TKind::kPostgres), KindName);

// What the reports on a three-part message make of its one history row.
TEST_P(SentPartsTest, ALongMessageIsOneRowWhoseStateFollowsItsParts)
{
    struct TReport {
        int Part;
        const char* Type;
        const char* Code;
    };
    // RefuseThird marks part 3 as not accepted before it is recorded; Reports are then applied in
    // the order given. Status is the text the history row must show afterwards.
    struct TCase {
        const char* Name;
        std::vector<TReport> Reports;
        bool RefuseThird;
        const char* Status;
    };
    // A failure outweighs any number of deliveries: one failed or refused part makes the whole row
    // "failed" and is named by its number. Without a failure the delivered parts are counted, 0 of
    // 3 or 2 of 3, and only 3 of 3 reads plainly "delivered". A refused part needs no report to
    // count as failed.
    const TCase cases[] = {
        {"none yet", {}, false, "0 of 3 parts delivered"},
        {"parts 1 and 3",
         {{1, "SUCCESS", "ISUC_DELIVERED"}, {3, "SUCCESS", "ISUC_DELIVERED"}},
         false,
         "2 of 3 parts delivered"},
        {"all", {{1, "SUCCESS", "ISUC_D"}, {2, "SUCCESS", "ISUC_D"}, {3, "SUCCESS", "ISUC_D"}}, false, "delivered"},
        {"one failed",
         {{1, "SUCCESS", "ISUC_D"}, {2, "APPL_ERROR", "EAPP_EXPIRED"}, {3, "SUCCESS", "ISUC_D"}},
         false,
         "failed: part 2 of 3: APPL_ERROR EAPP_EXPIRED"},
        {"one refused", {{1, "SUCCESS", "ISUC_D"}}, true, "failed: part 3 of 3: refused EAPP_REFUSED: no"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // The pointer difference is the case's index, so the tags run c0, c1 and on. The cases
        // reuse the ids long-1 to long-3 and would collide in one store.
        const std::string location = FreshLocation(std::string("c") + std::to_string(&c - cases));
        auto store = OpenStore(location);
        std::vector<TSubmission> parts = LongMessage("long", 3, 1000);
        // Index 2 is part 3 only as long as the list is in order, so this has to come before the
        // reversal.
        if (c.RefuseThird) {
            parts[2].Accepted = false;
            parts[2].Code = "EAPP_REFUSED";
            parts[2].Description = "no";
        }
        // Recorded last part first: the rows' order is not the parts'.
        std::reverse(parts.begin(), parts.end());
        store->RecordSubmissions(parts);
        for (const TReport& r : c.Reports) {
            // A report names the id of one part, not of the message; the result says whether that
            // id was found under the account.
            ASSERT_TRUE(store->ApplyReport("acc1", "long-" + std::to_string(r.Part), r.Type, r.Code, "", At(5000)));
        }
        const std::vector<THistoryRow> rows = store->History({THistoryDirection::hdSent, {}, {}, 10});
        ASSERT_EQ(rows.size(), 1u);
        // The row is represented by part 1, although it was recorded last.
        EXPECT_EQ(rows[0].Submission.MsgID, "long-1");
        ASSERT_EQ(rows[0].Parts.size(), 3u);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(rows[0].Parts[i].MsgID, "long-" + std::to_string(i + 1));
            EXPECT_EQ(rows[0].Parts[i].PartsOf, "long-1");
            EXPECT_EQ(rows[0].Parts[i].PartIndex, i + 1);
            EXPECT_EQ(rows[0].Parts[i].PartCount, 3);
        }
        const auto cells = HistoryCells(rows[0]);
        EXPECT_EQ(cells[hcStatus], c.Status);
        // The body is joined by part number, not in the order of recording, which would give
        // "piece3;piece2;piece1;".
        EXPECT_EQ(cells[hcBody], "piece1;piece2;piece3;");
        // Each part is found by its own id, and names all of them.
        const std::optional<TSubmission> third = store->FindSubmission("acc1", "long-3");
        ASSERT_TRUE(third);
        EXPECT_EQ(third->PartIndex, 3);
        EXPECT_EQ(third->PartsOf, "long-1");
        // Any part leads to the whole message this way: look it up by its own id, then ask for the
        // parts of its PartsOf.
        const std::vector<TSubmission> all = store->SubmissionParts("acc1", third->PartsOf);
        ASSERT_EQ(all.size(), 3u);
        EXPECT_EQ(all[0].MsgID + all[1].MsgID + all[2].MsgID, "long-1long-2long-3");
        EXPECT_TRUE(store->SubmissionParts("acc1", "long-2").empty());
    }
}

// An empty number or time leaves that condition out of the query.
THistoryFilter Filter(THistoryDirection aDirection, std::optional<std::string> aNumber,
                      std::optional<TStoreTime> aSince, int aLimit)
{
    THistoryFilter filter;
    filter.Direction = aDirection;
    filter.Number = std::move(aNumber);
    filter.Since = aSince;
    filter.Limit = aLimit;
    return filter;
}

TEST_P(SentPartsTest, AHistoryLimitCountsALongMessageAsOneRow)
{
    auto store = OpenStore(FLocation);
    // By time: old at 500, long at 1000 to 1002, single at 2000 to another number, and late-1 at
    // 3000. History lists the newest first.
    store->RecordSubmission(Whole("old", 500));
    store->RecordSubmissions(LongMessage("long", 3, 1000));
    store->RecordSubmission(Whole("single", 2000, "+491703"));
    // A part recorded on its own, later than the others (a part retried).
    TSubmission late = LongMessage("late", 2, 3000)[1];
    store->RecordSubmission(LongMessage("late", 2, 3000)[0]);

    struct TCase {
        const char* Name;
        THistoryFilter Filter;
        std::vector<std::string> Ids;
        std::vector<std::size_t> Parts;
    };
    // Counted by parts, a limit of 3 would be used up inside "long"; counted by messages it
    // reaches late-1, single and long-1, and "old" is the fourth. The start time is inclusive:
    // At(1000) keeps long-1, sent at exactly 1000. A whole message has 0 parts, while "late" has 1
    // because its second part is not recorded yet.
    const TCase cases[] = {
        {"limit 1", Filter(THistoryDirection::hdBoth, std::nullopt, std::nullopt, 1), {"late-1"}, {1}},
        {"limit 3",
         Filter(THistoryDirection::hdSent, std::nullopt, std::nullopt, 3),
         {"late-1", "single", "long-1"},
         {1, 0, 3}},
        {"by number", Filter(THistoryDirection::hdSent, "+491702", std::nullopt, 2), {"late-1", "long-1"}, {1, 3}},
        {"since",
         Filter(THistoryDirection::hdBoth, std::nullopt, At(1000), 100),
         {"late-1", "single", "long-1"},
         {1, 0, 3}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::vector<THistoryRow> rows = store->History(c.Filter);
        ASSERT_EQ(rows.size(), c.Ids.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i].Submission.MsgID, c.Ids[i]);
            EXPECT_EQ(rows[i].Parts.size(), c.Parts[i]);
        }
    }
    // The missing part joins the row that is already listed instead of starting a new one.
    store->RecordSubmission(late);
    const std::vector<THistoryRow> rows = store->History({THistoryDirection::hdSent, {}, {}, 1});
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_EQ(rows[0].Parts.size(), 2u);
    EXPECT_EQ(rows[0].Parts[1].MsgID, "late-2");
    EXPECT_EQ(HistoryCells(rows[0])[hcStatus], "0 of 2 parts delivered");
}

TEST_P(SentPartsTest, PurgeRemovesALongMessageWithAllItsParts)
{
    auto store = OpenStore(FLocation);
    // A fixed present makes the ages exact: 90 days back from day 100 puts the cutoff at day 10.
    const std::int64_t now = 100 * Day;
    // Part 1 is old enough, its last part a little younger than the cutoff:
    // the message goes by the age of its part 1, whole.
    std::vector<TSubmission> straddling = LongMessage("straddling", 3, now - 90 * Day - 1);
    // Part 1 lies one millisecond before the cutoff at day 10, part 3 at day 11. Judged by its own
    // age, part 3 would stay behind without its message.
    straddling[2].SubmittedAt = At(now - 89 * Day);
    store->RecordSubmissions(straddling);
    for (int i = 0; i < 3; ++i) {
        // Three messages of two parts each at day 5, a millisecond apart: six rows, with the three
        // of "straddling" nine rows to purge in all.
        store->RecordSubmissions(LongMessage("old" + std::to_string(i), 2, now - 95 * Day + i));
    }
    store->RecordSubmissions(LongMessage("recent", 2, now - Day));
    // A slice of two messages takes them with their parts.
    EXPECT_EQ(store->PurgeSlice(90, 2, At(now)), 4);
    // The counts are of rows, not messages. The slice took 4, which is two of the two-part
    // messages; the third one's 2 rows and the 3 of "straddling" are left, 5 together.
    EXPECT_EQ(store->Purge(90, At(now)), 5);
    for (const char* id : {"straddling-1", "straddling-3", "old0-2", "old2-1", "old2-2"}) {
        EXPECT_FALSE(store->FindSubmission("acc1", id)) << id;
    }
    const std::vector<THistoryRow> rows = store->History({THistoryDirection::hdSent, {}, {}, 100});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Parts.size(), 2u);
}

// The schema step that brings the parts is the last one: a store as the
// version before left it opens, keeps its rows as whole messages, and takes
// long ones.
TEST_P(SentPartsTest, AStoreOfTheVersionBeforeTheLastGetsThePartsAndKeepsItsRows)
{
    // The store is a temporary and is destroyed at the end of this statement, so it is closed
    // before the schema is changed underneath it.
    OpenStore(FLocation)->RecordSubmission(Whole("before", 1000));
    // Must undo exactly what the last schema step does, so a new step means rewriting this text.
    // The index goes first because SQLite refuses to drop a column that an index uses.
    const std::string undo =
        "DROP INDEX submission_parts; DROP TABLE concat_reference; ALTER TABLE submission DROP COLUMN parts_of; "
        "ALTER TABLE submission DROP COLUMN part_index; ALTER TABLE submission DROP COLUMN part_count; ";
    if (GetParam() == TKind::kSqlite) {
        TSqliteDb db(FLocation, TSqliteDb::omReadWriteCreate);
        // SQLite keeps the schema version in the file's user_version, PostgreSQL in a table row.
        // Either is set one back, so that the next opening runs the last step again.
        db.Exec((undo + "PRAGMA user_version = " + std::to_string(TSqliteMessageStore::SchemaVersion - 1)).c_str());
    } else {
        TPgConn db(FLocation, FLocation);
        db.Exec(
            (undo + "UPDATE message_store_version SET version = " + std::to_string(TPgMessageStore::SchemaVersion - 1))
                .c_str());
    }
    auto store = OpenStore(FLocation);
    const std::optional<TSubmission> before = store->FindSubmission("acc1", "before");
    ASSERT_TRUE(before);
    // A part count of 0 marks a whole message; rows from before the step must read the same way.
    EXPECT_EQ(before->PartCount, 0);
    EXPECT_EQ(before->PartsOf, "");
    store->RecordSubmissions(LongMessage("long", 2, 2000));
    const std::vector<THistoryRow> rows = store->History({THistoryDirection::hdSent, {}, {}, 10});
    ASSERT_EQ(rows.size(), 2u);
    // The newest comes first, so row 0 is the long message at 2000 and row 1 the old one at 1000.
    EXPECT_EQ(rows[0].Parts.size(), 2u);
    EXPECT_TRUE(rows[1].Parts.empty());
    // The undo dropped the counter's table, so this call passes only if the upgrade made it again;
    // an exception would fail the test.
    store->NextConcatReference("acc1", "+491");
}

TEST_P(SentPartsTest, TheReferenceCounterCountsPerDestinationAndSurvivesAReopen)
{
    // Kept outside the block so that the values outlive the first store and can be compared after
    // the reopening.
    std::uint8_t first = 0;
    std::uint8_t last = 0;
    {
        auto store = OpenStore(FLocation);
        first = store->NextConcatReference("acc1", "+491");
        std::uint8_t other = store->NextConcatReference("acc1", "+492");
        last = first;
        // 256 more wrap around to where they started, one step at a time;
        // the other destination and account count on their own.
        for (int i = 0; i < 256; ++i) {
            const std::uint8_t next = store->NextConcatReference("acc1", "+491");
            // The sum is an int, so the cast does the wrapping: after 255 the expected value is
            // 256 cut down to 0.
            ASSERT_EQ(next, static_cast<std::uint8_t>(last + 1));
            last = next;
        }
        EXPECT_EQ(last, first);
        EXPECT_EQ(store->NextConcatReference("acc1", "+492"), static_cast<std::uint8_t>(other + 1));
        // Another account with the same destination must not advance the counter of acc1, which
        // the next line checks.
        store->NextConcatReference("acc2", "+491");
        EXPECT_EQ(store->NextConcatReference("acc1", "+491"), static_cast<std::uint8_t>(last + 1));
        // The check above used up one reference, so the local copy moves along with it.
        ++last;
    }
    auto store = OpenStore(FLocation);
    EXPECT_EQ(store->NextConcatReference("acc1", "+491"), static_cast<std::uint8_t>(last + 1));
}

// Two store objects on one schema stand for two processes drawing from the same counter.
TEST_P(SentPartsTest, TwoStoresOnOneDatabaseNeverGiveTheSameReferenceAtOnce)
{
    if (GetParam() != TKind::kPostgres) {
        GTEST_SKIP() << "one process owns an SQLite store";
    }
    auto a = OpenStore(FLocation);
    auto b = OpenStore(FLocation);
    // Each list is written by one thread alone and needs no lock; they are read only after the
    // block's end has joined both threads.
    std::vector<std::uint8_t> fromA;
    std::vector<std::uint8_t> fromB;
    {
        std::jthread ta([&] {
            for (int i = 0; i < 120; ++i) {
                fromA.push_back(a->NextConcatReference("acc1", "+491"));
            }
        });
        std::jthread tb([&] {
            for (int i = 0; i < 120; ++i) {
                fromB.push_back(b->NextConcatReference("acc1", "+491"));
            }
        });
    }
    std::set<std::uint8_t> seen(fromA.begin(), fromA.end());
    seen.insert(fromB.begin(), fromB.end());
    // Two times 120 stays below 256, so the counter cannot wrap and any repeated value would make
    // the set smaller than 240.
    EXPECT_EQ(seen.size(), 240u);
}

// The counter kept without a database follows the same rules as the stores' own. Its starting
// value is not assumed: the test only compares later values with the first one.
TEST(ConcatReferences, InMemoryTheCounterWrapsPerDestination)
{
    TConcatReferences references;
    const std::uint8_t first = references.NextConcatReference("acc1", "+491");
    const std::uint8_t other = references.NextConcatReference("acc1", "+492");
    std::uint8_t last = first;
    for (int i = 0; i < 256; ++i) {
        const std::uint8_t next = references.NextConcatReference("acc1", "+491");
        ASSERT_EQ(next, static_cast<std::uint8_t>(last + 1));
        last = next;
    }
    EXPECT_EQ(last, first);
    EXPECT_EQ(references.NextConcatReference("acc1", "+492"), static_cast<std::uint8_t>(other + 1));
}

}  // namespace
}  // namespace sorvik
