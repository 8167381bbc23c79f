// The received parts of long messages in the SQLite store: one process owns
// the file, so a part's check needs no lock beyond the writer's.
#include <algorithm>
#include <climits>
#include <mutex>

#include "store/StoreRows.h"
#include "store/sqlite/JournalFile.h"
#include "store/sqlite/Sqlite.h"
#include "store/sqlite/SqliteMessageStore.h"
#include "store/sqlite/SqliteWriter.h"

namespace sorvik {

namespace {

// One row a part index: the first stored of a repeated part.
constexpr const char* kPartsOf =
    "SELECT " SORVIK_INBOX_COLUMNS " FROM inbox WHERE part_key = ?1 AND processed_at IS NULL ORDER BY part_index, id";

// The query puts repeats of a part index side by side, lowest id first, so comparing with the last
// part kept is enough to drop them. aIds still gets every row: index 1 with id 5, index 1 with id
// 9 and index 2 with id 6 give two parts but the ids 5, 9 and 6.
std::vector<TInboxItem> ReadParts(TSqliteDb& aDb, const std::string& aKey, std::vector<std::int64_t>* aIds = nullptr)
{
    TSqliteStmt s = aDb.Prepare(kPartsOf);
    s.BindBlob(1, aKey);
    std::vector<TInboxItem> parts;
    while (s.Step()) {
        TInboxItem item = ReadInbox(TSqliteRow(s));
        if (aIds)
            aIds->push_back(item.Id);
        if (parts.empty() || parts.back().PartIndex != item.PartIndex)
            parts.push_back(std::move(item));
    }
    return parts;
}

void Hold(TSqliteDb& aDb, std::int64_t aId)
{
    // A row already processed is left alone; holding a row again moves held_at to the present.
    TSqliteStmt s = aDb.Prepare("UPDATE inbox SET held_at = ?2 WHERE id = ?1 AND processed_at IS NULL");
    s.Bind(1, aId).Bind(2, ToMs(std::chrono::system_clock::now())).Run();
}

}  // namespace

std::vector<TInboxItem> TSqliteMessageStore::PartsOf(const std::string& aKey)
{
    std::lock_guard lock(FWriteLock);
    return ReadParts(WriterDb(), aKey);
}

void TSqliteMessageStore::MarkHeld(std::int64_t aId)
{
    const auto turn = WriterTurn();
    std::lock_guard lock(FWriteLock);
    Hold(WriterDb(), aId);
}

void TSqliteMessageStore::MarkPartsProcessed(std::span<const std::int64_t> aIds)
{
    const auto turn = WriterTurn();
    std::lock_guard lock(FWriteLock);
    TSqliteDb& db = WriterDb();
    // One transaction, so that the rows of a message become processed together.
    TSqliteTransaction tx(db, true);
    TSqliteStmt s = db.Prepare("UPDATE inbox SET processed_at = ?2 WHERE id = ?1 AND processed_at IS NULL");
    const std::int64_t nowMs = ToMs(std::chrono::system_clock::now());
    for (const std::int64_t id : aIds) {
        s.Bind(1, id).Bind(2, nowMs).Run();
        s.Reset();
    }
    tx.Commit();
}

std::vector<std::string> TSqliteMessageStore::HeldPartKeys(TStoreTime aOlderThan, std::size_t aLimit)
{
    std::lock_guard lock(FWriteLock);
    // Age is judged by the earliest received_at among a key's unprocessed rows, not by held_at, so
    // a key never held is listed too.
    TSqliteStmt s = WriterDb().Prepare(
        "SELECT part_key FROM inbox WHERE part_key IS NOT NULL AND processed_at IS NULL "
        "GROUP BY part_key HAVING min(received_at) < ?1 ORDER BY min(received_at) LIMIT ?2");
    // Capped because a larger value would turn negative in the cast, and SQLite takes a negative
    // LIMIT as no limit.
    s.Bind(1, ToMs(aOlderThan)).Bind(2, static_cast<std::int64_t>(std::min<std::size_t>(aLimit, INT64_MAX)));
    std::vector<std::string> keys;
    while (s.Step())
        keys.push_back(s.Bytes(0));
    return keys;
}

TPartsCheck TSqliteMessageStore::CheckParts(const std::string& aKey, std::int64_t aId, bool aWhatArrived)
{
    const auto turn = WriterTurn();
    std::lock_guard lock(FWriteLock);
    TSqliteDb& db = WriterDb();
    TPartsCheck check;
    std::vector<std::int64_t> ids;
    std::vector<TInboxItem> parts = ReadParts(db, aKey, &ids);
    // Distinct indexes are counted against the count the first part states: indexes 1, 2, 2 of 3
    // make 2, so incomplete.
    check.Complete = !parts.empty() && static_cast<int>(parts.size()) == parts.front().PartCount;
    // With aWhatArrived an incomplete set is handed over as well, Complete staying false. Nothing
    // is marked processed here; Ids, repeats included, is what MarkPartsProcessed takes.
    if (check.Complete || (aWhatArrived && !parts.empty())) {
        check.Parts = std::move(parts);
        check.Ids = std::move(ids);
    } else if (aId != 0) {
        // An aId of 0 means there is no row to hold.
        Hold(db, aId);
    }
    return check;
}

}  // namespace sorvik
