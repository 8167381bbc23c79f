// The received parts of long messages in the shared store. Parts of one
// message may reach different instances: the check of a key runs under a
// transaction lock of the key, so exactly one instance finds it whole and
// claims every part (held_at 0: taken whole); the others hold theirs.
#include <algorithm>
#include <climits>
#include <set>

#include "store/pg/Pg.h"
#include "store/pg/PgMessageStore.h"
#include "store/pg/PgStoreParts.h"

namespace sorvik {

using namespace pg_store;

namespace {

// The key space of the part locks, beside the migration's (1397707350).
constexpr std::int64_t kPartLockSpace = 1397707351;

const TPgStatement kLockKey{"parts_lock", "SELECT pg_advisory_xact_lock($1::integer, $2::integer)"};
// Every unprocessed row of the key, repeats too, with whether this store
// holds it and whether another live claim took it whole.
const TPgStatement kKeyRows{
    "parts_rows", "SELECT " SORVIK_INBOX_COLUMNS SORVIK_PG_OWN_COLUMNS
                  ", claimed_by = $2 AND claimed_until >= clock_timestamp(), "
                  "claimed_by <> $2 AND claimed_until >= clock_timestamp() AND held_at = 0 "
                  "FROM inbox WHERE part_key = $1 AND processed_at IS NULL ORDER BY part_index, id FOR UPDATE"};
const TPgStatement kPartsOf{"parts_of", "SELECT " SORVIK_INBOX_COLUMNS SORVIK_PG_OWN_COLUMNS
                                        " FROM inbox WHERE part_key = $1 AND processed_at IS NULL "
                                        "ORDER BY part_index, id"};
const TPgStatement kHold{"parts_hold",
                         "UPDATE inbox SET held_at = $2, claimed_by = NULL, claimed_until = NULL "
                         "WHERE id = $1 AND processed_at IS NULL AND claimed_by = $3"};
const TPgStatement kTakeWhole{"parts_take",
                              "UPDATE inbox SET held_at = 0, claimed_by = $2, claimed_until = clock_timestamp() + "
                              "make_interval(secs => $3) WHERE id = ANY($1) AND processed_at IS NULL"};
// The rows locked in the order a check locks them (part, then id), so
// that a mark and a check of the same message never wait on each other in
// a circle.
const TPgStatement kMarkParts{"parts_mark",
                              "WITH locked AS (SELECT id FROM inbox WHERE id = ANY($1) ORDER BY part_index, id "
                              "FOR UPDATE) UPDATE inbox SET processed_at = $2, claimed_by = NULL, claimed_until = NULL "
                              "WHERE id IN (SELECT id FROM locked) AND processed_at IS NULL AND claimed_by = $3"};
const TPgStatement kHeldKeys{"parts_keys",
                             "SELECT part_key FROM inbox WHERE part_key IS NOT NULL AND processed_at IS NULL "
                             "GROUP BY part_key HAVING min(received_at) < $1 ORDER BY min(received_at) LIMIT $2"};

// A 32-bit hash of the key for its lock; two keys of one hash only wait
// for each other.
std::int64_t KeyHash(const std::string& aKey)
{
    std::uint32_t hash = 2166136261u;
    for (const char c : aKey) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    }
    return static_cast<std::int32_t>(hash);
}

std::int64_t NowMs()
{
    return ToMs(std::chrono::system_clock::now());
}

// One part an index: the first stored of a repeated one.
void AddPart(std::vector<TInboxItem>& aParts, TInboxItem aItem)
{
    if (aParts.empty() || aParts.back().PartIndex != aItem.PartIndex)
        aParts.push_back(std::move(aItem));
}

}  // namespace

std::vector<TInboxItem> TPgMessageStore::PartsOf(const std::string& aKey)
{
    TLink link(*this);
    TPgResult r = Retrying(*link, [&](TPgConn& C) { return C.Run(kPartsOf, TPgParams().Bytes(aKey)); });
    std::vector<TInboxItem> parts;
    for (int row = 0; row < r.Rows(); ++row)
        AddPart(parts, ReadInbox(r, row));
    return parts;
}

