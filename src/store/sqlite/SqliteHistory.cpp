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

constexpr std::int64_t MsPerDay = 24LL * 60 * 60 * 1000;

const THistoryQueries& HistoryQueries()
{
    static const THistoryQueries queries('?', "");
    return queries;
}

}  // namespace

TSqliteStmt& TSqliteMessageStore::TReader::History(bool aSent, int aShape)
{
    std::optional<TSqliteStmt>& stmt = HistoryStmts[aSent ? 0 : 1][aShape];
    if (!stmt) {
        stmt.emplace(Db.Prepare(HistoryQueries().Sql(aSent, aShape)));
    }
    return *stmt;
}

std::vector<THistoryRow> TSqliteMessageStore::History(const THistoryFilter& aFilter)
{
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
    for (const bool sent : {true, false}) {
        if (!THistoryQueries::Wants(aFilter, sent)) {
            continue;
        }
        TStmtUse s(r.History(sent, shape));
        int n = 0;
        if (aFilter.Number) {
            s->Bind(++n, *aFilter.Number);
        }
        if (aFilter.Since) {
            s->Bind(++n, ToMs(*aFilter.Since));
        }
        s->Bind(++n, static_cast<std::int64_t>(aFilter.Limit));
        while (s->Step()) {
            rows.push_back(ReadHistoryRow(sent, TSqliteRow(*s)));
        }
    }
    tx.Commit();
    MergeHistory(rows, aFilter.Limit);
    return rows;
}

std::int64_t TSqliteMessageStore::PurgeSlice(int aKeepDays, int aMaxRows, TStoreTime aNow)
{
    if (aKeepDays < 1 || aMaxRows < 1) {
        return 0;
    }
    const auto turn = WriterTurn();
    std::lock_guard lock(FWriteLock);
    SettleIntake();
    TWriter& w = Writer();
    const std::int64_t cutoff = ToMs(aNow) - aKeepDays * MsPerDay;
    TSqliteTransaction tx(w.Db, true);
    std::int64_t removed = 0;
    {
        TStmtUse s(w.PurgeSubmissions);
        s->Bind(1, cutoff).Bind(2, static_cast<std::int64_t>(aMaxRows)).Run();
        removed += w.Db.Changes();
    }
    if (removed < aMaxRows) {
        TStmtUse s(w.PurgeInbox);
        s->Bind(1, cutoff).Bind(2, aMaxRows - removed).Run();
        removed += w.Db.Changes();
    }
    tx.Commit();
    return removed;
}

}  // namespace sorvik
