// The message store: a durable inbox of what the gateway delivered, and the
// history of every submission with its delivery status, in one SQLite file.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "store/StoreError.h"

namespace sorvik {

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

// A received message or delivery report. Its key is (kind, account, MsgID,
// Code): a message's id and an empty code, or a report's refMsgID and code.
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
};

enum class TPutStatus { psNew, psDuplicate };

struct TPutResult {
    TPutStatus Status = TPutStatus::psNew;
    std::int64_t Id = 0;     // the stored row, new or earlier
    bool Processed = false;  // for a duplicate: whether the earlier one was processed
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
    static constexpr int SchemaVersion = 1;

    TMessageStore();
    ~TMessageStore();
    TMessageStore(const TMessageStore&) = delete;
    TMessageStore& operator=(const TMessageStore&) = delete;

    // Opens or creates the file, bringing its schema up to SchemaVersion.
    // Raises EStoreError naming the file when it cannot be opened or written,
    // is not a database, or comes from a newer version; the file is then
    // left as it was.
    void Open(const std::string& aFileName, TStoreSync aSync = TStoreSync::ssNormal);
    void Close();
    bool Active() const;
    const std::string& FileName() const { return FFileName; }

    // Inbox. Put commits before it returns, so the caller may then confirm
    // the item to the gateway.
    TPutResult Put(const TInboxItem& aItem);
    void MarkProcessed(std::int64_t aId);
    // What is stored and not yet processed, in the order received.
    std::vector<TInboxItem> Unprocessed();

    // Sent history. Returns the row's id.
    std::int64_t RecordSubmission(const TSubmission& aSubmission);
    // Many at once, in one transaction: all or none (an import, a batch).
    void RecordSubmissions(std::span<const TSubmission> aSubmissions);
    // Records a delivery report on the newest submission with that account and
    // message id; false when there is none.
    bool ApplyReport(const std::string& aAccount, const std::string& aRefMsgID, const std::string& aType,
                     const std::string& aCode, const std::string& aDescription, TStoreTime aTime);
    // The submission with that message id (the newest, if several), if any.
    std::optional<TSubmission> FindSubmission(const std::string& aAccount, const std::string& aMsgID);
    std::vector<THistoryRow> History(const THistoryFilter& aFilter);

    // Removes history and processed inbox rows older than aKeepDays before
    // aNow; unprocessed items stay whatever their age. Fewer than one day
    // keeps everything. Returns the number of rows removed.
    std::int64_t Purge(int aKeepDays, TStoreTime aNow = std::chrono::system_clock::now());

private:
    struct TWriter;
    struct TReader;

    TWriter& Writer();
    TReader& Reader();

    std::string FFileName;
    // FWriteLock guards FWriter: its connection and every statement on it. All
    // changes go through it. FReadLock guards FReader, a second connection that
    // only reads the history: in WAL mode it sees the last commit without
    // waiting for the writer, so a long history query never holds up Put.
    // Open and Close take both, writer first.
    mutable std::mutex FWriteLock;
    std::mutex FReadLock;
    std::unique_ptr<TWriter> FWriter;
    std::unique_ptr<TReader> FReader;
};

}  // namespace sorvik
