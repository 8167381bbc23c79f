// The message store: a durable inbox of what the gateway delivered, and the
// history of every submission with its delivery status, in one SQLite file.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "store/Outbox.h"
#include "store/StoreError.h"

namespace sorvik {

class TIntakeJournal;
class TSqliteDb;
class TSqliteStmt;

using TStoreTime = std::chrono::system_clock::time_point;

enum class TStoreSync {
    ssNormal,  // survives a crash of the process
    ssFull     // survives a power cut as well
};

// Where the store lives and how it writes; an empty file name means no store.
struct TStoreSettings {
    std::string FileName;
    TStoreSync Sync = TStoreSync::ssNormal;
    int KeepDays = 90;  // fewer than one: keep everything
};

enum class TInboxKind { ikMessage = 0, ikReport = 1 };

// A received message or delivery report. It is the same item as one already
// stored (a redelivery) when kind, account, MsgID, Code and its content (From,
// To, Body) all match: a message's id and an empty code, or a report's
// refMsgID and code. An item with an empty MsgID never matches another one.
struct TInboxItem {
    std::int64_t Id = 0;  // given by the store
    TInboxKind Kind = TInboxKind::ikMessage;
    std::string Account;
    std::string MsgID;
    std::string Code;
    std::string From;
    std::string To;
    std::string Body;         // bytes, may hold NUL
    std::string Serialized;   // the caller's own form of the whole item, kept as bytes
    TStoreTime ReceivedAt{};  // when left at the epoch, the time of Put
    bool Processed = false;
    // A report only: what its submission (account ReportAccount, or Account
    // when empty, and id MsgID) records of it. Code and Body are the report's
    // code and description. A report whose ReportAt is left at the epoch is
    // kept but never applied by the store: the caller applies it itself.
    std::string ReportAccount;
    std::string ReportType;
    TStoreTime ReportAt{};
};

enum class TPutStatus { psNew, psDuplicate };

struct TPutResult {
    TPutStatus Status = TPutStatus::psNew;
    std::int64_t Id = 0;       // the stored row, new or earlier
    bool Processed = false;    // for a duplicate: whether the earlier one was processed
    TStoreTime ProcessedAt{};  // for a duplicate already processed: when
    // For a new row: another row has the same kind, account, id and code but
    // a different content, so the sender used the id again (or forged it).
    bool ReusedId = false;
};

enum class TSubmitKind { skText = 0, skBinary = 1, skSimple = 2 };

// A submission and what the gateway said about it.
struct TSubmission {
    std::string MsgID;
    std::string Account;
    std::string To;
    std::string From;
    TSubmitKind Kind = TSubmitKind::skText;
    std::string Body;  // text, or hexadecimal for binary
    TStoreTime SubmittedAt{};
    bool Accepted = false;
    std::string Code;  // the gateway's code and description when refused
    std::string Description;
    // The last delivery report, when one has arrived.
    bool HasReport = false;
    std::string ReportType;
    std::string ReportCode;
    std::string ReportDescription;
    TStoreTime ReportAt{};
};

enum class THistoryDirection { hdBoth, hdSent, hdReceived };

struct THistoryFilter {
    THistoryDirection Direction = THistoryDirection::hdBoth;
    // The other party: the recipient of a submission, the sender of a received message.
    std::optional<std::string> Number;
    std::optional<TStoreTime> Since;  // inclusive
    int Limit = 100;
};

// One row of the history, newest first. A sent row carries its submission;
// a received row carries the message (received reports are not listed:
// they show as the status of their submission).
struct THistoryRow {
    bool Sent = true;
    TStoreTime Time{};
    TSubmission Submission;  // when Sent
    TInboxItem Received;     // when not Sent
};

class TMessageStore {
public:
    static constexpr int SchemaVersion = 3;
    // Rows Purge removes in one transaction: short enough that a writer
    // waiting behind a slice is not held up for long.
    static constexpr int PurgeSliceRows = 500;
    // How long the intake keeps a transaction open at most: how late other
    // processes see what the receiving process took in.
    static constexpr int IntakeCommitMs = 5;

    TMessageStore();
    ~TMessageStore();
    TMessageStore(const TMessageStore&) = delete;
    TMessageStore& operator=(const TMessageStore&) = delete;

