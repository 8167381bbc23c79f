// The PostgreSQL store's history: the sent and received halves, and
// their purge.
#include "store/pg/PgMessageStore.h"

#include <optional>
#include <string>

#include "store/HistoryQueries.h"
#include "store/pg/Pg.h"
#include "store/pg/PgStoreParts.h"

namespace sorvik {

using namespace pg_store;

namespace {

constexpr std::int64_t MsPerDay = 24LL * 60 * 60 * 1000;

// Prepared on each connection at first use, so a query is one round trip
// without parsing or planning.
const THistoryQueries& HistoryQueries()
{
    static const THistoryQueries queries('$', SORVIK_PG_OWN_COLUMNS);
    return queries;
}

}  // namespace

std::vector<THistoryRow> TPgMessageStore::History(const THistoryFilter& aFilter)
{
    std::vector<THistoryRow> rows;
    if (aFilter.Limit <= 0) {
        return rows;
    }
    const int shape = THistoryQueries::Shape(aFilter);
    TPgParams params;
    if (aFilter.Number) {
        params.Bytes(*aFilter.Number);
    }
    if (aFilter.Since) {
        params.Int(ToMs(*aFilter.Since));
    }
    params.Int(aFilter.Limit);
    auto run = [&](TPgConn& C, bool aSent) {
        const THistoryQueries& q = HistoryQueries();
        return C.Run({q.Name(aSent, shape).c_str(), q.Sql(aSent, shape).c_str()}, params);
    };
    TLink link(*this);
    const bool both = aFilter.Direction == THistoryDirection::hdBoth;
    // Both halves in one snapshot, so that they see the same commit; one
    // half alone is one statement, one snapshot already.
    std::optional<TPgTransaction> tx;
    if (both) {
        tx.emplace(*link, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
    }
    for (const bool sent : {true, false}) {
        if (!THistoryQueries::Wants(aFilter, sent)) {
            continue;
        }
        TPgResult r = both ? run(*link, sent) : Retrying(*link, [&](TPgConn& C) { return run(C, sent); });
        for (int row = 0; row < r.Rows(); ++row) {
            rows.push_back(ReadHistoryRow(sent, TPgRow(r, row)));
        }
    }
    if (tx) {
        tx->Commit();
    }
    MergeHistory(rows, aFilter.Limit);
    return rows;
}

std::int64_t TPgMessageStore::PurgeSlice(int aKeepDays, int aMaxRows, TStoreTime aNow)
{
    if (aKeepDays < 1 || aMaxRows < 1) {
        return 0;
    }
    const std::int64_t cutoff = ToMs(aNow) - aKeepDays * MsPerDay;
    TLink link(*this);
    TPgTransaction tx(*link);
    std::int64_t removed = 0;
    // DELETE ... RETURNING would carry every row back; the count suffices.
    TPgResult s = link->RunText(
        "WITH d AS (DELETE FROM submission WHERE id IN (SELECT id FROM submission "
        "WHERE submitted_at < $1 LIMIT $2) RETURNING 1) SELECT count(*) FROM d",
        TPgParams().Int(cutoff).Int(aMaxRows));
    removed += s.Int(0, 0);
    if (removed < aMaxRows) {
        TPgResult i = link->RunText(
            "WITH d AS (DELETE FROM inbox WHERE id IN (SELECT id FROM inbox WHERE kind IN "
            "(0, 1) AND received_at < $1 AND processed_at IS NOT NULL LIMIT $2) RETURNING 1) "
            "SELECT count(*) FROM d",
            TPgParams().Int(cutoff).Int(aMaxRows - removed));
        removed += i.Int(0, 0);
    }
    tx.Commit();
    return removed;
}

}  // namespace sorvik
