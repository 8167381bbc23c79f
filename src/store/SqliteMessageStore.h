// The message store in one SQLite file, owned by one process at a time.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "store/MessageStore.h"

namespace sorvik {

class TSqliteDb;
class TSqliteStmt;

class TSqliteMessageStore final : public TMessageStore {
public:
    static constexpr int SchemaVersion = 2;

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

    // Calls from several threads at once share a transaction (group
    // commit): each returns once the transaction that holds its write has
    // committed, and raises EStoreError when that transaction failed.
    TPutResult Put(const TInboxItem& aItem) override;
    void MarkProcessed(std::int64_t aId) override;
    std::vector<TInboxItem> Unprocessed() override;
    std::vector<TInboxItem> Unprocessed(std::size_t aLimit, std::int64_t aAfterId = 0) override;
    // One process owns the file: nothing is ever another's to take over.
    std::vector<TInboxItem> TakeOver(std::size_t) override { return {}; }

    std::int64_t RecordSubmission(const TSubmission& aSubmission) override;
    void RecordSubmissions(std::span<const TSubmission> aSubmissions) override;
    bool ApplyReport(const std::string& aAccount, const std::string& aRefMsgID, const std::string& aType,
                     const std::string& aCode, const std::string& aDescription, TStoreTime aTime) override;
    std::optional<TSubmission> FindSubmission(const std::string& aAccount, const std::string& aMsgID) override;
    std::vector<THistoryRow> History(const THistoryFilter& aFilter) override;
    std::int64_t PurgeSlice(int aKeepDays, int aMaxRows, TStoreTime aNow = std::chrono::system_clock::now()) override;

private:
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
    // FGroupLock guards FGroupQueue and FGroupLeader: the writes waiting for
    // the next transaction, and whether a thread is running one. It is never
    // held while SQLite works; FGroupDone wakes the waiters when a group ends.
    std::mutex FGroupLock;
    std::condition_variable FGroupDone;
    std::vector<TGroupWrite*> FGroupQueue;
    bool FGroupLeader = false;
};

}  // namespace sorvik
