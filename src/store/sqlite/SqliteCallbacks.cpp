// The SQLite store's callback events: written by the triggers of
// CallbackSchema.h, claimed and settled here by the one process that owns
// the file.
#include <string>

#include "store/CallbackRows.h"
#include "store/sqlite/JournalFile.h"
#include "store/sqlite/Sqlite.h"
#include "store/sqlite/SqliteMessageStore.h"

namespace sorvik {

std::vector<TCallbackEvent> TSqliteMessageStore::ClaimCallbacks(std::size_t aLimit, std::chrono::seconds,
                                                                TStoreTime aNow)
{
    CommitOutboxJournalQuietly();
    std::lock_guard lock(FReadLock);
    // Of each row only its first pending event: the later ones wait for it.
    // A report the gateway sent before the row's answer was recorded waits
    // for the row's state and goes after it.
    TSqliteStmt s = ReaderDb().Prepare(
        "SELECT " SORVIK_CALLBACK_COLUMNS SORVIK_CALLBACK_FROM
        "WHERE c.status = 'pending' AND c.next_at <= ?1 AND o.state IN ('accepted', 'refused', 'failed') "
        "AND c.id = (SELECT f.id FROM callback_event f WHERE f.outbox_id = c.outbox_id AND f.status = 'pending' "
        "ORDER BY f.state = 'report', f.id LIMIT 1) ORDER BY c.id LIMIT ?2");
    s.Bind(1, ToMs(aNow)).Bind(2, static_cast<std::int64_t>(aLimit));
    std::vector<TCallbackEvent> events;
    while (s.Step())
        events.push_back(ReadCallback(TSqliteRow(s)));
    return events;
}

bool TSqliteMessageStore::SettleCallback(std::int64_t aId, TCallbackStatus aStatus, const std::string& aError,
                                         TStoreTime aRetryAt)
{
    const auto turn = WriterTurn();
    std::lock_guard lock(FWriteLock);
    TSqliteDb& db = WriterDb();
    TSqliteStmt s = db.Prepare(
        "UPDATE callback_event SET status = ?2, attempts = attempts + 1, last_error = ?3, next_at = ?4, "
        "posted_at = CASE WHEN ?2 = 'posted' THEN ?5 END WHERE id = ?1 AND status = 'pending'");
    s.Bind(1, aId).Bind(2, CallbackStatusName(aStatus)).Bind(3, aError).Bind(4, ToMs(aRetryAt));
    s.Bind(5, ToMs(std::chrono::system_clock::now()));
    s.Run();
    return db.Changes() > 0;
}

std::vector<TCallbackEvent> TSqliteMessageStore::CallbackEvents(std::int64_t aOutboxId)
{
    CommitOutboxJournalQuietly();
    std::lock_guard lock(FReadLock);
    TSqliteStmt s = ReaderDb().Prepare("SELECT " SORVIK_CALLBACK_COLUMNS SORVIK_CALLBACK_FROM
                                       "WHERE c.outbox_id = ?1 ORDER BY c.id");
    s.Bind(1, aOutboxId);
    std::vector<TCallbackEvent> events;
    while (s.Step())
        events.push_back(ReadCallback(TSqliteRow(s)));
    return events;
}

std::optional<TStoreTime> TSqliteMessageStore::OldestPendingCallback()
{
    CommitOutboxJournalQuietly();
    std::lock_guard lock(FReadLock);
    TSqliteStmt s = ReaderDb().Prepare("SELECT min(at) FROM callback_event WHERE status = 'pending'");
    if (!s.Step() || s.IsNull(0))
        return std::nullopt;
    return FromMs(s.Int(0));
}

}  // namespace sorvik
