// The message store in one SQLite file, owned by one process at a time.
//
// Locks, in the order they may be taken (a thread that holds one takes only
// those below it). Each member's comment says what its lock guards; the
// order is written here alone.
//
//   1. FCommitter's lock (in TJournalTimer) and the locks of the two group
//      commits (FWriteGroup, FEnqueueGroup): each taken alone, never held
//      while any other lock below is taken (the committer and a group's
//      leader let go of theirs before they write).
//   2. The file turn (WriterTurn(), a shared flock on the intake journal's
//      file): a write of a store that does not receive, before FWriteLock.
//      A service holds two stores on one file, the receiver's (which takes
//      no turn: its writes commit the intake first) and the sender's; the
//      receiver waits for the turns before its transaction (see 5).
//   3. FWriteLock, then FReadLock: Open and Close take both.
//   4. FIntake.Lock or FOutbox.Lock (each a TJournal's), never both.
//   5. The receiver's wait for the turns (TJournalFile::LetOtherWritersIn,
//      an exclusive flock), then SQLite's write lock (BEGIN IMMEDIATE, a
//      busy wait), both on the file, not in memory.
//   6. FLookupLock, the checkpointer's lock and the key filter's pointer
//      (an atomic shared_ptr): leaves, nothing is taken under them.
//
// Outside the order: the outbox journal's exclusive flock, held while this
// store owns that journal and only ever tried without waiting; and the
// receiving lock (a file of the inbox's), taken before the store is opened.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "store/EnqueueGroup.h"
#include "store/MessageStore.h"
#include "store/sqlite/Journal.h"
#include "store/sqlite/JournalTimer.h"

namespace sorvik {

class TIntakeKeyFilter;
struct TIntakeRecord;
class TIntakeTurn;
class TSqliteDb;
class TSqliteStmt;

class TSqliteMessageStore final : public TMessageStore {
public:
    static constexpr int SchemaVersion = 7;
    // How often the intake commits what it took in: how late other
    // processes see what the receiving process took in.
    static constexpr int IntakeCommitMs = 5;

    TSqliteMessageStore();
    ~TSqliteMessageStore() override;
    TSqliteMessageStore(const TSqliteMessageStore&) = delete;
    TSqliteMessageStore& operator=(const TSqliteMessageStore&) = delete;

    // Opens or creates the file, bringing its schema up to SchemaVersion.
    // Raises EStoreError naming the file when it cannot be opened or written,
    // is not a regular file, is not a database, or comes from a newer
    // version; the file is then left as it was. From the first call on, the
    // process ignores SIGXFSZ: a write past a file-size limit then fails as
    // on a full disk instead of killing the process.
    void Open(const std::string& aFileName, TStoreSync aSync = TStoreSync::ssNormal) override;
    // Opens an existing file for reading only: it is never created, changed
    // nor migrated, and a user who may only read it and its folder can. A
    // file of another schema version raises EStoreError saying which; so
    // does every write afterwards. History and FindSubmission work.
    void OpenReadOnly(const std::string& aFileName) override;
    void Close() override;
    bool Active() const override;
    bool ReadOnly() const override;
    const std::string& FileName() const override { return FFileName; }
    bool Shared() const override { return false; }

    // For the one receiving process (it holds the receiving lock), before
    // its first Put: first commits what a receiving process that died left
    // in the intake journal beside the file (IntakeFileName()). Then, with
    // aJournal (StoreSync=normal), Put and MarkProcessed are safe from the
    // death of the process once a record of them is in that journal, and
    // are committed to the file within IntakeCommitMs, at the next other
    // write, or before a read of this store; a receiver pays no commit per
    // item. Without aJournal the journal file is removed. Raises EStoreError
    // when the journal cannot be made or what it holds cannot be committed.
    void OpenIntake(bool aJournal) override;
    std::string IntakeFileName() const { return FFileName + ".intake"; }

    // Without the intake journal, calls from several threads at once share
    // a transaction (group commit): each returns once the transaction that
    // holds its write has committed, and raises EStoreError when that
    // transaction failed.
    TPutResult Put(const TInboxItem& aItem) override;
    void MarkProcessed(std::int64_t aId) override;
    std::vector<TInboxItem> Unprocessed() override;
    std::vector<TInboxItem> Unprocessed(std::size_t aLimit, std::int64_t aAfterId = 0) override;
    // One process owns the file: nothing is ever another's to take over.
    std::vector<TInboxItem> TakeOver(std::size_t) override { return {}; }
    // Received parts (SqliteParts.cpp).
    std::vector<TInboxItem> PartsOf(const std::string& aKey) override;
    void MarkHeld(std::int64_t aId) override;
    void MarkPartsProcessed(std::span<const std::int64_t> aIds) override;
    std::vector<std::string> HeldPartKeys(TStoreTime aOlderThan, std::size_t aLimit) override;
    TPartsCheck CheckParts(const std::string& aKey, std::int64_t aId, bool aWhatArrived) override;

