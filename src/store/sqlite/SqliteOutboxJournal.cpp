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
#include <thread>

#include "store/OutboxRecord.h"
#include "store/RecordCodec.h"
#include "store/sqlite/Journal.h"
#include "store/sqlite/JournalFile.h"
#include "store/sqlite/SqliteWriter.h"

namespace sorvik {

namespace {

constexpr int OwnTries = 20;
constexpr auto OwnRetry = std::chrono::milliseconds(25);

std::int64_t LastId(const TOutboxRecord& aRecord)
{
    return aRecord.FirstId + static_cast<std::int64_t>(aRecord.Rows.size()) - 1;
}

// FWriteLock held: reserves aBlock ids past every id there is or was, in
// a transaction of its own, and returns the last of them.
std::int64_t ReserveBlock(TSqliteDb& aDb, TOutboxJournalSql& aSql, std::int64_t aBlock, const std::string& aFile)
{
    TSqliteTransaction tx(aDb, true);
    {
        TStmtUse s(aSql.AddSequence);
        s->Run();
    }
    std::int64_t last = 0;
    {
        TStmtUse s(aSql.Reserve);
        s->Bind(1, aBlock);
        if (!s->Step()) {
            throw EStoreError(aFile, "no ids could be reserved for the outbox");
        }
        last = s->Int(0);
    }
    // A row written with SQL may hold an id near the largest: the one
    // after the block must be an id too, so that nothing overflows.
    if (last >= INT64_MAX - 1 || last < aBlock) {
        throw EStoreError(aFile, SStoreNoOutboxIdLeft);
    }
    tx.Commit();
    return last;
}

}  // namespace

TOutboxJournalSql::TOutboxJournalSql(TSqliteDb& aDb)
    : Insert(aDb.Prepare("INSERT OR IGNORE INTO outbox(id, to_number, from_number, binary, body, udh, validity, "
                         "priority, report, pid, immediate, queued_at, callback) "
                         "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)")),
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
    for (const TOutboxMessage& m : aRecord.Rows) {
        TStmtUse s(Insert);
        s->Bind(1, m.Id).Bind(2, m.To).Bind(3, m.From).Bind(4, m.Binary ? 1 : 0).Bind(5, m.Body);
        s->Bind(6, m.WithUDH ? 1 : 0).Bind(7, m.Validity).Bind(8, m.Priority).Bind(9, m.Report).Bind(10, m.PID);
        s->Bind(11, m.Immediate ? 1 : 0).Bind(12, aRecord.QueuedAtMs).Bind(13, m.Callback);
        s->Run();
    }
}

bool TSqliteMessageStore::OpenOutboxJournal()
{
    const auto turn = WriterTurn();
    std::lock_guard lock(FWriteLock);
    TWriter& w = Writer();  // open for writing, or raise
    if (FOutbox.File) {
        return true;
    }
    std::unique_ptr<TJournalFile> journal;
    for (int tries = 0;;) {
        journal = TJournalFile::OpenOwned(OutboxJournalFileName(), FFileName, "outbox journal", true);
        if (journal) {
            break;
        }
        // A process that opens the store holds it for a moment, to commit
        // what a dead owner left; another owner holds it for good.
        if (++tries == OwnTries) {
            return false;
        }
        std::this_thread::sleep_for(OwnRetry);
    }
    ReplayOutboxJournal(*journal);
    // Ids start afresh from the block reserved below.
    journal->SetMark(0);
    FOutbox.Attach(std::move(journal), std::make_unique<TOutboxPending>(w.Db));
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
    auto record = std::make_shared<TOutboxRecord>();
    record->QueuedAtMs = ToMs(std::chrono::system_clock::now());
    record->Rows = aMessages;
    std::string bytes = EncodeOutboxRecord(*record);
    const auto count = static_cast<std::int64_t>(aMessages.size());
    for (;;) {
        {
            std::lock_guard lock(FOutbox.Lock);
            // Closing: the close commits what was appended before it took
            // this lock, and nothing after. A batch too large for the
            // journal goes straight to the file.
            if (!FOutboxJournaling.load() || !FOutbox.File || bytes.size() > FOutbox.File->Capacity() / 4) {
                return std::nullopt;
            }
            TOutboxPending& p = *FOutbox.Pending;
            if (!p.Failing && p.ReservedTo - p.NextId + 1 >= count) {
                SetRecordInt(bytes, OutboxRecordIdAt, p.NextId);
                if (FOutbox.File->Append(bytes)) {
                    record->FirstId = p.NextId;
                    std::vector<std::int64_t> ids;
                    ids.reserve(aMessages.size());
                    for (TOutboxMessage& m : record->Rows) {
                        m.Id = p.NextId++;
                        ids.push_back(m.Id);
                    }
                    p.Records.push_back(std::move(record));
                    return ids;
                }
            }
        }
        // More ids, room in the journal, or a commit after one that failed:
        // the writer's work. It raises when the store cannot be written.
        const auto turn = WriterTurn();
        std::lock_guard write(FWriteLock);
        SettleOutboxJournal(aMessages.size());
    }
}

// What the outbox journal supplies to the journals' commit protocol (see
// JournaledCommit.h).
struct TSqliteMessageStore::TOutboxBatch {
    using TSnapshot = std::vector<std::shared_ptr<const TOutboxRecord>>;

    TSqliteMessageStore& Store;
    TOutboxPending& P;
    TJournalFile& Journal;