    // Opens or creates the file, bringing its schema up to SchemaVersion.
    // Raises EStoreError naming the file when it cannot be opened or written,
    // is not a regular file, is not a database, or comes from a newer
    // version; the file is then left as it was. From the first call on, the
    // process ignores SIGXFSZ: a write past a file-size limit then fails as
    // on a full disk instead of killing the process.
    void Open(const std::string& aFileName, TStoreSync aSync = TStoreSync::ssNormal);
    // Opens an existing file for reading only: it is never created, changed
    // nor migrated, and a user who may only read it and its folder can. A
    // file of another schema version raises EStoreError saying which; so
    // does every write afterwards. History and FindSubmission work.
    void OpenReadOnly(const std::string& aFileName);
    void Close();
    // Open, for writing or for reading only.
    bool Active() const;
    bool ReadOnly() const;
    const std::string& FileName() const { return FFileName; }

    // For the one receiving process (it holds the receiving lock), before
    // its first Put: first commits what a receiving process that died left
    // in the intake journal beside the file (IntakeFileName()). Then, with
    // aJournal (StoreSync=normal), Put and MarkProcessed are safe from the
    // death of the process once a record of them is in that journal, and
    // are committed to the file within IntakeCommitMs, at the next other
    // write, or before a read of this store; a receiver pays no commit per
    // item. Without aJournal the journal file is removed. Raises EStoreError
    // when the journal cannot be made or what it holds cannot be committed.
    void OpenIntake(bool aJournal);
    std::string IntakeFileName() const { return FFileName + ".intake"; }

    // Inbox. Put and MarkProcessed are safe before they return (committed,
    // or recorded in the intake journal), so the caller may then confirm the
    // item to the gateway. Without the journal, calls from several threads
    // at once share a transaction (group commit): each returns once the
    // transaction that holds its write has committed, and raises EStoreError
    // when that transaction failed. A new report row with its ReportAt is
    // applied to its submission in the same transaction.
    TPutResult Put(const TInboxItem& aItem);
    void MarkProcessed(std::int64_t aId);
    // What is stored and not yet processed, in the order received.
    std::vector<TInboxItem> Unprocessed();
    // The same, at most aLimit of them, after the row aAfterId: pages of a
    // long backlog.
    std::vector<TInboxItem> Unprocessed(std::size_t aLimit, std::int64_t aAfterId = 0);

    // Sent history. Returns the row's id. The newest report already stored
    // for the submission's account and id (one that arrived before its
    // submission was recorded) is applied to it in the same transaction.
    std::int64_t RecordSubmission(const TSubmission& aSubmission);
    // Many at once, in one transaction: all or none (an import, a batch).
    void RecordSubmissions(std::span<const TSubmission> aSubmissions);
    // Records a delivery report on the newest submission with that account and
    // message id; false when there is none. An older report than the one
    // recorded does not replace it.
    bool ApplyReport(const std::string& aAccount, const std::string& aRefMsgID, const std::string& aType,
                     const std::string& aCode, const std::string& aDescription, TStoreTime aTime);
    // The submission with that message id (the newest, if several), if any.
    std::optional<TSubmission> FindSubmission(const std::string& aAccount, const std::string& aMsgID);
    std::vector<THistoryRow> History(const THistoryFilter& aFilter);

    // Removes history and processed inbox rows older than aKeepDays before
    // aNow; unprocessed items stay whatever their age. Fewer than one day
    // keeps everything. Returns the number of rows removed. Runs in slices
    // of PurgeSliceRows, each its own transaction.
    std::int64_t Purge(int aKeepDays, TStoreTime aNow = std::chrono::system_clock::now());
    // One slice of Purge: at most aMaxRows rows, in one short transaction.
    // Fewer than aMaxRows removed means nothing old is left.
    std::int64_t PurgeSlice(int aKeepDays, int aMaxRows, TStoreTime aNow = std::chrono::system_clock::now());

    // ---- the outbox (Outbox.cpp), on the same connections ----