    std::int64_t RecordSubmission(const TSubmission& aSubmission) override;
    void RecordSubmissions(std::span<const TSubmission> aSubmissions) override;
    bool ApplyReport(const std::string& aAccount, const std::string& aRefMsgID, const std::string& aType,
                     const std::string& aCode, const std::string& aDescription, TStoreTime aTime) override;
    std::optional<TSubmission> FindSubmission(const std::string& aAccount, const std::string& aMsgID) override;
    std::vector<THistoryRow> History(const THistoryFilter& aFilter) override;
    std::vector<TSubmission> SubmissionParts(const std::string& aAccount, const std::string& aPartsOf) override;
    std::uint8_t NextConcatReference(const std::string& aAccount, const std::string& aTo) override;
    // The same within a transaction already open on aDb (a claim's).
    std::uint8_t NextConcatReferenceIn(TSqliteDb& aDb, const std::string& aAccount, const std::string& aTo);
    std::int64_t PurgeSlice(int aKeepDays, int aMaxRows, TStoreTime aNow = std::chrono::system_clock::now()) override;

    // The outbox (SqliteOutbox.cpp), on the same connections. Without the
    // outbox journal, calls from several threads at once share a
    // transaction (TEnqueueGroup).
    std::vector<std::int64_t> Enqueue(const std::vector<TOutboxMessage>& aMessages) override;
    // The outbox journal (SqliteOutboxJournal.cpp): the file beside the
    // store (OutboxJournalFileName()), which the process that opened it
    // holds locked. Rows queued there have ids from a block reserved in the
    // file beforehand, so that rows queued meanwhile by other processes get
    // later ids. What a process that died left in it is committed by the
    // next process that opens the store for writing.
    bool OpenOutboxJournal() override;
    bool OutboxJournaled() const override { return FOutboxJournaling.load(); }
    std::string OutboxJournalFileName() const { return FFileName + ".outbox"; }
    // How many ids the outbox journal reserves at a time.
    static constexpr std::int64_t OutboxIdBlock = 1024;
    TOutboxClaim ClaimNext(const std::string& aAccount, std::string (*aNewMsgID)(),
                           TStoreTime aNow = std::chrono::system_clock::now(),
                           std::optional<std::chrono::milliseconds> aLongestWait = std::nullopt,
                           const TOutboxPartsPlan& aParts = {}) override;
    void SettleOutboxPart(std::int64_t aId, std::size_t aIndex) override;
    void SettleOutbox(std::int64_t aId, TOutboxState aState, const std::string& aDetail,
                      std::optional<TStoreTime> aRetryAt = std::nullopt) override;
    void ReleaseOutbox(std::int64_t aId) override;
    std::optional<TOutboxMessage> FindOutbox(std::int64_t aId) override;
    std::optional<TOutboxMessage> FindOutboxByMsgID(const std::string& aMsgID) override;
    std::vector<TOutboxEvent> OutboxEvents(std::int64_t aId) override;
    TOutboxCounts CountOutbox() override;

    // Callbacks (SqliteCallbacks.cpp). One process owns the file: a claim
    // takes no lease.
    std::vector<TCallbackEvent> ClaimCallbacks(std::size_t aLimit, std::chrono::seconds aLease,
                                               TStoreTime aNow = std::chrono::system_clock::now()) override;
    bool SettleCallback(std::int64_t aId, TCallbackStatus aStatus, const std::string& aError,
                        TStoreTime aRetryAt = {}) override;
    std::vector<TCallbackEvent> CallbackEvents(std::int64_t aOutboxId) override;
    std::optional<TStoreTime> OldestPendingCallback() override;

private:
    // The connections, for SqliteOutbox.cpp: the caller holds FWriteLock or
    // FReadLock. WriterDb commits what the intake holds first.
    TSqliteDb& WriterDb();
    TSqliteDb& ReaderDb();
    // A write beside a receiver on the same file holds this while it runs
    // (nothing for the receiver's own store); the file turn of the lock
    // table above.
    std::unique_ptr<TIntakeTurn> WriterTurn();
    // The outbox's statements on the write connection, prepared at their
    // first use; FWriteLock held.
    struct TOutboxSql;
    struct TOutboxSqlDelete {
        void operator()(TOutboxSql* aSql) const;  // in SqliteOutbox.cpp, where the type is whole
    };
    TOutboxSql& OutboxSql();
    // One transaction of Enqueue's rows, for FEnqueueGroup.
    std::vector<std::int64_t> EnqueueNow(const std::vector<TOutboxMessage>& aMessages);

