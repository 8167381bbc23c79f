// The SQLite store's history: the sent and received halves, and their
// purge.
#include <cstdint>

#include "store/HistoryQueries.h"
#include "store/StoreRows.h"
#include "store/sqlite/JournalFile.h"
#include "store/sqlite/Sqlite.h"
#include "store/sqlite/SqliteMessageStore.h"
#include "store/sqlite/SqliteReader.h"
#include "store/sqlite/SqliteWriter.h"

namespace sorvik {

namespace {

// Held in 64 bits so that the product with aKeepDays is too: 30 days are 2,592,000,000 ms, more
// than a 32-bit int can hold.
constexpr std::int64_t MsPerDay = 24LL * 60 * 60 * 1000;

// Purge is rare: these are prepared when it runs. The heads' selection is
// that of the writer's PurgeSubmissions, which runs right after.
constexpr const char* kPurgeOtherParts =
    "DELETE FROM submission WHERE part_count > 0 AND part_index > 1 AND (account, parts_of) IN "
    "(SELECT account, msg_id FROM submission WHERE submitted_at < ?1 AND part_index <= 1 "
    "ORDER BY submitted_at, id LIMIT ?2)";
// A later part counts as orphaned only when no part 1 with its account and parts_of exists, so
// parts whose head is still stored stay, however old they are.
constexpr const char* kPurgeOrphanParts =
    "DELETE FROM submission WHERE id IN (SELECT s.id FROM submission s WHERE s.submitted_at < ?1 "
    "AND s.part_index > 1 AND NOT EXISTS (SELECT 1 FROM submission h WHERE h.part_count > 0 "
    "AND h.account = s.account AND h.parts_of = s.parts_of AND h.part_index = 1) LIMIT ?2)";

const THistoryQueries& HistoryQueries()
{
    static const THistoryQueries queries('?', "");
    return queries;
}

}  // namespace

// Prepared on first use and then kept in the reader, one statement per half and shape. Callers
// share it, so it is used under FReadLock.
TSqliteStmt& TSqliteMessageStore::TReader::History(bool aSent, int aShape)
{
    std::optional<TSqliteStmt>& stmt = HistoryStmts[aSent ? 0 : 1][aShape];
    if (!stmt) {
        stmt.emplace(Db.Prepare(HistoryQueries().Sql(aSent, aShape)));
    }
    return *stmt;
}

TSqliteStmt& TSqliteMessageStore::TReader::HistoryParts(int aShape)
{
    std::optional<TSqliteStmt>& stmt = HistoryPartsStmts[aShape];
    if (!stmt) {
        stmt.emplace(Db.Prepare(HistoryQueries().PartsSql(aShape)));
    }
    return *stmt;
}

std::vector<THistoryRow> TSqliteMessageStore::History(const THistoryFilter& aFilter)
{
    // Comes before FReadLock because it may take the write lock. Pending intake is committed first
    // so that the query sees it; should that fail, the history shows what the file holds.
    SettleIntakeForRead();
    std::lock_guard lock(FReadLock);
    TReader& r = Reader();
    std::vector<THistoryRow> rows;
    if (aFilter.Limit <= 0) {
        return rows;
    }
    const int shape = THistoryQueries::Shape(aFilter);
    // One read transaction: both halves see the same commit.
    TSqliteTransaction tx(r.Db, false);
    // Parameters are numbered by what the filter sets, in the order number, since, limit: with
    // Since alone, it is 1 and the limit 2. The shape must come from the same filter, or values
    // land in the wrong places.
    const auto bind = [&](TSqliteStmt& aStmt) {
        int n = 0;
        if (aFilter.Number) {
            aStmt.Bind(++n, *aFilter.Number);
        }
        if (aFilter.Since) {
            aStmt.Bind(++n, ToMs(*aFilter.Since));
        }
        aStmt.Bind(++n, static_cast<std::int64_t>(aFilter.Limit));
    };
    for (const bool sent : {true, false}) {
        if (!THistoryQueries::Wants(aFilter, sent)) {
            continue;
        }
        TStmtUse s(r.History(sent, shape));
        bind(*s);
        while (s->Step()) {
            rows.push_back(ReadHistoryRow(sent, TSqliteRow(*s)));
        }
    }
    if (HasLongMessage(rows)) {
        std::vector<TSubmission> parts;
        TStmtUse s(r.HistoryParts(shape));
        bind(*s);
        while (s->Step()) {
            parts.push_back(ReadSubmission(TSqliteRow(*s)));
        }
        AttachParts(rows, std::move(parts));
    }
    tx.Commit();
    MergeHistory(rows, aFilter.Limit);
    return rows;
}

// Removes one slice and returns the rows deleted. Other parts of long messages are not charged to
// aMaxRows: with 100 allowed, 40 heads and 80 other parts return 120, and 60 rows remain for the
// steps below.
std::int64_t TSqliteMessageStore::PurgeSlice(int aKeepDays, int aMaxRows, TStoreTime aNow)
{
    if (aKeepDays < 1 || aMaxRows < 1) {
        return 0;
    }
    const auto turn = WriterTurn();
    std::lock_guard lock(FWriteLock);
    // Unlike in History, a failure here is raised, before anything is deleted.
    SettleIntake();
    TWriter& w = Writer();
    const std::int64_t cutoff = ToMs(aNow) - aKeepDays * MsPerDay;
    TSqliteTransaction tx(w.Db, true);
    std::int64_t removed = 0;
    std::int64_t others = 0;
    {
        // The other parts of the long messages whose part 1 goes below.
        TSqliteStmt s = w.Db.Prepare(kPurgeOtherParts);
        // Must run while the heads are still there, with the same cutoff and limit as theirs;
        // afterwards the subquery would pick different messages.
        s.Bind(1, cutoff).Bind(2, static_cast<std::int64_t>(aMaxRows)).Run();
        others = w.Db.Changes();
    }
    {
        TStmtUse s(w.PurgeSubmissions);
        s->Bind(1, cutoff).Bind(2, static_cast<std::int64_t>(aMaxRows)).Run();
        removed += w.Db.Changes();
    }
    if (removed < aMaxRows) {
        // Nothing old is left but parts whose part 1 is gone.
        TSqliteStmt s = w.Db.Prepare(kPurgeOrphanParts);
        s.Bind(1, cutoff).Bind(2, aMaxRows - removed).Run();
        removed += w.Db.Changes();
    }
    if (removed < aMaxRows) {
        TStmtUse s(w.PurgeInbox);
        s->Bind(1, cutoff).Bind(2, aMaxRows - removed).Run();
        removed += w.Db.Changes();
    }
    // A single commit covers all the deletes, so no reader sees a head gone and its parts left by
    // this slice.
    tx.Commit();
    return removed + others;
}

}  // namespace sorvik
