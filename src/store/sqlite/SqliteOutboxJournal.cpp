// The outbox journal of the SQLite store: the service's HTTP interface
// queues messages one at a time, and a commit for each would bound it by
// the disk and by the processor, with every client waiting on the others.
//
// - Enqueue gives its rows ids from a block reserved in the file beforehand
//   (sqlite_sequence, so that rows other processes queue meanwhile get later
//   ids), journals them and returns: from then on they survive the death of
//   the process, as a commit does with StoreSync=normal.
// - The committer puts what is pending into the file every IntakeCommitMs,
//   and every outbox write or read of this store does so first: the
//   sender's claims see the rows in the order of their ids.
// - After a commit the journal's mark says up to which id its records are
//   in the file; a replay skips those, so a row committed and then removed
//   by a program of the user's does not come back.
// - What a process that died left in the journal is committed by the next
//   one that opens the store for writing and gets the journal's lock.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <thread>

#include "store/sqlite/IntakeJournal.h"
#include "store/OutboxRecord.h"
#include "store/RecordCodec.h"
#include "store/sqlite/SqliteWriter.h"

namespace sorvik {

namespace {

constexpr int OwnTries = 20;
constexpr auto OwnRetry = std::chrono::milliseconds(25);

std::int64_t LastId(const TOutboxRecord& aRecord)
{
    return aRecord.FirstId + static_cast<std::int64_t>(aRecord.Rows.size()) - 1;
}

}  // namespace

TOutboxJournalSql::TOutboxJournalSql(TSqliteDb& aDb)
    : Insert(aDb.Prepare("INSERT OR IGNORE INTO outbox(id, to_number, from_number, binary, body, udh, validity, "
                         "priority, report, pid, immediate, queued_at) "
                         "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)")),
      AddSequence(aDb.Prepare("INSERT INTO sqlite_sequence(name, seq) SELECT 'outbox', 0 "
                              "WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = 'outbox')")),
      // Past every id there is or was, as the next insert's would be.
      Reserve(aDb.Prepare("UPDATE sqlite_sequence SET seq = max(seq, (SELECT coalesce(max(id), 0) FROM outbox)) "
                          "+ ?1 WHERE name = 'outbox' RETURNING seq")),
      // Only when nobody took an id after the block since.
      GiveBack(aDb.Prepare("UPDATE sqlite_sequence SET seq = ?1 WHERE name = 'outbox' AND seq = ?2"))
{
}

void TOutboxJournalSql::Commit(const TOutboxRecord& aRecord)
{
    for (const TOutboxMessage& M : aRecord.Rows) {
        TStmtUse S(Insert);
        S->Bind(1, M.Id).Bind(2, M.To).Bind(3, M.From).Bind(4, M.Binary ? 1 : 0).Bind(5, M.Body);
        S->Bind(6, M.WithUDH ? 1 : 0).Bind(7, M.Validity).Bind(8, M.Priority).Bind(9, M.Report).Bind(10, M.PID);
        S->Bind(11, M.Immediate ? 1 : 0).Bind(12, aRecord.QueuedAtMs);
        S->Run();
    }
}

bool TSqliteMessageStore::OpenOutboxJournal()
{
    const auto Turn = WriterTurn();
    std::lock_guard Lock(FWriteLock);
    TWriter& W = Writer();  // open for writing, or raise
    if (FOutboxJournal) {
        return true;
    }
    std::unique_ptr<TIntakeJournal> Journal;
    for (int Tries = 0;;) {
        Journal = TIntakeJournal::OpenOwned(OutboxJournalFileName(), FFileName, "outbox journal", true);
        if (Journal) {
            break;
        }
        // A process that opens the store holds it for a moment, to commit
        // what a dead owner left; another owner holds it for good.
        if (++Tries == OwnTries) {
            return false;
        }
        std::this_thread::sleep_for(OwnRetry);
    }
    ReplayOutboxJournal(*Journal);
    // Ids start afresh from the block reserved below.
    Journal->SetMark(0);
    auto Pending = std::make_unique<TOutboxPending>(W.Db);
    {
        std::lock_guard Outbox(FOutboxLock);
        FOutboxJournal = std::move(Journal);
        FOutboxPending = std::move(Pending);
    }
    StartCommitter();
    FOutboxJournaling = true;
    return true;
}

std::optional<std::vector<std::int64_t>> TSqliteMessageStore::EnqueueJournaled(
    const std::vector<TOutboxMessage>& aMessages)
{
    if (!FOutboxJournaling.load() || aMessages.empty()) {
        return std::nullopt;
    }
    auto Record = std::make_shared<TOutboxRecord>();
    Record->QueuedAtMs = ToMs(std::chrono::system_clock::now());
    Record->Rows = aMessages;
    std::string Bytes = EncodeOutboxRecord(*Record);
    const auto Count = static_cast<std::int64_t>(aMessages.size());
    for (;;) {
        {
            std::lock_guard Lock(FOutboxLock);
            // Closing: the close commits what was appended before it took
            // this lock, and nothing after. A batch too large for the
            // journal goes straight to the file.
            if (!FOutboxJournaling.load() || !FOutboxJournal || Bytes.size() > FOutboxJournal->Capacity() / 4) {
                return std::nullopt;
            }
            TOutboxPending& P = *FOutboxPending;
            if (!P.Failing && P.ReservedTo - P.NextId + 1 >= Count) {
                SetRecordInt(Bytes, OutboxRecordIdAt, P.NextId);
                if (FOutboxJournal->Append(Bytes)) {
                    Record->FirstId = P.NextId;
                    std::vector<std::int64_t> Ids;
                    Ids.reserve(aMessages.size());
                    for (TOutboxMessage& M : Record->Rows) {
                        M.Id = P.NextId++;
                        Ids.push_back(M.Id);
                    }
                    P.Records.push_back(std::move(Record));
                    return Ids;
                }
            }
        }
        // More ids, room in the journal, or a commit after one that failed:
        // the writer's work. It raises when the store cannot be written.
        const auto Turn = WriterTurn();
        std::lock_guard Write(FWriteLock);
        SettleOutboxJournal(aMessages.size());
    }
}

void TSqliteMessageStore::SettleOutboxJournal(std::size_t aIds)
{
    std::unique_lock Lock(FOutboxLock);
    if (!FOutboxJournal) {
        return;
    }
    TOutboxPending& P = *FOutboxPending;
    TIntakeJournal& Journal = *FOutboxJournal;
    if (!P.Records.empty()) {
        const std::vector<std::shared_ptr<const TOutboxRecord>> Records = P.Records;
        const std::int64_t Through = LastId(*Records.back());
        const std::size_t JournalEnd = Journal.End();
        // Enqueue goes on into the journal meanwhile, unless it is half
        // full: then it waits for this commit, after which it is emptied.
        if (JournalEnd <= Journal.Capacity() / 2) {
            Lock.unlock();
        }
        try {
            TSqliteTransaction Tx(Writer().Db, true);
            for (const auto& Record : Records) {
                P.Sql.Commit(*Record);
            }
            Tx.Commit();
        } catch (...) {
            if (!Lock.owns_lock()) {
                Lock.lock();
            }
            // Still journaled and pending: the next commit tries again, and
            // nothing new is taken in before one succeeds.
            P.Failing = true;
            throw;
        }
        if (!Lock.owns_lock()) {
            Lock.lock();
        }
        P.Records.erase(P.Records.begin(), P.Records.begin() + static_cast<std::ptrdiff_t>(Records.size()));
        Journal.SetMark(static_cast<std::uint64_t>(Through));
        // What came in meanwhile is only in the journal: it stays there.
        if (Journal.End() == JournalEnd) {
            Journal.Clear();
        }
    } else if (!Journal.Empty()) {
        Journal.Clear();  // everything in it is in the file
    }
    P.Failing = false;
    const auto Wanted = static_cast<std::int64_t>(aIds);
    if (Wanted > 0 && P.ReservedTo - P.NextId + 1 < Wanted) {
        // Ids left over from the block are skipped: a block follows the
        // last id given.
        const std::int64_t Block = std::max(OutboxIdBlock, Wanted);
        TSqliteTransaction Tx(Writer().Db, true);
        {
            TStmtUse S(P.Sql.AddSequence);
            S->Run();
        }
        std::int64_t Last = 0;
        {
            TStmtUse S(P.Sql.Reserve);
            S->Bind(1, Block);
            if (!S->Step()) {
                throw EStoreError(FFileName, "no ids could be reserved for the outbox");
            }
            Last = S->Int(0);
        }
        // A row written with SQL may hold an id near the largest: the one
        // after the block must be an id too, so that nothing overflows.
        if (Last >= INT64_MAX - 1 || Last < Block) {
            throw EStoreError(FFileName, SStoreNoOutboxIdLeft);
        }
        Tx.Commit();
        P.NextId = Last - Block + 1;
        P.ReservedTo = Last;
    }
}

void TSqliteMessageStore::CommitOutboxJournalQuietly()
{
    if (!FOutboxJournaling.load()) {
        return;
    }
    {
        std::lock_guard Lock(FOutboxLock);
        if (!FOutboxPending || FOutboxPending->Records.empty()) {
            return;
        }
    }
    const auto Turn = WriterTurn();
    std::lock_guard Write(FWriteLock);
    try {
        SettleOutboxJournal();
    } catch (const std::exception&) {
        // Pending and journaled still: the next write raises this, and the
        // next round of the committer tries again.
    }
}

void TSqliteMessageStore::ReplayOutboxJournal(TIntakeJournal& aJournal)
{
    if (aJournal.Empty()) {
        return;
    }
    const std::int64_t Mark = static_cast<std::int64_t>(aJournal.Mark());
    std::vector<TOutboxRecord> Records;
    for (const std::string& Bytes : aJournal.Records()) {
        std::optional<TOutboxRecord> Record = DecodeOutboxRecord(Bytes);
        if (!Record) {
            throw EStoreError(FFileName, "the outbox journal \"" + aJournal.FileName() +
                                             "\" holds a record this program cannot read");
        }
        if (!Record->Rows.empty() && LastId(*Record) > Mark) {
            Records.push_back(std::move(*Record));
        }
    }
    if (!Records.empty()) {
        TWriter& W = Writer();
        TOutboxJournalSql Sql(W.Db);
        TSqliteTransaction Tx(W.Db, true);
        for (const TOutboxRecord& Record : Records) {
            Sql.Commit(Record);
        }
        Tx.Commit();
    }
    aJournal.Clear();
}

void TSqliteMessageStore::ReplayLeftOutboxJournal()
{
    // Usually there is none. One whose owner is alive is its to commit, and
    // one this user may not open is left to its owner or a later opener.
    if (const auto Journal = TIntakeJournal::OpenOwned(OutboxJournalFileName(), FFileName, "outbox journal", false)) {
        ReplayOutboxJournal(*Journal);
    }
}

void TSqliteMessageStore::CloseOutboxJournal()
{
    FOutboxJournaling = false;
    if (!FOutboxJournal) {
        return;
    }
    bool Settled = false;
    try {
        SettleOutboxJournal();
        // The ids of the block not used are given back, unless another
        // process queued after it.
        std::lock_guard Lock(FOutboxLock);
        TOutboxPending& P = *FOutboxPending;
        TStmtUse S(P.Sql.GiveBack);
        S->Bind(1, P.NextId - 1).Bind(2, P.ReservedTo).Run();
        Settled = true;
    } catch (const std::exception&) {
        // What the journal holds is committed by the next writing open.
    }
    std::unique_ptr<TIntakeJournal> Journal;
    {
        std::lock_guard Lock(FOutboxLock);
        Journal = std::move(FOutboxJournal);
        FOutboxPending.reset();
    }
    if (Settled) {
        // Removed while still locked: whoever opened it meanwhile sees that
        // it is gone once it gets the lock.
        std::error_code Ignored;  // an empty journal left behind is harmless
        std::filesystem::remove(OutboxJournalFileName(), Ignored);
    }
}

}  // namespace sorvik
