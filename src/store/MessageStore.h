// The message store: a durable inbox of what the gateway delivered, and the
// history of every submission with its delivery status. One interface, two
// kinds: an SQLite file that one process owns (the default), and a
// PostgreSQL database that several instances share.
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

#include "store/Callback.h"
#include "store/Outbox.h"
#include "store/StoreError.h"

namespace sorvik {

using TStoreTime = std::chrono::system_clock::time_point;

// A shared store: the row was taken over by another instance after this
// one's claim on it ran out; the call changed nothing.
class EStoreTakenOver : public EStoreError {
public:
    using EStoreError::EStoreError;
};

enum class TStoreSync {
    ssNormal,  // survives a crash of the process
    ssFull     // survives a power cut as well
};

// Where the store lives and how it writes; an empty file name means no store.
struct TStoreSettings {
    std::string FileName;
    TStoreSync Sync = TStoreSync::ssNormal;
    int KeepDays = 90;  // fewer than one: keep everything
    // A shared store only: how long an instance's claim on a received item
    // holds without being renewed; a claim of an instance that died is
    // taken over by another once it ran out.
    int LeaseSeconds = 30;
    // A shared store only: this instance's name in its rows (empty: the
    // host's name).
    std::string Instance;
    // How long the parts of a received long message wait for the rest,
    // from the oldest one's arrival, before what arrived is handed on as
    // an incomplete message; 0 waits for ever.
    int PartsTimeout = 600;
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
    std::string Instance;  // a shared store: the instance that received it
    // A report only: what its submission (account ReportAccount, or Account
    // when empty, and id MsgID) records of it. Code and Body are the report's
    // code and description. A report whose ReportAt is left at the epoch is
    // kept but never applied by the store: the caller applies it itself.
    std::string ReportAccount;
    std::string ReportType;
    TStoreTime ReportAt{};
    // A part of a long message: the key its parts share (PartKeyOf; empty
    // for an item that is no part), its index (1 to PartCount) and count.
    std::string PartKey;
    int PartIndex = 0;
    int PartCount = 0;
};

// The key the parts of one long message share: received from aFrom to aTo
// on aAccount, text or binary, with an 8-bit or 16-bit reference, and its
// count. Each field is written with its length, so no two differ in one
// field and still meet.
std::string PartKeyOf(const std::string& aAccount, const std::string& aFrom, const std::string& aTo, bool aBinary,
                      bool aWide, int aReference, int aCount);

// What the check of a long message's parts found (CheckParts).
struct TPartsCheck {
    // The parts now this caller's to hand on as one message, one per index
    // in index order: every part when complete, or what arrived when asked
    // to hand on an incomplete one. Empty: not this caller's to hand on.
    std::vector<TInboxItem> Parts;
    // Every unprocessed row of the key, repeated parts too: what is marked
    // processed once the message was handed on.
    std::vector<std::int64_t> Ids;
    bool Complete = false;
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
// The description of a submission whose request went out and whose answer
// the closing link cut off: the gateway may have taken it.
inline constexpr const char* SOutcomeUnknown = "the link closed before the gateway answered";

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
    std::string Instance;  // a shared store: the instance that recorded it
    // A part of a long (concatenated) message: each part is a submission of
    // its own, with its own message id and report. PartsOf is the message id
    // of part 1 (part 1's own, for part 1), PartIndex counts from 1 and
    // PartCount is the parts the message was split into. A whole message:
    // empty, 0 and 0.
    std::string PartsOf;
    int PartIndex = 0;
    int PartCount = 0;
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
// they show as the status of their submission). A long message is one row:
// Submission is its part 1, and Parts every part recorded, in order (part 1
// first); a whole message has no Parts.
struct THistoryRow {
    bool Sent = true;
    TStoreTime Time{};
    TSubmission Submission;  // when Sent
    TInboxItem Received;     // when not Sent
    std::vector<TSubmission> Parts;
};

// What the client needs of a store; MakeMessageStore picks the kind. Every
// method raises EStoreError. The comments say what every kind promises;
// SqliteMessageStore.h and PgMessageStore.h add what is their own.
class TMessageStore {
public:
    // Rows Purge removes in one transaction: short enough that a writer
    // waiting behind a slice is not held up for long.
    static constexpr int PurgeSliceRows = 500;

