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
        const THalf Halves[2] = {
            {"history_sent_", SORVIK_SUBMISSION_COLUMNS, "submission", "TRUE", "to_number", "submitted_at"},
            {"history_received_", SORVIK_INBOX_COLUMNS, "inbox", "kind = 0", "from_number", "received_at"}};
        for (int Half = 0; Half < 2; ++Half) {
            const THalf& H = Halves[Half];
            for (int Shape = 0; Shape < 4; ++Shape) {
                std::string Text = std::string("SELECT ") + H.Columns + " FROM " + H.Table + " WHERE " + H.Where;
                int N = 0;
                if (Shape & 1) {
                    Text += std::string(" AND ") + H.Number + " = $" + std::to_string(++N);
                }
                if (Shape & 2) {
                    Text += std::string(" AND ") + H.Time + " >= $" + std::to_string(++N);
                }
                Text += std::string(" ORDER BY ") + H.Time + " DESC, id DESC LIMIT $" + std::to_string(++N);
                Names[Half][Shape] = H.Name + std::to_string(Shape);
                Sql[Half][Shape] = std::move(Text);
            }
        }
    }
};

const THistoryStatements& HistoryStatements()
{
    static const THistoryStatements Statements;
    return Statements;
}

}  // namespace

std::vector<THistoryRow> TPgMessageStore::History(const THistoryFilter& aFilter)
{
    std::vector<THistoryRow> Rows;
    if (aFilter.Limit <= 0) {
        return Rows;
    }
    const int Shape = (aFilter.Number ? 1 : 0) | (aFilter.Since ? 2 : 0);
    TPgParams P;
    if (aFilter.Number) {
        P.Bytes(*aFilter.Number);
    }
    if (aFilter.Since) {
        P.Int(ToMs(*aFilter.Since));
    }
    P.Int(aFilter.Limit);
    auto Run = [&](TPgConn& C, int aHalf) {
        const THistoryStatements& S = HistoryStatements();
        return C.Run({S.Names[aHalf][Shape].c_str(), S.Sql[aHalf][Shape].c_str()}, P);
    };
    TLink Link(*this);
    const bool Both = aFilter.Direction == THistoryDirection::hdBoth;
    // Both halves in one snapshot, so that they see the same commit; one
    // half alone is one statement, one snapshot already.
    std::optional<TPgTransaction> Tx;
    if (Both) {
        Tx.emplace(*Link, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
    }
    if (aFilter.Direction != THistoryDirection::hdReceived) {
        TPgResult R = Both ? Run(*Link, 0) : Retrying(*Link, [&](TPgConn& C) { return Run(C, 0); });
        for (int Row = 0; Row < R.Rows(); ++Row) {
            THistoryRow H;
            H.Sent = true;
            H.Submission = ReadSubmission(R, Row);
            H.Time = H.Submission.SubmittedAt;
            Rows.push_back(std::move(H));
        }
    }
    if (aFilter.Direction != THistoryDirection::hdSent) {
        TPgResult R = Both ? Run(*Link, 1) : Retrying(*Link, [&](TPgConn& C) { return Run(C, 1); });
        for (int Row = 0; Row < R.Rows(); ++Row) {
            THistoryRow H;
            H.Sent = false;
            H.Received = ReadInbox(R, Row);
            H.Time = H.Received.ReceivedAt;
            Rows.push_back(std::move(H));
        }
    }
    if (Tx) {
        Tx->Commit();
    }
    MergeHistory(Rows, aFilter.Limit);
    return Rows;
}

std::int64_t TPgMessageStore::PurgeSlice(int aKeepDays, int aMaxRows, TStoreTime aNow)
{
    if (aKeepDays < 1 || aMaxRows < 1) {
        return 0;
    }
    const std::int64_t Cutoff = ToMs(aNow) - aKeepDays * MsPerDay;
    TLink Link(*this);
    TPgTransaction Tx(*Link);
    std::int64_t Removed = 0;
    // DELETE ... RETURNING would carry every row back; the count suffices.
    TPgResult S = Link->RunText(
        "WITH d AS (DELETE FROM submission WHERE id IN (SELECT id FROM submission "
        "WHERE submitted_at < $1 LIMIT $2) RETURNING 1) SELECT count(*) FROM d",
        TPgParams().Int(Cutoff).Int(aMaxRows));
    Removed += S.Int(0, 0);
    if (Removed < aMaxRows) {
        TPgResult I = Link->RunText(
            "WITH d AS (DELETE FROM inbox WHERE id IN (SELECT id FROM inbox WHERE kind IN "
            "(0, 1) AND received_at < $1 AND processed_at IS NOT NULL LIMIT $2) RETURNING 1) "
            "SELECT count(*) FROM d",
            TPgParams().Int(Cutoff).Int(aMaxRows - Removed));
        Removed += I.Int(0, 0);
    }
    Tx.Commit();
    return Removed;
}

}  // namespace sorvik