void TPgMessageStore::MarkHeld(std::int64_t aId)
{
    TLink link(*this);
    Retrying(*link, [&](TPgConn& C) { return C.Run(kHold, TPgParams().Int(aId).Int(NowMs()).Text(FClaimer)); });
    Released(aId);
}

void TPgMessageStore::MarkPartsProcessed(std::span<const std::int64_t> aIds)
{
    const std::vector<std::int64_t> ids(aIds.begin(), aIds.end());
    std::int64_t changed = 0;
    {
        TLink link(*this);
        TPgTransaction tx(*link);
        changed = link->Run(kMarkParts, TPgParams().Ints(ids).Int(NowMs()).Text(FClaimer)).Changed();
        if (changed == static_cast<std::int64_t>(ids.size()))
            tx.Commit();
    }
    for (const std::int64_t id : ids)
        Released(id);
    if (changed != static_cast<std::int64_t>(ids.size()))
        throw EStoreTakenOver(FLocation, std::string(SStoreInboxTakenOver) + " (parts of inbox " +
                                             std::to_string(ids.empty() ? 0 : ids.front()) + ")");
}

std::vector<std::string> TPgMessageStore::HeldPartKeys(TStoreTime aOlderThan, std::size_t aLimit)
{
    const auto limit = static_cast<std::int64_t>(std::min<std::size_t>(aLimit, INT64_MAX));
    TLink link(*this);
    TPgResult r =
        Retrying(*link, [&](TPgConn& C) { return C.Run(kHeldKeys, TPgParams().Int(ToMs(aOlderThan)).Int(limit)); });
    std::vector<std::string> keys;
    for (int row = 0; row < r.Rows(); ++row)
        keys.push_back(r.Bytes(row, 0));
    return keys;
}

TPartsCheck TPgMessageStore::CheckParts(const std::string& aKey, std::int64_t aId, bool aWhatArrived)
{
    TPartsCheck check;
    TLink link(*this);
    TPgTransaction tx(*link);
    link->Run(kLockKey, TPgParams().Int(kPartLockSpace).Int(KeyHash(aKey)));
    TPgResult r = link->Run(kKeyRows, TPgParams().Bytes(aKey).Text(FClaimer));
    const int mineAt = kInboxColumnCount + 1;
    bool ownsPart = aId == 0;
    bool takenElsewhere = false;
    std::vector<TInboxItem> parts;
    std::vector<std::int64_t> ids;
    for (int row = 0; row < r.Rows(); ++row) {
        TInboxItem item = ReadInbox(r, row);
        if (item.Id == aId)
            ownsPart = r.Int(row, mineAt) != 0;
        takenElsewhere = takenElsewhere || r.Int(row, mineAt + 1) != 0;
        ids.push_back(item.Id);
        AddPart(parts, std::move(item));
    }
    if (!ownsPart) {
        // Another instance took this part with its whole message meanwhile.
        tx.Commit();
        Released(aId);
        return check;
    }
    if (takenElsewhere) {
        // A repeat of a part of a message another instance hands on now:
        // that one holds a part of this index already.
        if (aId != 0)
            link->Run(kMarkParts, TPgParams().Ints({aId}).Int(NowMs()).Text(FClaimer));
        tx.Commit();
        if (aId != 0)
            Released(aId);
        return check;
    }
    check.Complete = !parts.empty() && static_cast<int>(parts.size()) == parts.front().PartCount;
    if (check.Complete || (aWhatArrived && !parts.empty())) {
        const auto sent = std::chrono::steady_clock::now();
        link->Run(kTakeWhole, TPgParams().Ints(ids).Text(FClaimer).Int(FLeaseSeconds));
        for (const std::int64_t id : ids)
            Held(id, std::chrono::steady_clock::time_point::max());
        try {
            tx.Commit();
        } catch (...) {
            for (const std::int64_t id : ids)
                Released(id);
            throw;
        }
        for (const std::int64_t id : ids)
            Held(id, sent);
        check.Parts = std::move(parts);
        check.Ids = std::move(ids);
        return check;
    }
    if (aId != 0)
        link->Run(kHold, TPgParams().Int(aId).Int(NowMs()).Text(FClaimer));
    tx.Commit();
    if (aId != 0)
        Released(aId);
    return check;
}

}  // namespace sorvik