    virtual ~TMessageStore() = default;

    // Opens or creates the store at aLocation (a file name, or a connection
    // string), bringing its schema up to date.
    virtual void Open(const std::string& aLocation, TStoreSync aSync = TStoreSync::ssNormal) = 0;
    // Opens an existing store for reading only: never created, changed nor
    // migrated. History and FindSubmission work; every write raises.
    virtual void OpenReadOnly(const std::string& aLocation) = 0;
    virtual void Close() = 0;
    // Open, for writing or for reading only.
    virtual bool Active() const = 0;
    virtual bool ReadOnly() const = 0;
    // The location as given to Open: what error texts name.
    virtual const std::string& FileName() const = 0;
    // Several instances receive into it at once: no receiving lock, and an
    // unprocessed row belongs to the instance that claimed it.
    virtual bool Shared() const = 0;

    // For the one receiving process, before its first Put: what a receiving
    // process that died left half done is finished first. With aJournal
    // (StoreSync=normal) a store may then make Put and MarkProcessed safe
    // by a cheaper way than a commit each (SQLite: an intake journal beside
    // the file). A shared store has nothing of the kind.
    virtual void OpenIntake(bool /*aJournal*/) {}

    // Inbox. Put and MarkProcessed commit before they return, so the caller
    // may then confirm the item to the gateway. A new report row with its
    // ReportAt is applied to its submission in the same transaction. In a
    // shared store a new row is claimed by this instance, and a duplicate
    // is this instance's to hand on (psNew) only when nobody else holds it:
    // an earlier claim ran out, was given back, or is this instance's own
    // from a Put whose answer was lost.
    virtual TPutResult Put(const TInboxItem& aItem) = 0;
    // A shared store marks only a row this instance still holds: one taken
    // over by another instance raises EStoreTakenOver, changing nothing.
    virtual void MarkProcessed(std::int64_t aId) = 0;
    // Before the item of row aId is handed on: whether this instance may,
    // its claim known to hold for a while yet (a shared store asks the
    // database again when it last confirmed the claim too long ago). False:
    // another instance holds it now, or the claim could not be confirmed in
    // time; the item is not handed on, and the store no longer renews it.
    // A store of one owner always holds what it stored.
    virtual bool StillHeld(std::int64_t /*aId*/) { return true; }
    // What is stored and not yet processed, in the order received; in a
    // shared store only the rows no other instance holds, which this call
    // claims.
    virtual std::vector<TInboxItem> Unprocessed() = 0;
    // The same, at most aLimit of them, after the row aAfterId: pages of a
    // long backlog.
    virtual std::vector<TInboxItem> Unprocessed(std::size_t aLimit, std::int64_t aAfterId = 0) = 0;
    // A shared store: claims at most aLimit unprocessed rows whose claim ran
    // out (their instance died) or was given back, in the order received.
    // Always empty for a store of one owner.
    virtual std::vector<TInboxItem> TakeOver(std::size_t aLimit) = 0;

    // ---- received parts of long messages ----
    // A part is Put and confirmed like every item; it is handed on only as
    // its whole message, and held meanwhile: a held part stays unprocessed
    // but no longer comes back through Unprocessed or TakeOver, so an open
    // with many incomplete messages waiting costs what one with none does.

    // The stored unprocessed parts of aKey, one per index (the first stored
    // of a repeated index), in index order.
    virtual std::vector<TInboxItem> PartsOf(const std::string& aKey) = 0;
    // Part aId waits for the rest of its message.
    virtual void MarkHeld(std::int64_t aId) = 0;
    // The parts of one message handled, in one transaction (a shared store
    // marks them only while this instance holds them all, else raises
    // EStoreTakenOver changing nothing).
    virtual void MarkPartsProcessed(std::span<const std::int64_t> aIds) = 0;
    // At most aLimit keys whose oldest unprocessed part was received
    // before aOlderThan.
    virtual std::vector<std::string> HeldPartKeys(TStoreTime aOlderThan, std::size_t aLimit) = 0;
    // Part aId of aKey was stored (0: none, a timed-out message is checked):
    // in one step, the message's parts are taken to hand on when complete
    // (or when aWhatArrived), else part aId is held. A shared store runs it
    // under a lock of the key, so exactly one instance takes a message;
    // Parts is empty when another one took it, or holds part aId now.
    virtual TPartsCheck CheckParts(const std::string& aKey, std::int64_t aId, bool aWhatArrived) = 0;