    // Queues aMessages in one transaction (all or none) and returns their
    // ids in order. A row's history starts with "queued" at its queued_at.
    std::vector<std::int64_t> Enqueue(const std::vector<TOutboxMessage>& aMessages);
    // Takes the oldest row still to submit (queued, or sending when a run
    // ended while it was in flight), in order of its id: unless it waits
    // for a retry, it is set to sending with one attempt more, given a
    // message id from aNewMsgID (when it has none yet) and aAccount, and
    // a "sending" event, all in one transaction. The id, once stored, is
    // kept for every later attempt.
    TOutboxClaim ClaimNext(const std::string& aAccount, std::string (*aNewMsgID)(),
                           TStoreTime aNow = std::chrono::system_clock::now());
    // A row's attempt ended: accepted, refused or failed for good, or
    // aRetryAt set: failed for now and queued again for that time (the
    // event says failed, the row is queued).
    void SettleOutbox(std::int64_t aId, TOutboxState aState, const std::string& aDetail,
                      std::optional<TStoreTime> aRetryAt = std::nullopt);
    std::optional<TOutboxMessage> FindOutbox(std::int64_t aId);
    std::optional<TOutboxMessage> FindOutboxByMsgID(const std::string& aMsgID);
    std::vector<TOutboxEvent> OutboxEvents(std::int64_t aId);
    TOutboxCounts CountOutbox();

private:
    // The connections, for Outbox.cpp: the caller holds FWriteLock or
    // FReadLock. WriterDb commits what the intake holds first.
    TSqliteDb& WriterDb();
    TSqliteDb& ReaderDb();
    // The outbox's statements on the write connection, prepared at their
    // first use; FWriteLock held.
    struct TOutboxSql;
    struct TOutboxSqlDelete {
        void operator()(TOutboxSql* aSql) const;  // in Outbox.cpp, where the type is whole
    };
    TOutboxSql& OutboxSql();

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
    // The intake's steps; FWriteLock held. IntakeWrite runs one write in the
    // open intake transaction and records it in the journal.
    void IntakeWrite(TGroupWrite& aWrite);
    // A mark needs no turn on the connection: once in the journal it is
    // safe, and the next commit applies it. False when the journal is full.
    bool MarkInJournal(std::int64_t aId);
    // Commits the open intake transaction with the marks waiting and clears
    // the journal; on a failure the journal keeps its records for
    // ReplayIntake, and it raises.
    void CommitIntake();
    // Rolls the open intake transaction back after a failed write.
    void AbandonIntake();
    // Commits the journal's records in a transaction of their own.
    void ReplayIntake();
    // Before any other write or a read: the intake's rows in the file.
    void SettleIntake();
    // The same from a reader, which has no use for the error: the next
    // write raises it.
    void SettleIntakeForRead();
    // Commits what the intake holds and ends it; under both locks, the
    // committer stopped.
    void CloseIntake();
    void RunCommitter();
    void StopCommitter();

    std::string FFileName;  // set by Open under both locks
    // Open for reading only: written under both locks, read under either.
    bool FReadOnly = false;
    bool FFreshReader = false;  // FReadLock: FReader has not served a read yet
    // FWriteLock guards FWriter: its connection and every statement on it. All
    // changes go through it. FReadLock guards FReader, a second connection that
    // only reads the history: in WAL mode it sees the last commit without
    // waiting for the writer, so a long history query never holds up Put.
    // Open and Close take both, writer first.
    mutable std::mutex FWriteLock;
    mutable std::mutex FReadLock;
    std::unique_ptr<TWriter> FWriter;
    std::unique_ptr<TReader> FReader;
    std::unique_ptr<TOutboxSql, TOutboxSqlDelete> FOutboxSql;  // FWriteLock; goes with FWriter
    // FGroupLock guards FGroupQueue and FGroupLeader: the writes waiting for
    // the next transaction, and whether a thread is running one. It is never
    // held while SQLite works; FGroupDone wakes the waiters when a group ends.
    std::mutex FGroupLock;
    std::condition_variable FGroupDone;
    std::vector<TGroupWrite*> FGroupQueue;
    bool FGroupLeader = false;

    // The intake. FJournaling is set by OpenIntake before the first Put and
    // cleared by Close, so Put reads it without a lock. The rest is guarded
    // by FWriteLock: the journal, whether an intake transaction is open on
    // FWriter and since when, and whether the journal holds records that no
    // transaction holds (a commit failed).
    // FJournalLock (taken after FWriteLock) guards the journal's records,
    // the marks recorded there and not yet applied, and, with FWriteLock,
    // the pointer FJournal: a mark takes only FJournalLock.
    std::atomic<bool> FJournaling{false};
    std::mutex FJournalLock;
    std::unique_ptr<TIntakeJournal> FJournal;
    std::vector<std::pair<std::int64_t, std::int64_t>> FPendingMarks;  // row id, time in ms
    bool FIntakeOpen = false;
    bool FIntakeBehind = false;
    std::chrono::steady_clock::time_point FIntakeBegun{};
    // The committer thread ends intake transactions that grew old. It takes
    // FWriteLock; FCommitterLock (never held with FWriteLock) guards FStop.
    std::mutex FCommitterLock;
    std::condition_variable FCommitterWake;
    bool FStop = false;
    std::thread FCommitter;
};

}  // namespace sorvik