    struct TWriter;
    struct TReader;
    struct TGroupWrite;

    TWriter& Writer();
    TReader& Reader();
    // The start of both opens, under both locks: closes what is open and
    // takes the new name; raises EStoreError for an empty one.
    void CloseFor(const std::string& aFileName);
    // Queues aWrite and returns once a transaction holding it has ended.
    void WriteGrouped(TGroupWrite& aWrite);
    // Runs the writes of one group in one transaction; FWriteLock held.
    void RunGroup(const std::vector<TGroupWrite*>& aGroup);
    void RunOne(TWriter& aWriter, TGroupWrite& aWrite);
    // The intake's steps. A put or a mark needs no write lock: it is safe
    // once its record is in the journal, and the committer puts what is
    // pending into the file. A put looks for its item in the file, through
    // a connection of its own, and among what is pending.
    struct TIntakePending;
    struct TIntakeBatch;  // the intake's part of the journals' commit protocol
    struct TLookup;
    struct TStoredKey {
        std::optional<std::int64_t> Id;             // the row with the same key and content
        std::optional<std::int64_t> ProcessedAtMs;  // when that row was handled
        bool Reused = false;                        // a row with the same key and other content
    };
    TPutResult IntakePut(const TInboxItem& aItem);
    // The put's work on the journal; sets aFlushAfter to the number of the
    // commit the put must wait for (FIntakeFlushed), else to 0.
    TPutResult JournalPut(const TInboxItem& aItem, std::uint64_t& aFlushAfter);
    // One look and one journaling of aRecord (aBytes encoded, aKey the hash
    // of its key). Without the write lock (aHeld false) nothing when it
    // must be made again with it: the journal has no room, the last commit
    // failed, or a commit ran while it looked.
    std::optional<TPutResult> JournalPutOnce(const TInboxItem& aItem, std::uint64_t aKey,
                                             const std::shared_ptr<TIntakeRecord>& aRecord, std::string& aBytes,
                                             bool aHeld, std::uint64_t& aFlushAfter);
    // A put of a flushed intake: returns once commit aCommit (or a later
    // one) has ended in the file, running it when no other thread does;
    // raises when it fails, and the item is then aResult's to answer for
    // at its redelivery.
    void AwaitIntakeCommit(const TPutResult& aResult, std::uint64_t aCommit);
    void IntakeMark(std::int64_t aId);
    TStoredKey LookUpStored(const TInboxItem& aItem);
    // The key filter's maker, on a thread of its own from OpenIntake on:
    // reads the keys of the file once, then publishes the filter.
    void ScanKeys();
    void StopKeyScan();
    void CloseLookups();
    // FWriteLock held: puts what is pending into the file in one transaction
    // and takes it off the pending set; FIntake.Lock is taken for the
    // bookkeeping, or held throughout when aHeld. Raises when the
    // transaction fails; what was pending stays pending (and journaled).
    void CommitIntake(std::unique_lock<std::mutex>* aHeld = nullptr);
    bool CommitRecord(TWriter& W, const TIntakeRecord& aRecord, std::map<std::int64_t, std::int64_t>& aMoved,
                      std::optional<std::int64_t> aProcessedAtMs = std::nullopt);
    void CommitMark(TWriter& W, std::int64_t aId, std::int64_t aAtMs,
                    const std::map<std::int64_t, std::int64_t>& aMoved);
    // Commits the journal's records in a transaction of their own, at open.
    void ReplayIntake();
    // Before any other write or a read: the intake's rows in the file.
    void SettleIntake();
    // The same from a reader, which has no use for the error: the next
    // write raises it.
    void SettleIntakeForRead();
    // Commits what the intake holds and ends it; under both locks, the
    // committer stopped.
    void CloseIntake();
    // One round of the committer (FCommitter): what both journals hold.
    void CommitRound();
    void StartCommitter();
    void StopCommitter();