    // Sent history. Returns the row's id. The newest report already stored
    // for the submission's account and id (one that arrived before its
    // submission was recorded) is applied to it in the same transaction.
    virtual std::int64_t RecordSubmission(const TSubmission& aSubmission) = 0;
    // Many at once, in one transaction: all or none (an import, a batch).
    virtual void RecordSubmissions(std::span<const TSubmission> aSubmissions) = 0;
    // Records a delivery report on the newest submission with that account and
    // message id; false when there is none. An older report than the one
    // recorded does not replace it.
    virtual bool ApplyReport(const std::string& aAccount, const std::string& aRefMsgID, const std::string& aType,
                             const std::string& aCode, const std::string& aDescription, TStoreTime aTime) = 0;
    // The submission with that message id (the newest, if several), if any;
    // for a part of a long message, that part.
    virtual std::optional<TSubmission> FindSubmission(const std::string& aAccount, const std::string& aMsgID) = 0;
    // Every part recorded of the long message whose part 1 has the id
    // aPartsOf, in order; empty for a whole message or an unknown id.
    virtual std::vector<TSubmission> SubmissionParts(const std::string& aAccount, const std::string& aPartsOf) = 0;
    // A long message counts as one row of the limit, with its parts.
    virtual std::vector<THistoryRow> History(const THistoryFilter& aFilter) = 0;

    // The reference number for the next long message from aAccount to aTo:
    // one more (mod 256) than the last one given for that destination, the
    // first one random. Kept in the store, in a short transaction of its
    // own, so that a restart does not reuse a recent reference; a shared
    // store never gives two instances the same one at once.
    virtual std::uint8_t NextConcatReference(const std::string& aAccount, const std::string& aTo) = 0;

    // Removes history and processed inbox rows older than aKeepDays before
    // aNow; unprocessed items stay whatever their age. Fewer than one day
    // keeps everything. A long message goes as a whole, by the time of its
    // part 1, with all its parts. Returns the number of rows removed. Runs
    // in slices of PurgeSliceRows, each its own transaction.
    std::int64_t Purge(int aKeepDays, TStoreTime aNow = std::chrono::system_clock::now());
    // One slice of Purge: at most aMaxRows rows, in one short transaction;
    // a long message counts as one row (its parts go with it, beyond the
    // count). Fewer than aMaxRows removed means nothing old is left.
    virtual std::int64_t PurgeSlice(int aKeepDays, int aMaxRows,
                                    TStoreTime aNow = std::chrono::system_clock::now()) = 0;

    // ---- the outbox ----

