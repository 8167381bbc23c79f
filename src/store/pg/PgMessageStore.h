// The message store in a PostgreSQL database that several instances share
// (several machines, one account). Its location is a libpq connection
// string; the password comes from ~/.pgpass or PGPASSFILE, never from it.
//
// What sharing changes:
// - no instance owns the store: a received row is claimed by the instance
//   that stored it (claimed_by, claimed_until) and handed on by that one
//   only; a claim is renewed while its item is in the instance's hands, and
//   once it runs out (the instance died, or was paused or cut off) another
//   instance takes it over;
// - the lease is the database's time; this instance's own monotonic clock
//   measures how long since the database last confirmed a claim (from the
//   moment the confirming statement went out), and an item whose claim is
//   not known to hold for SureFor() more is not handed on before the
//   database confirms it again; a mark from an instance whose claim was
//   taken over changes nothing;
// - a redelivery another instance took is known by the shared unique key;
// - a report reaches its submission whichever instance recorded it;
// - every row names the instance that stored it.
// Text is stored as bytes (bytea): an item's fields may hold any bytes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "store/EnqueueGroup.h"
#include "store/MessageStore.h"

namespace sorvik {

class TPgConn;
class TPgTransaction;

class TPgMessageStore final : public TMessageStore {
public:
    static constexpr int SchemaVersion = 6;
    // Connections at most, shared by the calling threads.
    static constexpr int PoolSize = 6;

    // aInstance names this instance in its rows (empty: the host's name).
    explicit TPgMessageStore(std::string aInstance = {}, int aLeaseSeconds = 30);
    ~TPgMessageStore() override;
    TPgMessageStore(const TPgMessageStore&) = delete;
    TPgMessageStore& operator=(const TPgMessageStore&) = delete;

    // Raises EStoreError for a connection string that holds a password,
    // one libpq cannot read, a database it cannot reach, or a schema of a
    // newer version. The schema is made or migrated in one transaction
    // under an advisory lock, so two first-comers never both make it. aSync
    // chooses the sessions' synchronous_commit: off for ssNormal (a commit
    // survives the program's crash, not the server's), the server's own
    // (on, unless its administrator chose otherwise) for ssFull.
    void Open(const std::string& aLocation, TStoreSync aSync = TStoreSync::ssNormal) override;
    // Every session is read-only; a database without the store raises.
    void OpenReadOnly(const std::string& aLocation) override;
    // Gives back the claims of items this instance holds and did not
    // handle, so that another instance takes them at once.
    void Close() override;
    bool Active() const override;
    bool ReadOnly() const override;
    const std::string& FileName() const override { return FLocation; }
    bool Shared() const override { return true; }

    // A link that went down is made again at the next call. Put fails when
    // the database cannot be reached, and is not tried again: the item is
    // then not confirmed and the gateway delivers it again. MarkProcessed,
    // which may safely run twice, waits up to MarkPatienceMs for the
    // database to come back. It raises EStoreTakenOver, changing nothing,
    // when another instance took the row over.
    TPutResult Put(const TInboxItem& aItem) override;
    void MarkProcessed(std::int64_t aId) override;
    // Without a round trip while the claim was confirmed less than SureFor()
    // ago; else every claim in hand is renewed at once (only where this
    // instance still holds it), waiting up to MarkPatienceMs for a database
    // that went away. False, and the row let go (no longer renewed), when
    // another instance took it over or the answer came too late to be sure.
    bool StillHeld(std::int64_t aId) override;
    // How long after the database confirmed a claim it is still known to
    // hold: the lease less max(1 s, a third of it), at most half of it.
    std::chrono::milliseconds SureFor() const;
    // For tests: while held, the heartbeat renews nothing, as in an
    // instance that is paused or cut off from the database.
    void HoldRenewals(bool aHold);
    std::vector<TInboxItem> Unprocessed() override;
    std::vector<TInboxItem> Unprocessed(std::size_t aLimit, std::int64_t aAfterId = 0) override;
    std::vector<TInboxItem> TakeOver(std::size_t aLimit) override;
    // Received parts (PgParts.cpp): the check of a key runs under an advisory
    // lock of its hash; the instance that finds it whole claims every part.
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
    // The same within a transaction already open on aConn (a claim's).
    static std::uint8_t NextConcatReferenceOn(TPgConn& aConn, const std::string& aAccount, const std::string& aTo);
    std::int64_t PurgeSlice(int aKeepDays, int aMaxRows, TStoreTime aNow = std::chrono::system_clock::now()) override;

