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
    // The history's statements by half and shape, prepared at first use.
    std::optional<TSqliteStmt> HistoryStmts[2][THistoryQueries::kShapes];

    explicit TReader(TSqliteDb aDb)
        : Db(std::move(aDb)),
          FindSubmission(Db.Prepare("SELECT " SORVIK_SUBMISSION_COLUMNS
                                    " FROM submission WHERE account = ?1 AND msg_id = ?2 ORDER BY id DESC LIMIT 1"))
    {
    }

    // The history's statement for one half and shape (in SqliteHistory.cpp).
    TSqliteStmt& History(bool aSent, int aShape);
};

}  // namespace sorvik
