// The PostgreSQL store's callback events: claimed by one instance at a
// time with a lease, settled by the claimer.
#include "store/pg/PgMessageStore.h"

#include "store/pg/Pg.h"
#include "store/pg/PgCallbackSql.h"
#include "store/pg/PgStoreParts.h"

namespace sorvik {

using namespace pg_store;

// The claims go out under FClaimer and are entered in neither FHeld nor FOutboxHeld, so Beat does
// not renew them: aLease has to cover the whole time until SettleCallback.
std::vector<TCallbackEvent> TPgMessageStore::ClaimCallbacks(std::size_t aLimit, std::chrono::seconds aLease,
                                                            TStoreTime aNow)
{
    TLink link(*this);
    TPgResult r = Retrying(*link, [&](TPgConn& C) {
        return C.Run(
            pg_callbacks::Claim,
            TPgParams().Text(FClaimer).Int(aLease.count()).Int(ToMs(aNow)).Int(static_cast<std::int64_t>(aLimit)));
    });
    std::vector<TCallbackEvent> events;
    for (int i = 0; i < r.Rows(); ++i)
        events.push_back(ReadCallback(TPgRow(r, i)));
    return events;
}

// FClaimer is made anew at each open, so an event claimed before a reopen is settled under a
// different name than it was claimed with.
bool TPgMessageStore::SettleCallback(std::int64_t aId, TCallbackStatus aStatus, const std::string& aError,
                                     TStoreTime aRetryAt)
{
    TLink link(*this);
    TPgParams p;
    p.Int(aId).Text(CallbackStatusName(aStatus)).Text(aError).Int(ToMs(aRetryAt));
    // The time is read once, outside the retried call, so a second try sends the same values as
    // the first.
    p.Int(ToMs(std::chrono::system_clock::now())).Text(FClaimer);
    TPgResult r = Retrying(*link, [&](TPgConn& C) { return C.Run(pg_callbacks::Settle, p); });
    // False when the statement matched no row, which is an answer and not an error; database
    // failures throw.
    return r.Changed() > 0;
}

std::vector<TCallbackEvent> TPgMessageStore::CallbackEvents(std::int64_t aOutboxId)
{
    TLink link(*this);
    TPgResult r = Retrying(*link, [&](TPgConn& C) { return C.Run(pg_callbacks::Events, TPgParams().Int(aOutboxId)); });
    std::vector<TCallbackEvent> events;
    for (int i = 0; i < r.Rows(); ++i)
        events.push_back(ReadCallback(TPgRow(r, i)));
    return events;
}

std::optional<TStoreTime> TPgMessageStore::OldestPendingCallback()
{
    TLink link(*this);
    TPgResult r = Retrying(*link, [](TPgConn& C) { return C.Run(pg_callbacks::Oldest, TPgParams()); });
    // No row and a NULL both mean nothing is pending; the row count is tested first, so IsNull
    // never looks at a missing row.
    if (r.Rows() == 0 || r.IsNull(0, 0))
        return std::nullopt;
    return FromMs(r.Int(0, 0));
}

}  // namespace sorvik