    // Queues aMessages in one transaction (all or none) and returns their
    // ids in order. A row's history starts with "queued" at its queued_at.
    // With the outbox journal open, the rows are safe from the death of the
    // process once Enqueue returns, and are committed shortly after.
    virtual std::vector<std::int64_t> Enqueue(const std::vector<TOutboxMessage>& aMessages) = 0;
    // For the one process that queues many messages one by one (the
    // service's HTTP interface), with StoreSync=normal: a store may then
    // make Enqueue safe by a cheaper way than a commit each (SQLite: an
    // outbox journal beside the file). Its rows are then committed within
    // a few milliseconds, and before this store's next outbox write or
    // read, so its own claims and lookups always see them. False when the
    // store has nothing of the kind, or another process has it open.
    virtual bool OpenOutboxJournal() { return false; }
    virtual bool OutboxJournaled() const { return false; }
    // Takes the oldest row still to submit (queued, or sending when a run
    // ended while it was in flight), in order of its id, that is the first
    // still to send to its number and does not wait for a retry: it is set
    // to sending with one attempt more, given a message id from aNewMsgID
    // (when it has none yet) and aAccount, and a "sending" event, all in
    // one transaction. The id, once stored, is kept for every later
    // attempt. The order holds per recipient: a row waiting for a retry,
    // or in flight (claimed and not yet settled, by this store or another
    // instance), holds back its recipient's later rows only, so that
    // several callers may claim at once and never have two rows of one
    // number in flight.
    // With aLongestWait, a waiting row whose retry time lies further ahead
    // than that is given aNow + aLongestWait instead, and named in the
    // claim's BroughtForward.
    // A row that goes as more than one SMS (aParts.Count) is given, at its
    // first claim and in the same transaction, one message id a part (the
    // first is its MsgID) and a reference (aParts.Reference; without one,
    // from the row's id); every later claim returns them, with the parts
    // accepted so far.
    virtual TOutboxClaim ClaimNext(const std::string& aAccount, std::string (*aNewMsgID)(),
                                   TStoreTime aNow = std::chrono::system_clock::now(),
                                   std::optional<std::chrono::milliseconds> aLongestWait = std::nullopt,
                                   const TOutboxPartsPlan& aParts = {}) = 0;
    // Part aIndex (from 0) of claimed row aId was accepted: durable before
    // it returns, so that no later claim sends it again. A shared store
    // raises EStoreTakenOver when the row is no longer its claim.
    virtual void SettleOutboxPart(std::int64_t aId, std::size_t aIndex) = 0;
    // A row's attempt ended: accepted, refused or failed for good, or
    // aRetryAt set: failed for now and queued again for that time (the
    // event says failed, the row is queued).
    virtual void SettleOutbox(std::int64_t aId, TOutboxState aState, const std::string& aDetail,
                              std::optional<TStoreTime> aRetryAt = std::nullopt) = 0;
    // A claimed row its caller leaves in state sending, unsettled (a stop
    // broke its submission off): claimed again, with its id, by the next
    // claim. A shared store leaves it to its lease.
    virtual void ReleaseOutbox(std::int64_t /*aId*/) {}
    virtual std::optional<TOutboxMessage> FindOutbox(std::int64_t aId) = 0;
    virtual std::optional<TOutboxMessage> FindOutboxByMsgID(const std::string& aMsgID) = 0;
    virtual std::vector<TOutboxEvent> OutboxEvents(std::int64_t aId) = 0;
    virtual TOutboxCounts CountOutbox() = 0;

    // ---- callbacks (see Callback.h) ----

    // At most aLimit events to post now: of each row with one, the first
    // still pending, when its time has come, oldest first. A row's reports
    // wait for its final state (the gateway may report before the answer
    // to the submission was recorded) and go after it. A shared store
    // claims them for this instance for aLease; an event another instance
    // holds is not taken.
    virtual std::vector<TCallbackEvent> ClaimCallbacks(std::size_t aLimit, std::chrono::seconds aLease,
                                                       TStoreTime aNow = std::chrono::system_clock::now()) = 0;
    // A post of event aId ended: taken (csPosted), failed with aError and
    // due again at aRetryAt (csPending), or failed for good (csGaveUp).
    // Counts the attempt. False when a shared store's event was taken over
    // by another instance meanwhile (nothing changed).
    virtual bool SettleCallback(std::int64_t aId, TCallbackStatus aStatus, const std::string& aError,
                                TStoreTime aRetryAt = {}) = 0;
    // The events of outbox row aOutboxId, in order.
    virtual std::vector<TCallbackEvent> CallbackEvents(std::int64_t aOutboxId) = 0;
    // When the oldest pending event's change happened, if one is pending.
    virtual std::optional<TStoreTime> OldestPendingCallback() = 0;
};

// The sent and the received halves of a history, each newest first, merged
// newest first (a sent row before a received one of the same time), the
// newest aLimit kept.
void MergeHistory(std::vector<THistoryRow>& aRows, int aLimit);

// Whether a StoreFile value names a PostgreSQL database: it begins
// "postgresql:" or "postgres:" (any case).
bool IsPgLocation(const std::string& aLocation);

// A closed store of the kind aLocation names: PostgreSQL for IsPgLocation,
// SQLite for anything else. aInstance names this instance in a shared
// store's rows (empty: the host's name); aLeaseSeconds is its claims' lease.
std::unique_ptr<TMessageStore> MakeMessageStore(const std::string& aLocation, const std::string& aInstance = {},
                                                int aLeaseSeconds = 30);

}  // namespace sorvik
