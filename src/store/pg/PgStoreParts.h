// What the PostgreSQL store's source files share: the pooled link, the
// retry of a statement that may safely run twice, and the reading of
// inbox and submission rows with the columns of this store's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "store/StoreRows.h"
#include "store/pg/Pg.h"
#include "store/pg/PgMessageStore.h"

namespace sorvik {

namespace pg_store {

// What this store selects after the shared columns of the inbox and of
// submissions (SORVIK_INBOX_COLUMNS, SORVIK_SUBMISSION_COLUMNS): the
// instance that stored the row.
#define SORVIK_PG_OWN_COLUMNS ", instance"

inline TInboxItem ReadInbox(const TPgResult& R, int aRow)
{
    return sorvik::ReadInbox(TPgRow(R, aRow));
}

inline TSubmission ReadSubmission(const TPgResult& R, int aRow)
{
    return sorvik::ReadSubmission(TPgRow(R, aRow));
}

// Runs one statement that may safely run twice (a read, a claim, a mark): a
// link found dead is made again and the statement runs once more.
template <class TFunc>
auto Retrying(TPgConn& aConn, TFunc aFunc)
{
    try {
        return aFunc(aConn);
    } catch (const EStoreUnreachable&) {
        aConn.Revive();
        return aFunc(aConn);
    }
}

}  // namespace pg_store

// A connection of the pool, given back when the scope ends. A link that went
// down is made again before use.
class TPgMessageStore::TLink {
public:
    explicit TLink(TPgMessageStore& aStore) : FStore(aStore), FConn(aStore.Acquire()) {}
    ~TLink() { FStore.GiveBack(std::move(FConn)); }
    TLink(const TLink&) = delete;
    TLink& operator=(const TLink&) = delete;
    TPgConn* operator->() { return FConn.get(); }
    TPgConn& operator*() { return *FConn; }

private:
    TPgMessageStore& FStore;
    std::unique_ptr<TPgConn> FConn;
};

}  // namespace sorvik