    bool Empty() const { return P.Records.empty(); }
    void Idle()
    {
        if (!Journal.Empty()) {
            Journal.Clear();  // everything in it is in the file
        }
    }
    TSnapshot Take() const { return P.Records; }
    void Write(const TSnapshot& aRecords)
    {
        TSqliteTransaction tx(Store.Writer().Db, true);
        for (const auto& record : aRecords) {
            P.Sql.Commit(*record);
        }
        tx.Commit();
    }
    // Still journaled and pending: the next commit tries again, and nothing
    // new is taken in before one succeeds.
    void Failed(const TSnapshot&) {}
    void Committed(const TSnapshot& aRecords)
    {
        P.Records.erase(P.Records.begin(), P.Records.begin() + static_cast<std::ptrdiff_t>(aRecords.size()));
        Journal.SetMark(static_cast<std::uint64_t>(LastId(*aRecords.back())));
    }
    bool& Failing() { return P.Failing; }
};

void TSqliteMessageStore::SettleOutboxJournal(std::size_t aIds)
{
    std::unique_lock lock(FOutbox.Lock);
    if (!FOutbox.File) {
        return;
    }
    TOutboxPending& p = *FOutbox.Pending;
    TOutboxBatch batch{*this, p, *FOutbox.File};
    FOutbox.Commit(lock, false, batch);
    const auto wanted = static_cast<std::int64_t>(aIds);
    if (wanted > 0 && p.ReservedTo - p.NextId + 1 < wanted) {
        // Ids left over from the block are skipped: a block follows the
        // last id given.
        const std::int64_t block = std::max(OutboxIdBlock, wanted);
        const std::int64_t last = ReserveBlock(Writer().Db, p.Sql, block, FFileName);
        p.NextId = last - block + 1;
        p.ReservedTo = last;
    }
}

void TSqliteMessageStore::CommitOutboxJournalQuietly()
{
    if (!FOutboxJournaling.load()) {
        return;
    }
    {
        std::lock_guard lock(FOutbox.Lock);
        if (!FOutbox.Pending || FOutbox.Pending->Records.empty()) {
            return;
        }
    }
    const auto turn = WriterTurn();
    std::lock_guard write(FWriteLock);
    try {
        SettleOutboxJournal();
        ReserveOutboxIdsAhead();
    } catch (const std::exception&) {
        // Pending and journaled still, or no block ahead: the next write
        // (or the Enqueue that runs out of ids) raises this, and the next
        // round of the committer tries again.
    }
}

void TSqliteMessageStore::ReserveOutboxIdsAhead()
{
    // Here, on the committer's rounds and before reads, rather than in the
    // Enqueue that finds its block used up: that one would wait for the
    // reservation's commit, and with it every submission under way, which
    // was the interface's slowest one in a hundred.
    std::int64_t left = 0;
    {
        std::lock_guard lock(FOutbox.Lock);
        if (!FOutbox.Pending) {
            return;
        }
        left = FOutbox.Pending->ReservedTo - FOutbox.Pending->NextId + 1;
    }
    if (left >= OutboxIdBlock / 2) {
        return;
    }
    // Enqueue goes on giving ids of this block meanwhile.
    const std::int64_t last = ReserveBlock(Writer().Db, FOutbox.Pending->Sql, OutboxIdBlock, FFileName);
    std::lock_guard lock(FOutbox.Lock);
    TOutboxPending& p = *FOutbox.Pending;
    if (last - OutboxIdBlock == p.ReservedTo) {
        p.ReservedTo = last;  // right after this block: it grows
    } else {
        // Another process took ids after this block: what is left of it
        // is skipped, as when Enqueue reserves.
        p.NextId = last - OutboxIdBlock + 1;
        p.ReservedTo = last;
    }
}

void TSqliteMessageStore::ReplayOutboxJournal(TJournalFile& aJournal)
{
    const std::int64_t mark = static_cast<std::int64_t>(aJournal.Mark());
    const auto commit = [&](std::vector<TOutboxRecord>& aRecords) {
        // Those up to the mark are in the file already.
        std::erase_if(aRecords,
                      [&](const TOutboxRecord& aRecord) { return aRecord.Rows.empty() || LastId(aRecord) <= mark; });
        if (aRecords.empty()) {
            return;
        }
        TWriter& w = Writer();
        TOutboxJournalSql sql(w.Db);
        TSqliteTransaction tx(w.Db, true);
        for (const TOutboxRecord& record : aRecords) {
            sql.Commit(record);
        }
        tx.Commit();
    };
    ReplayJournal<TOutboxRecord>(aJournal, FFileName, "outbox journal", DecodeOutboxRecord, commit);
}

void TSqliteMessageStore::ReplayLeftOutboxJournal()
{
    // Usually there is none. One whose owner is alive is its to commit, and
    // one this user may not open is left to its owner or a later opener.
    if (const auto journal = TJournalFile::OpenOwned(OutboxJournalFileName(), FFileName, "outbox journal", false)) {
        ReplayOutboxJournal(*journal);
    }
}

void TSqliteMessageStore::CloseOutboxJournal()
{
    FOutboxJournaling = false;
    FOutbox.Close([this] {
        SettleOutboxJournal();
        // The ids of the block not used are given back, unless another
        // process queued after it.
        std::lock_guard lock(FOutbox.Lock);
        TOutboxPending& p = *FOutbox.Pending;
        TStmtUse s(p.Sql.GiveBack);
        s->Bind(1, p.NextId - 1).Bind(2, p.ReservedTo).Run();
    });
}

}  // namespace sorvik
