// What the parts of the SQLite store share (SqliteMessageStore.cpp, the
// intake in SqliteIntake.cpp, the outbox in SqliteOutbox.cpp): the write
// connection with its statements, and the helpers around them. Private to
// the store.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "store/IntakeRecord.h"
#include "store/OutboxRecord.h"
#include "store/RecordCodec.h"
#include "store/StoreRows.h"
#include "store/sqlite/Sqlite.h"
#include "store/sqlite/SqliteCheckpointer.h"
#include "store/sqlite/SqliteMessageStore.h"

namespace sorvik {

inline constexpr int SqliteBusyTimeoutMs = 10000;

// One statement for each inbox kind, the kind written where "{}" stands.
std::array<TSqliteStmt, 2> ByKind(TSqliteDb& aDb, std::string_view aSql);

// A report row just stored, that says when it was made, updates its
// submission if that is recorded already.
void ApplyNewReport(TSqliteStmt& aFind, TSqliteStmt& aNewest, TSqliteStmt& aApply, const TInboxItem& aItem);

// The write connection and its statements, prepared once at open: the
// receivers call Put for every message, so it must not parse SQL each time.
struct TSqliteMessageStore::TWriter {
    TSqliteDb Db;
    TSqliteStmt Put;
    // By kind: a bound kind would be compared with the partial indexes'
    // kind at every bind, and SQLite would prepare the statement again.
    std::array<TSqliteStmt, 2> FindKey;
    std::array<TSqliteStmt, 2> FindReused;
    TSqliteStmt MarkProcessed;
    TSqliteStmt Unprocessed;
    TSqliteStmt UnprocessedPage;
    TSqliteStmt Record;
    TSqliteStmt FindSubmissionId;
    TSqliteStmt NewestReport;
    TSqliteStmt ApplyReport;
    TSqliteStmt PurgeSubmissions;
    TSqliteStmt PurgeInbox;
    TSqliteStmt ReplayPut;
    TSqliteStmt SameRow;
    TSqliteStmt LastInboxId;
    // Last, so that it stops before the connection closes.
    std::unique_ptr<TSqliteCheckpointer> Checkpointer;

    explicit TWriter(TSqliteDb aDb);
};

// One Put or MarkProcessed waiting for its group's transaction.
struct TSqliteMessageStore::TGroupWrite : TGroupCommit::TMember {
    const TInboxItem* Item = nullptr;  // a Put, or
    std::int64_t MarkId = 0;           // a MarkProcessed of this row
    std::int64_t AtMs = 0;             // the time it is made at; 0: now
    TPutResult Result;
};

// What the intake took in and has not committed yet, and the rows it
// gives; guarded by FIntake.Lock. Every item here is in the journal, and
// stays here until the transaction that holds it has committed, so that a
// duplicate check always finds it here or in the file.
struct TSqliteMessageStore::TIntakePending {
    // By row id; ids grow, so this is the order taken in.
    std::map<std::int64_t, std::shared_ptr<const TIntakeRecord>> Items;
    // The items with an id, by the hash of their key (IntakeHash).
    std::unordered_multimap<std::uint64_t, std::int64_t> Keys;
    // Marks not committed, and those of the transaction being committed:
    // row id, time in ms.
    std::unordered_map<std::int64_t, std::int64_t> Marks;
    std::unordered_map<std::int64_t, std::int64_t> CommittingMarks;
    // Rows a commit had to store under another id than the one given (never
    // while one process receives; a mark must still find its row).
    std::map<std::int64_t, std::int64_t> Moved;
    std::int64_t NextId = 1;  // the row id the next item gets
    bool Failing = false;     // the last commit failed
    // The hashes of the keys taken in while the key filter is being made.
    std::vector<std::uint64_t> Unfiltered;
    // The commits' numbers: a commit takes the next number when it copies
    // what is pending, so an item journaled while Snapshots is n is in the
    // file once Committed reaches n + 1 (a put of a flushed intake waits
    // for that).
    std::uint64_t Snapshots = 0;
    std::uint64_t Committed = 0;
    // Items journaled by a put that raised because their commit failed: the
    // gateway hands them out again, and the put of that redelivery answers
    // for them (they were never handed on).
    std::unordered_set<std::int64_t> Unanswered;

    bool Empty() const { return Items.empty() && Marks.empty(); }
    std::optional<std::int64_t> MarkedAt(std::int64_t aId) const
    {
        for (const auto* set : {&Marks, &CommittingMarks}) {
            if (const auto it = set->find(aId); it != set->end()) {
                return it->second;
            }
        }
        return std::nullopt;
    }
};

// A read-only connection for the duplicate check, taken from a pool so that
// concurrent receivers look up at once without waiting for the writer.
struct TSqliteMessageStore::TLookup {
    TSqliteDb Db;
    std::array<TSqliteStmt, 2> FindKey;  // by kind, as the writer's statements

    explicit TLookup(TSqliteDb aDb)
        : Db(std::move(aDb)),
          FindKey{ByKind(Db,
                         "SELECT id, processed_at, from_number, to_number, body FROM inbox WHERE kind = {} "
                         "AND account = ?2 AND msg_id = ?3 AND code = ?4 AND msg_id <> ''")}
    {
    }
};

// The outbox journal's statements, on the write connection (FWriteLock held).
struct TOutboxJournalSql {
    TSqliteStmt Insert;
    TSqliteStmt AddSequence;
    TSqliteStmt Reserve;
    TSqliteStmt GiveBack;

    explicit TOutboxJournalSql(TSqliteDb& aDb);
    // A record's rows with the ids given; a row there already (committed
    // before the process died) is left alone.
    void Commit(const TOutboxRecord& aRecord);
};

struct TSqliteMessageStore::TOutboxPending {
    explicit TOutboxPending(TSqliteDb& aDb) : Sql(aDb) {}

    // FOutbox.Lock: journaled and not committed, in the order of their ids.
    std::vector<std::shared_ptr<const TOutboxRecord>> Records;
    std::int64_t NextId = 1;      // FOutbox.Lock: the id the next row gets
    std::int64_t ReservedTo = 0;  // FOutbox.Lock: the last id of the block
    bool Failing = false;         // FOutbox.Lock: the last commit failed
    TOutboxJournalSql Sql;        // FWriteLock
};

}  // namespace sorvik
