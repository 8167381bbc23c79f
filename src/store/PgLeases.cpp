// The PostgreSQL store's claims on received rows: held while in hand,
// renewed by the heartbeat, marked, claimed in pages and taken over.
#include "store/PgMessageStore.h"

#include <algorithm>
#include <climits>
#include <thread>

#include "store/Pg.h"
#include "store/PgOutboxSql.h"
#include "store/PgStoreParts.h"

namespace sorvik {

using namespace pg_store;

namespace {

const TPgStatement kMark{"mark",
                         "UPDATE inbox SET processed_at = $2, claimed_by = NULL, claimed_until = NULL "
                         "WHERE id = $1 AND processed_at IS NULL"};
// The oldest rows nobody holds: never claimed, given back, or claimed by an
// instance whose lease ran out; with $5, this open store's own as well.
// SKIP LOCKED: two instances taking at once each get rows of their own
// instead of waiting for each other.
const TPgStatement kClaim{
    "claim",
    "UPDATE inbox SET claimed_by = $1, claimed_until = clock_timestamp() + make_interval(secs => $2) "
    "WHERE id IN (SELECT id FROM inbox WHERE processed_at IS NULL AND id > $3 "
    "AND (claimed_by IS NULL OR claimed_until < clock_timestamp() OR ($5 <> 0 AND claimed_by = $1)) "
    "ORDER BY id LIMIT $4 FOR UPDATE SKIP LOCKED) "
    "RETURNING " SORVIK_INBOX_COLUMNS};
const TPgStatement kRenew{"renew",
                          "UPDATE inbox SET claimed_until = clock_timestamp() + make_interval(secs => $2) "
                          "WHERE claimed_by = $1 AND processed_at IS NULL AND id = ANY($3)"};

}  // namespace

void TPgMessageStore::Held(std::int64_t aId)
{
    std::lock_guard Lock(FHeldLock);
    FHeld.insert(aId);
}

void TPgMessageStore::Released(std::int64_t aId)
{
    std::lock_guard Lock(FHeldLock);
    FHeld.erase(aId);
}

void TPgMessageStore::CommitHeld(TPgTransaction& aTx, std::int64_t aId)
{
    // Held before the commit: a redelivery on another thread waits for this
    // transaction on the row's key, and must then find the row in hand.
    Held(aId);
    try {
        aTx.Commit();
    } catch (...) {
        Released(aId);
        throw;
    }
}

void TPgMessageStore::Beat()
{
    // A third of the lease: two beats may fail before a claim runs out.
    const auto Period = std::chrono::milliseconds(FLeaseSeconds * 1000 / 3);
    std::unique_lock Lock(FBeatLock);
    while (!FBeatWake.wait_for(Lock, Period, [this] { return FBeatStop; })) {
        Lock.unlock();
        std::vector<std::int64_t> Ids;
        std::vector<std::int64_t> OutboxIds;
        {
            std::lock_guard Held(FHeldLock);
            Ids.assign(FHeld.begin(), FHeld.end());
            OutboxIds.assign(FOutboxHeld.begin(), FOutboxHeld.end());
        }
        if (!Ids.empty() || !OutboxIds.empty()) {
            try {
                TLink Link(*this);
                if (!Ids.empty()) {
                    Retrying(*Link, [&](TPgConn& C) {
                        return C.Run(kRenew, TPgParams().Text(FClaimer).Int(FLeaseSeconds).Ints(Ids));
                    });
                }
                if (!OutboxIds.empty()) {
                    Retrying(*Link, [&](TPgConn& C) {
                        return C.Run(pg_outbox::Renew, TPgParams().Text(FClaimer).Int(FLeaseSeconds).Ints(OutboxIds));
                    });
                }
            } catch (const EStoreError&) {
                // The next beat tries again; a lease that runs out meanwhile
                // lets another instance hand the item on (or send the row)
                // as well, which the lease's length is chosen to make rare.
            }
        }
        Lock.lock();
    }
}

void TPgMessageStore::MarkProcessed(std::int64_t aId)
{
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(MarkPatienceMs);
    for (;;) {
        try {
            TLink Link(*this);
            Retrying(*Link, [aId](TPgConn& C) {
                return C.Run(kMark, TPgParams().Int(aId).Int(ToMs(std::chrono::system_clock::now())));
            });
            break;
        } catch (const EStoreUnreachable&) {
            // Only a database that went away is waited for: marking twice
            // changes nothing, so the mark runs again once it is back.
            if (std::chrono::steady_clock::now() >= Deadline) {
                throw;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    }
    Released(aId);
}

std::vector<TInboxItem> TPgMessageStore::Claim(std::size_t aLimit, std::int64_t aAfterId, bool aOwn)
{
    if (aLimit == 0) {
        return {};
    }
    const auto Limit = static_cast<std::int64_t>(std::min<std::size_t>(aLimit, INT64_MAX));
    std::vector<TInboxItem> Items;
    {
        TLink Link(*this);
        TPgResult R = Retrying(*Link, [&](TPgConn& C) {
            return C.Run(kClaim, TPgParams().Text(FClaimer).Int(FLeaseSeconds).Int(aAfterId).Int(Limit).Int(aOwn));
        });
        for (int Row = 0; Row < R.Rows(); ++Row) {
            Items.push_back(ReadInbox(R, Row));
        }
    }
    // RETURNING keeps no order: in the order received.
    std::sort(Items.begin(), Items.end(), [](const TInboxItem& A, const TInboxItem& B) { return A.Id < B.Id; });
    std::lock_guard Lock(FHeldLock);
    if (!aOwn) {
        // A claim of this store's own that ran out while its item waited
        // here: it is in hand already.
        std::erase_if(Items, [this](const TInboxItem& aItem) { return FHeld.count(aItem.Id) > 0; });
    }
    for (const TInboxItem& Item : Items) {
        FHeld.insert(Item.Id);
    }
    return Items;
}

std::vector<TInboxItem> TPgMessageStore::Unprocessed()
{
    return Claim(SIZE_MAX, 0, true);
}

std::vector<TInboxItem> TPgMessageStore::Unprocessed(std::size_t aLimit, std::int64_t aAfterId)
{
    return Claim(aLimit, aAfterId, true);
}

std::vector<TInboxItem> TPgMessageStore::TakeOver(std::size_t aLimit)
{
    return Claim(aLimit, 0, false);
}

}  // namespace sorvik