    // The outbox journal's steps. Enqueue's rows go into the journal with
    // ids of the reserved block, or nowhere (nullopt: no journal).
    struct TOutboxPending;
    struct TOutboxBatch;  // the outbox's part of the journals' commit protocol
    std::optional<std::vector<std::int64_t>> EnqueueJournaled(const std::vector<TOutboxMessage>& aMessages);
    // FWriteLock held: commits what is pending in one transaction (raises
    // when it fails; it then stays pending), and reserves a block of ids
    // when fewer than aIds are left.
    void SettleOutboxJournal(std::size_t aIds = 0);
    // The same, when anything is pending, for a read or the committer,
    // which have no use for the error: the next write raises it.
    void CommitOutboxJournalQuietly();
    // FWriteLock held: reserves the next block of ids once fewer than half
    // a block are left, so that Enqueue seldom needs the writer.
    void ReserveOutboxIdsAhead();
    // FWriteLock held: commits the records of aJournal past its mark.
    void ReplayOutboxJournal(TJournalFile& aJournal);
    // At a writing open: what a process that died left in an outbox journal
    // nobody holds now.
    void ReplayLeftOutboxJournal();
    // Under both locks, the committer stopped: commits what is pending,
    // gives back the ids not used, and removes the journal.
    void CloseOutboxJournal();

    std::string FFileName;  // set by Open under both locks
    // Open for reading only: written under both locks, read under either.
    bool FReadOnly = false;
    bool FFreshReader = false;  // FReadLock: FReader has not served a read yet
    // FWriteLock guards FWriter: its connection and every statement on it. All
    // changes go through it. FReadLock guards FReader, a second connection that
    // only reads the history: in WAL mode it sees the last commit without
    // waiting for the writer, so a long history query never holds up Put.
    // The order of all locks is the table at the head of this file.
    mutable std::mutex FWriteLock;
    mutable std::mutex FReadLock;
    std::unique_ptr<TWriter> FWriter;
    std::unique_ptr<TReader> FReader;
    std::unique_ptr<TOutboxSql, TOutboxSqlDelete> FOutboxSql;  // FWriteLock; goes with FWriter
    // The puts and marks without the intake journal waiting for a
    // transaction, and the submissions to the outbox (each group its own
    // lock, never held while SQLite works).
    TGroupCommit FWriteGroup;
    TEnqueueGroup FEnqueueGroup;

    // The intake. FJournaling is set by OpenIntake before the first Put and
    // cleared by Close, so Put reads it without a lock. FIntake.Lock guards
    // the journal's records and FIntake.Pending; FIntake.File and
    // FIntake.Pending change under both (see Journal.h). FWriteLock guards
    // FIntakeBehind: the journal holds records a dead receiver left.
    // FIntakeGeneration counts the intake's commits (written under both).
    std::atomic<bool> FJournaling{false};
    // Written by OpenIntake before FJournaling: the file is flushed at
    // every commit (StoreSync=full), so a put returns only once its commit
    // has ended; marks are committed with the next group.
    bool FIntakeFlushed = false;
    TJournal<TIntakePending> FIntake;
    std::atomic<std::uint64_t> FIntakeGeneration{0};
    bool FIntakeBehind = false;
    // FLookupLock guards the idle lookup connections and their epoch, which
    // a close advances so that one in use is not put back.
    std::mutex FLookupLock;
    std::vector<std::unique_ptr<TLookup>> FLookups;
    std::uint64_t FLookupEpoch = 0;
    // The keys the file holds (see IntakeKeyFilter.h); null until ScanKeys
    // made it, loaded and stored atomically. ScanKeys runs on FKeyScanner,
    // owned by OpenIntake and CloseIntake, and stops when FKeyScanStop.
    std::shared_ptr<TIntakeKeyFilter> FKeyFilter;
    std::thread FKeyScanner;
    std::atomic<bool> FKeyScanStop{false};
    // The committer thread commits what the intake and the outbox journal
    // hold every IntakeCommitMs; it is started by the first of their opens
    // and takes FWriteLock in its rounds.
    TJournalTimer FCommitter;

    // The outbox journal. FOutboxJournaling is set by OpenOutboxJournal and
    // cleared by Close. FOutbox.Lock guards the journal's records and
    // FOutbox.Pending, which change under FWriteLock and FOutbox.Lock.
    std::atomic<bool> FOutboxJournaling{false};
    TJournal<TOutboxPending> FOutbox;
};

}  // namespace sorvik
