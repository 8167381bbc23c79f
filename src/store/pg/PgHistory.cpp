// The PostgreSQL store's history: the sent and received halves, and
// their purge.
#include "store/pg/PgMessageStore.h"

#include <optional>
#include <string>

#include "store/pg/Pg.h"
#include "store/pg/PgStoreParts.h"

namespace sorvik {

using namespace pg_store;

namespace {

constexpr std::int64_t MsPerDay = 24LL * 60 * 60 * 1000;

// The history's statements: for each half, one for each of the filter's
// four shapes (with or without a number, with or without a time), made of
// fixed fragments once and prepared on each connection at first use, so a
// query is one round trip without parsing or planning.
struct THistoryStatements {
    std::string Names[2][4];
    std::string Sql[2][4];
    THistoryStatements()
    {
        struct THalf {
            const char* Name;
            const char* Columns;
            const char* Table;
            const char* Where;
            const char* Number;
            const char* Time;
        };
        const THalf halves[2] = {
            {"history_sent_", SORVIK_SUBMISSION_COLUMNS, "submission", "TRUE", "to_number", "submitted_at"},
            {"history_received_", SORVIK_INBOX_COLUMNS, "inbox", "kind = 0", "from_number", "received_at"}};
        for (int half = 0; half < 2; ++half) {
            const THalf& h = halves[half];
            for (int shape = 0; shape < 4; ++shape) {
                std::string text = std::string("SELECT ") + h.Columns + " FROM " + h.Table + " WHERE " + h.Where;
                int n = 0;
                if (shape & 1) {
                    text += std::string(" AND ") + h.Number + " = $" + std::to_string(++n);
                }
                if (shape & 2) {
                    text += std::string(" AND ") + h.Time + " >= $" + std::to_string(++n);
                }
                text += std::string(" ORDER BY ") + h.Time + " DESC, id DESC LIMIT $" + std::to_string(++n);
                Names[half][shape] = h.Name + std::to_string(shape);
                Sql[half][shape] = std::move(text);
            }
        }
    }
};

const THistoryStatements& HistoryStatements()
{
    static const THistoryStatements statements;
    return statements;
}

}  // namespace

std::vector<THistoryRow> TPgMessageStore::History(const THistoryFilter& aFilter)
{
    std::vector<THistoryRow> rows;
    if (aFilter.Limit <= 0) {
        return rows;
    }
    const int shape = (aFilter.Number ? 1 : 0) | (aFilter.Since ? 2 : 0);
    TPgParams params;
    if (aFilter.Number) {
        params.Bytes(*aFilter.Number);
    }
    if (aFilter.Since) {
        params.Int(ToMs(*aFilter.Since));
    }
    params.Int(aFilter.Limit);
    auto run = [&](TPgConn& C, int aHalf) {
        const THistoryStatements& s = HistoryStatements();
        return C.Run({s.Names[aHalf][shape].c_str(), s.Sql[aHalf][shape].c_str()}, params);
    };
    TLink link(*this);
    const bool both = aFilter.Direction == THistoryDirection::hdBoth;
    // Both halves in one snapshot, so that they see the same commit; one
    // half alone is one statement, one snapshot already.
    std::optional<TPgTransaction> tx;
    if (both) {
        tx.emplace(*link, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
    }
    if (aFilter.Direction != THistoryDirection::hdReceived) {
        TPgResult r = both ? run(*link, 0) : Retrying(*link, [&](TPgConn& C) { return run(C, 0); });
        for (int row = 0; row < r.Rows(); ++row) {
            THistoryRow h;
            h.Sent = true;
            h.Submission = ReadSubmission(r, row);
            h.Time = h.Submission.SubmittedAt;
            rows.push_back(std::move(h));
        }
    }
    if (aFilter.Direction != THistoryDirection::hdSent) {
        TPgResult r = both ? run(*link, 1) : Retrying(*link, [&](TPgConn& C) { return run(C, 1); });
        for (int row = 0; row < r.Rows(); ++row) {
            THistoryRow h;
            h.Sent = false;
            h.Received = ReadInbox(r, row);
            h.Time = h.Received.ReceivedAt;
            rows.push_back(std::move(h));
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
