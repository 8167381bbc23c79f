// The PostgreSQL store's history: the sent and received halves with the
// parts of long messages, their purge, and the long messages' reference
// counter.
#include "store/pg/PgMessageStore.h"

#include <optional>
#include <string>

#include "store/ConcatReferences.h"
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
    // Without a transaction (the sent half alone) the parts come from a
    // later snapshot: at worst a report newer than the page's.
    if (HasLongMessage(rows)) {
        const THistoryQueries& q = HistoryQueries();
        const TPgStatement partsOf{q.PartsName(shape).c_str(), q.PartsSql(shape).c_str()};
        TPgResult r =
            both ? link->Run(partsOf, params) : Retrying(*link, [&](TPgConn& C) { return C.Run(partsOf, params); });
        std::vector<TSubmission> parts;
        for (int row = 0; row < r.Rows(); ++row) {
            parts.push_back(ReadSubmission(r, row));
        }
        AttachParts(rows, std::move(parts));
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
    // Whole messages and the parts 1 of long ones count, oldest first; the
    // other parts of those go with them, beyond the count.
    TPgResult s = link->RunText(
        "WITH h AS (SELECT id, account, msg_id, part_count FROM submission WHERE submitted_at < $1 "
        "AND part_index <= 1 ORDER BY submitted_at, id LIMIT $2), "
        "p AS (DELETE FROM submission WHERE part_count > 0 AND part_index > 1 AND (account, parts_of) IN "
        "(SELECT account, msg_id FROM h WHERE part_count > 0) RETURNING 1), "
        "d AS (DELETE FROM submission WHERE id IN (SELECT id FROM h) RETURNING 1) "
        "SELECT (SELECT count(*) FROM d), (SELECT count(*) FROM p)",
        TPgParams().Int(cutoff).Int(aMaxRows));
    removed += s.Int(0, 0);
    const std::int64_t others = s.Int(0, 1);
    if (removed < aMaxRows) {
        // Nothing old is left but parts whose part 1 is gone.
        TPgResult o = link->RunText(
            "WITH d AS (DELETE FROM submission WHERE id IN (SELECT s.id FROM submission s WHERE s.submitted_at < $1 "
            "AND s.part_index > 1 AND NOT EXISTS (SELECT 1 FROM submission h WHERE h.part_count > 0 "
            "AND h.account = s.account AND h.parts_of = s.parts_of AND h.part_index = 1) LIMIT $2) RETURNING 1) "
            "SELECT count(*) FROM d",
            TPgParams().Int(cutoff).Int(aMaxRows - removed));
        removed += o.Int(0, 0);
    }
    if (removed < aMaxRows) {
        TPgResult i = link->RunText(
            "WITH d AS (DELETE FROM inbox WHERE id IN (SELECT id FROM inbox WHERE kind IN "
            "(0, 1) AND received_at < $1 AND processed_at IS NOT NULL LIMIT $2) RETURNING 1) "
            "SELECT count(*) FROM d",
            TPgParams().Int(cutoff).Int(aMaxRows - removed));
        removed += i.Int(0, 0);
    }
    tx.Commit();
    return removed + others;
}

std::vector<TSubmission> TPgMessageStore::SubmissionParts(const std::string& aAccount, const std::string& aPartsOf)
{
    static const TPgStatement kParts{"submission_parts", "SELECT " SORVIK_SUBMISSION_COLUMNS SORVIK_PG_OWN_COLUMNS
                                                         " FROM submission WHERE part_count > 0 AND account = $1 "
                                                         "AND parts_of = $2 ORDER BY id"};
    TLink link(*this);
    TPgResult r =
        Retrying(*link, [&](TPgConn& C) { return C.Run(kParts, TPgParams().Bytes(aAccount).Bytes(aPartsOf)); });
    std::vector<TSubmission> parts;
    for (int row = 0; row < r.Rows(); ++row) {
        parts.push_back(ReadSubmission(r, row));
    }
    return InPartOrder(std::move(parts));
}

std::uint8_t TPgMessageStore::NextConcatReferenceOn(TPgConn& aConn, const std::string& aAccount, const std::string& aTo)
{
    // One statement: the row's lock orders instances that count at once.
    // Run twice (a link lost before the answer) it skips a value, which
    // does no harm.
    static const TPgStatement kNext{
        "next_concat_reference",
        "INSERT INTO concat_reference(account, to_number, value) VALUES($1, $2, $3) "
        "ON CONFLICT (account, to_number) DO UPDATE SET value = (concat_reference.value + 1) % 256 RETURNING value"};
    TPgResult r = aConn.Run(kNext, TPgParams().Bytes(aAccount).Bytes(aTo).Int(RandomConcatReference()));
    return static_cast<std::uint8_t>(r.Int(0, 0) & 0xFF);
}

std::uint8_t TPgMessageStore::NextConcatReference(const std::string& aAccount, const std::string& aTo)
{
    TLink link(*this);
    return Retrying(*link, [&](TPgConn& C) { return NextConcatReferenceOn(C, aAccount, aTo); });
}

}  // namespace sorvik
