// What the PostgreSQL store's source files share: the pooled link, the
// retry of a statement that may safely run twice, times as the rows hold
// them, and the reading of inbox and submission rows.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "store/pg/Pg.h"
#include "store/pg/PgMessageStore.h"
#include "store/RecordCodec.h"

namespace sorvik {

namespace pg_store {

inline std::int64_t ToMs(TStoreTime aTime)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(aTime.time_since_epoch()).count();
}

inline TStoreTime FromMs(std::int64_t aMs)
{
    return RecordTimeOrBound<TStoreTime>(aMs);  // a row written with SQL may hold any count
}

#define SORVIK_INBOX_COLUMNS                                                                                 \
    "id, kind, account, msg_id, code, from_number, to_number, body, serialized, received_at, processed_at, " \
    "report_account, report_type, report_at, instance"

TInboxItem ReadInbox(const TPgResult& R, int aRow);

#define SORVIK_SUBMISSION_COLUMNS                                                                      \
    "msg_id, account, to_number, from_number, kind, body, submitted_at, accepted, code, description, " \
    "report_type, report_code, report_description, report_at, instance"

TSubmission ReadSubmission(const TPgResult& R, int aRow);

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
