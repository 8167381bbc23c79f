// The PostgreSQL store's claims on received rows: held while in hand,
// renewed by the heartbeat, confirmed before an item is handed on, marked
// by their holder only, claimed in pages and taken over.
#include "store/pg/PgMessageStore.h"

#include <algorithm>
#include <climits>
#include <set>
#include <thread>

#include "store/pg/Pg.h"
#include "store/pg/PgOutboxSql.h"
#include "store/pg/PgStoreParts.h"

namespace sorvik {

using namespace pg_store;

namespace {

// Only the holder marks: a row another instance took over after this one's
// claim ran out is that one's, handled or not.
const TPgStatement kMark{"mark",
                         "UPDATE inbox SET processed_at = $2, claimed_by = NULL, claimed_until = NULL "
                         "WHERE id = $1 AND processed_at IS NULL AND claimed_by = $3"};
// Whether the row a mark changed nothing of is processed: after a try whose
// answer was lost, that was this store's own mark.
const TPgStatement kMarkState{"mark_state", "SELECT processed_at IS NOT NULL FROM inbox WHERE id = $1"};
// The oldest rows nobody holds: never claimed, given back, or claimed by an
// instance whose lease ran out; with $5, this open store's own as well.
// SKIP LOCKED: two instances taking at once each get rows of their own
// instead of waiting for each other.
const TPgStatement kClaim{
    "claim",
    "UPDATE inbox SET claimed_by = $1, claimed_until = clock_timestamp() + make_interval(secs => $2) "
    "WHERE id IN (SELECT id FROM inbox WHERE processed_at IS NULL AND coalesce(held_at, 0) = 0 AND id > $3 "
    "AND (claimed_by IS NULL OR claimed_until < clock_timestamp() OR ($5 <> 0 AND claimed_by = $1)) "
    "ORDER BY id LIMIT $4 FOR UPDATE SKIP LOCKED) "
    "RETURNING " SORVIK_INBOX_COLUMNS SORVIK_PG_OWN_COLUMNS};
// Renews the claims that are still this store's (a lease that ran out
// included, as long as nobody took the row over) and names them: a row
// not named is another instance's now.
const TPgStatement kRenew{"renew",
                          "UPDATE inbox SET claimed_until = clock_timestamp() + make_interval(secs => $2) "
                          "WHERE claimed_by = $1 AND processed_at IS NULL AND id = ANY($3) RETURNING id"};

using TClock = std::chrono::steady_clock;

// How long a wait for a database that went away lasts between tries.
constexpr auto kUnreachablePause = std::chrono::milliseconds(250);

}  // namespace

std::chrono::milliseconds TPgMessageStore::SureFor() const
{
    // The lease less a margin for the clocks' drift, a handler's start and
    // the answer's way back; never more than half the lease.
    const std::chrono::milliseconds lease(FLeaseSeconds * 1000LL);
    const auto margin = std::min(lease / 2, std::max<std::chrono::milliseconds>(std::chrono::seconds(1), lease / 3));
    return lease - margin;
}

void TPgMessageStore::Held(std::int64_t aId, TClock::time_point aConfirmed)
{
    std::lock_guard lock(FHeldLock);
    FHeld[aId] = aConfirmed;
}

void TPgMessageStore::Released(std::int64_t aId)
{
    std::lock_guard lock(FHeldLock);
    FHeld.erase(aId);
}

void TPgMessageStore::CommitHeld(TPgTransaction& aTx, std::int64_t aId, TClock::time_point aSent)
{
    // Held before the commit: a redelivery on another thread waits for this
    // transaction on the row's key, and must then find the row in hand. A
    // renewal meanwhile does not see the uncommitted row: until the commit
    // is through, nothing it says drops it.
    Held(aId, TClock::time_point::max());
    try {
        aTx.Commit();
    } catch (...) {
        Released(aId);
        throw;
    }
    Held(aId, aSent);
}

void TPgMessageStore::Confirm(TPgConn& aConn, const std::vector<std::int64_t>& aIds)
{
    // Measured before the statement goes: the lease the database gives runs
    // from a moment after this, so this instance's clock never thinks it
    // longer than it is.
    const auto sent = TClock::now();
    TPgResult r = Retrying(
        aConn, [&](TPgConn& C) { return C.Run(kRenew, TPgParams().Text(FClaimer).Int(FLeaseSeconds).Ints(aIds)); });
    std::set<std::int64_t> renewed;
    for (int row = 0; row < r.Rows(); ++row) {
        renewed.insert(r.Int(row, 0));
    }
    std::lock_guard lock(FHeldLock);
    for (std::int64_t id : aIds) {
        const auto it = FHeld.find(id);
        if (it == FHeld.end()) {
            continue;
        }
        if (renewed.count(id) > 0) {
            it->second = std::max(it->second, sent);
        } else if (it->second <= sent) {
            // Taken over (or handled) by another instance: no longer in
            // hand here. A claim confirmed after this statement went stays.
            FHeld.erase(it);
        }
    }
}

bool TPgMessageStore::StillHeld(std::int64_t aId)
{
    const auto sure = SureFor();
    std::vector<std::int64_t> ids;
    {
        std::lock_guard lock(FHeldLock);
        const auto it = FHeld.find(aId);
        if (it == FHeld.end()) {
            return false;
        }
        if (it->second != TClock::time_point::max() && TClock::now() - it->second < sure) {
            return true;
        }
        for (const auto& [id, confirmed] : FHeld) {
            ids.push_back(id);
        }
    }
    // Too long since the database last confirmed the claim: asked again, for
    // every row in hand at once, before the item goes on. A database that
    // went away is waited for as a mark waits.
    const auto deadline = TClock::now() + std::chrono::milliseconds(MarkPatienceMs);
    for (;;) {
        try {
            TLink link(*this);
            Confirm(*link, ids);
            break;
        } catch (const EStoreUnreachable&) {
            if (TClock::now() >= deadline) {
                // Not handed on, and no longer renewed: the claim runs out and
                // the row is taken over, by this instance or another.
                Released(aId);
                throw;
            }
            std::this_thread::sleep_for(kUnreachablePause);
        } catch (...) {
            Released(aId);
            throw;
        }
    }
    std::lock_guard lock(FHeldLock);
    const auto it = FHeld.find(aId);
    if (it != FHeld.end() && TClock::now() - it->second < sure) {
        return true;
    }
    // Taken over, or confirmed too late to be sure of: let go either way.
    if (it != FHeld.end()) {
        FHeld.erase(it);
    }
    return false;
}

void TPgMessageStore::HoldRenewals(bool aHold)
{
    FRenewalsHeld = aHold;
}

void TPgMessageStore::Beat()
{
    // A third of the lease: two beats may fail before a claim runs out.
    const auto period = std::chrono::milliseconds(FLeaseSeconds * 1000 / 3);
    std::unique_lock lock(FBeatLock);
    while (!FBeatWake.wait_for(lock, period, [this] { return FBeatStop; })) {
        lock.unlock();
        std::vector<std::int64_t> ids;
        std::vector<std::int64_t> outboxIds;
        {
            std::lock_guard held(FHeldLock);
            for (const auto& [id, confirmed] : FHeld) {
                ids.push_back(id);
            }
            outboxIds.assign(FOutboxHeld.begin(), FOutboxHeld.end());
        }
        if ((!ids.empty() || !outboxIds.empty()) && !FRenewalsHeld) {
            try {
                TLink link(*this);
                if (!ids.empty()) {
                    Confirm(*link, ids);
                }
                if (!outboxIds.empty()) {
                    Retrying(*link, [&](TPgConn& C) {
                        return C.Run(pg_outbox::Renew, TPgParams().Text(FClaimer).Int(FLeaseSeconds).Ints(outboxIds));
                    });
                }
            } catch (const EStoreError&) {
                // The next beat tries again. A lease that runs out meanwhile
                // lets another instance take the row over; this one then
                // neither hands the item on (StillHeld asks first) nor marks it.
            }
        }
        lock.lock();
    }
}

void TPgMessageStore::MarkProcessed(std::int64_t aId)
{
    const auto deadline = TClock::now() + std::chrono::milliseconds(MarkPatienceMs);
    // Once a try's answer was lost, the mark may have gone through then.
    bool unsure = false;
    std::int64_t changed = 0;
    for (;;) {
        try {
            TLink link(*this);
            changed = link->Run(kMark, TPgParams().Int(aId).Int(ToMs(std::chrono::system_clock::now())).Text(FClaimer))
                          .Changed();
            if (changed == 0 && unsure) {
                TPgResult r = link->Run(kMarkState, TPgParams().Int(aId));
                changed = r.Rows() > 0 && r.Int(0, 0) != 0 ? 1 : 0;
            }
            break;
        } catch (const EStoreUnreachable&) {
            // Only a database that went away is waited for: the mark runs
            // again once it is back.
            unsure = true;
            if (TClock::now() >= deadline) {
                throw;
            }
            std::this_thread::sleep_for(kUnreachablePause);
        }
    }
    Released(aId);
    if (changed == 0) {
        throw EStoreTakenOver(FLocation, std::string(SStoreInboxTakenOver) + " (inbox " + std::to_string(aId) + ")");
    }
}

std::vector<TInboxItem> TPgMessageStore::Claim(std::size_t aLimit, std::int64_t aAfterId, bool aOwn)
{
    if (aLimit == 0) {
        return {};
    }
    const auto limit = static_cast<std::int64_t>(std::min<std::size_t>(aLimit, INT64_MAX));
    std::vector<TInboxItem> items;
    const auto sent = TClock::now();
    {
        TLink link(*this);
        TPgResult r = Retrying(*link, [&](TPgConn& C) {
            return C.Run(kClaim, TPgParams().Text(FClaimer).Int(FLeaseSeconds).Int(aAfterId).Int(limit).Int(aOwn));
        });
        for (int row = 0; row < r.Rows(); ++row) {
            items.push_back(ReadInbox(r, row));
        }
    }
    // RETURNING keeps no order: in the order received.
    std::sort(items.begin(), items.end(), [](const TInboxItem& A, const TInboxItem& B) { return A.Id < B.Id; });
    std::lock_guard lock(FHeldLock);
    // A claim of this store's own that ran out while its item waited here
    // is confirmed again, and with aOwn its item is not handed out twice.
    std::erase_if(items, [&](const TInboxItem& aItem) {
        const auto it = FHeld.find(aItem.Id);
        if (it == FHeld.end()) {
            FHeld.emplace(aItem.Id, sent);
            return false;
        }
        if (it->second != TClock::time_point::max()) {
            it->second = std::max(it->second, sent);
        }
        return !aOwn;
    });
    return items;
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