    // The outbox, shared: a row is claimed by one instance with a lease
    // that the heartbeat renews while the row is in its hands; the rows to
    // one recipient go in order of their id, the others do not wait for
    // them. A row whose instance died is claimed again, with its message
    // id, once the lease ran out; Close gives this instance's back at once.
    // Calls from several threads at once share a transaction (TEnqueueGroup).
    std::vector<std::int64_t> Enqueue(const std::vector<TOutboxMessage>& aMessages) override;
    TOutboxClaim ClaimNext(const std::string& aAccount, std::string (*aNewMsgID)(),
                           TStoreTime aNow = std::chrono::system_clock::now(),
                           std::optional<std::chrono::milliseconds> aLongestWait = std::nullopt,
                           const TOutboxPartsPlan& aParts = {}) override;
    void SettleOutboxPart(std::int64_t aId, std::size_t aIndex) override;
    // Raises EStoreTakenOver (SStoreOutboxTakenOver), changing nothing, when
    // this instance's claim ran out and another instance took the row over:
    // the row and its history are that one's now.
    void SettleOutbox(std::int64_t aId, TOutboxState aState, const std::string& aDetail,
                      std::optional<TStoreTime> aRetryAt = std::nullopt) override;
    std::optional<TOutboxMessage> FindOutbox(std::int64_t aId) override;
    std::optional<TOutboxMessage> FindOutboxByMsgID(const std::string& aMsgID) override;
    std::vector<TOutboxEvent> OutboxEvents(std::int64_t aId) override;
    TOutboxCounts CountOutbox() override;

    // Callbacks (PgCallbacks.cpp): an event is claimed by one instance for
    // aLease; SettleCallback is false for one another instance took over.
    std::vector<TCallbackEvent> ClaimCallbacks(std::size_t aLimit, std::chrono::seconds aLease,
                                               TStoreTime aNow = std::chrono::system_clock::now()) override;
    bool SettleCallback(std::int64_t aId, TCallbackStatus aStatus, const std::string& aError,
                        TStoreTime aRetryAt = {}) override;
    std::vector<TCallbackEvent> CallbackEvents(std::int64_t aOutboxId) override;
    std::optional<TStoreTime> OldestPendingCallback() override;

    const std::string& Instance() const { return FInstance; }
    // What claims rows for this open store: the instance, the process and a
    // number of its own, so that two opens never share a claim.
    const std::string& Claimer() const { return FClaimer; }
    static constexpr int MarkPatienceMs = 15000;

    // Raises EStoreError when aLocation holds a password or cannot be read.
    static void CheckLocation(const std::string& aLocation);

private:
    class TLink;
    friend class TLink;

    void OpenAs(const std::string& aLocation, bool aReadOnly, TStoreSync aSync);
    std::unique_ptr<TPgConn> Acquire();
    void GiveBack(std::unique_ptr<TPgConn> aConn);
    // Claims unprocessed rows nobody holds; with aOwn, this store's own too.
    std::vector<TInboxItem> Claim(std::size_t aLimit, std::int64_t aAfterId, bool aOwn);
    void Beat();
    void StopBeat();
    // aConfirmed: when the statement that confirmed the claim went out.
    void Held(std::int64_t aId, std::chrono::steady_clock::time_point aConfirmed);
    void Released(std::int64_t aId);
    void CommitHeld(TPgTransaction& aTx, std::int64_t aId, std::chrono::steady_clock::time_point aSent);
    // Renews the claims on aIds that are still this store's, and lets go of
    // the others.
    void Confirm(TPgConn& aConn, const std::vector<std::int64_t>& aIds);
    // One transaction of Enqueue's rows, for FEnqueueGroup.
    std::vector<std::int64_t> EnqueueNow(const std::vector<TOutboxMessage>& aMessages);

    const int FLeaseSeconds;
    std::string FInstance;         // set by the constructor
    std::string FClaimer;          // set by Open, before any other thread uses the store
    std::string FLocation;         // set by Open, before any other thread uses the store
    std::string FSetup;            // each session's settings; set by Open likewise
    bool FRelaxedCommits = false;  // StoreSync=normal: a commit does not wait for the server's disk

    // FPoolLock guards FIdle (connections not in use), FCount (connections
    // made, in use or not), FOpen and FReadOnly. FPoolFree wakes a thread
    // waiting for a connection.
    mutable std::mutex FPoolLock;
    std::condition_variable FPoolFree;
    std::vector<std::unique_ptr<TPgConn>> FIdle;
    int FCount = 0;
    bool FOpen = false;
    bool FReadOnly = false;

    // FHeldLock guards FHeld: the rows this instance claimed and has not
    // marked, whose claims the heartbeat renews, each with the moment the
    // statement that last confirmed its claim went out (max() while the
    // claim's commit is under way); and FOutboxHeld: the outbox rows it
    // claimed and has not settled, likewise.
    std::mutex FHeldLock;
    std::map<std::int64_t, std::chrono::steady_clock::time_point> FHeld;
    std::set<std::int64_t> FOutboxHeld;

    // FBeatLock guards FBeatStop; FBeatWake ends the heartbeat's wait.
    std::mutex FBeatLock;
    std::condition_variable FBeatWake;
    bool FBeatStop = false;
    std::atomic<bool> FRenewalsHeld{false};
    std::thread FBeat;  // owned by Open and Close: started and joined there

    // The submissions to the outbox waiting for a transaction.
    TEnqueueGroup FEnqueueGroup;
};

}  // namespace sorvik
