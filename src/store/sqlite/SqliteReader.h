// The SQLite store's read connection and its statements: lookups and the
// history read beside the writer, under FReadLock. Private to the store.
#pragma once

#include <optional>

#include "store/HistoryQueries.h"
#include "store/StoreRows.h"
#include "store/sqlite/Sqlite.h"
#include "store/sqlite/SqliteMessageStore.h"

namespace sorvik {

struct TSqliteMessageStore::TReader {
    TSqliteDb Db;
    TSqliteStmt FindSubmission;
    TSqliteStmt SubmissionParts;
    // The history's statements by half and shape, and those of the parts of
    // the long messages a page lists, prepared at first use.
    std::optional<TSqliteStmt> HistoryStmts[2][THistoryQueries::kShapes];
    std::optional<TSqliteStmt> HistoryPartsStmts[THistoryQueries::kShapes];

    explicit TReader(TSqliteDb aDb)
        : Db(std::move(aDb)),
          FindSubmission(Db.Prepare("SELECT " SORVIK_SUBMISSION_COLUMNS
                                    " FROM submission WHERE account = ?1 AND msg_id = ?2 ORDER BY id DESC LIMIT 1")),
          SubmissionParts(Db.Prepare("SELECT " SORVIK_SUBMISSION_COLUMNS " FROM submission "
                                     "WHERE part_count > 0 AND account = ?1 AND parts_of = ?2 ORDER BY id"))
    {
    }

    // The history's statement for one half and shape, and that of its
    // parts (in SqliteHistory.cpp).
    TSqliteStmt& History(bool aSent, int aShape);
    TSqliteStmt& HistoryParts(int aShape);
};

}  // namespace sorvik
