// The way of a received item, in one place: admission into the store,
// confirmation, the queue, the hand-over to the application and the mark.
//
// What it guarantees, with a store:
// - an item is committed to the store before the gateway is told it arrived
//   (a receiver's confirm, a push's SUCCESS); a store that cannot write
//   leaves the item with the gateway;
// - an item is handed to the application once: a redelivery of an item
//   handled or in flight is confirmed again and not handed on; only an item
//   with the same id AND the same content is a redelivery, and an empty id
//   is never one;
// - an item is handed on twice only when the process dies between the end
//   of its handling and its mark: one item at most per death, since one
//   thread hands on and marks before the next; a handler that takes items
//   over (Defer) and marks them later makes that as many as it holds;
// - one process at a time receives into a store (the receiving lock), so
//   the set of items in flight, kept in this process's memory, is whole;
//   a shared store (PostgreSQL) takes no lock: there, an item is in flight
//   in the instance that claimed its row, and the rows of an instance that
//   died are taken over by the others once its claims run out; an instance
//   hands an item on only while its claim is known to hold (the store asks
//   the database again when in doubt), so one that was paused or cut off
//   hands on none of what the others took over meanwhile;
// - what was stored and not handled is handed on first at the next open, in
//   the order received, and only to a client with a handler, once its open
//   has completed; closing stops handing on without draining, and what is
//   queued stays in the store;
// - at most MaxUnhandled items are confirmed and not yet handled: receivers
//   wait for room, and a push finds a fault (the gateway delivers again);
// - with a store, a part of a long message is stored and confirmed like any
//   item and then held, not handed on: its whole message is handed on once,
//   when its last part arrived, and its parts marked in one transaction; a
//   message still incomplete PartsTimeout seconds after its first part is
//   handed on with what arrived. A shared store joins the parts that reach
//   different instances, and one of them hands the message on.
// Without a store, items live in memory between confirmation and handling,
// and closing hands on everything queued before the link goes; a handler
// that makes no progress within the close grace has its calls broken, and
// the rest is handed on after the close.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "client/VelmoraWSClientQueueThread.h"
#include "client/VelmoraWSReceivingLock.h"
#include "store/ConcatReferences.h"
#include "store/MessageStore.h"

namespace sorvik {

class Message;
class Request;
class TVelmoraWSClient;
class TVelmoraWSClientThread;
struct TSubmissionPart;

// Texts of the received item's way.
inline constexpr const char* SInboxBusy = "Too many received messages wait to be handled (%d); try again later";
inline constexpr const char* SInboxRedelivered = "Message %s already handled at %s; confirmed again";
inline constexpr const char* SInboxReusedId =
    "Message id %s was used before for a different message; handled as a new one";
inline constexpr const char* SInboxHandlerFailed = "Handling message %s failed: %s";
inline constexpr const char* SInboxNotRecorded = "Not recorded in the message store: %s";
inline constexpr const char* SInboxReplayed = "%d received messages not handled before are handed on first";
inline constexpr const char* SInboxUnreadable = "Stored message %d cannot be read back; it stays in the store";
inline constexpr const char* SInboxIncomplete =
    "Long message from %s incomplete after %d seconds: handed on without parts %s";
inline constexpr const char* SInboxTakenOver =
    "Message %s is another instance's now (this one's claim on it ran out); not handed on here";

class TVelmoraWSInbox {
public:
    // Items confirmed (or answered) and not yet handled, at most.
    static constexpr std::size_t MaxUnhandled = 256;
    // How long closing waits for the item in hand before breaking its
    // calls, unless SetCloseGrace says otherwise.
    static constexpr std::uint32_t CloseGraceMs = 1500;
    // Retention runs at open and then this often while open, in slices.
    static constexpr std::uint32_t RetentionPeriodMs = 60 * 60 * 1000;
    // How often the queue thread, when idle, looks after the store: a
    // shared store's rows left by an instance that died are taken over.
    static constexpr std::uint32_t IdlePeriodMs = 2000;

    // The client owns the inbox for its whole life.
    explicit TVelmoraWSInbox(TVelmoraWSClient& aClient);
    ~TVelmoraWSInbox();
    TVelmoraWSInbox(const TVelmoraWSInbox&) = delete;
    TVelmoraWSInbox& operator=(const TVelmoraWSInbox&) = delete;

    // ---- open and close, on the thread that opens and closes the client ----

    // Opens the store the settings name, if any, for a receiving client
    // (receivers, a listener, or a handler to hand stored items to): it
    // takes the receiving lock, and a store that fails fails the open. A
    // client that only sends opens it at its first record, and a store
    // that fails then fails the record alone (counted, logged). With
    // aHandler, what is stored and not handled is queued first, before any
    // receiver starts.
    void Open(const TStoreSettings& aSettings, bool aReceiving, bool aHandler);
    // Once the client's open has completed: queued items are handed on.
    void Start();
    // Before the link goes: with a store, stops handing on (the item in
    // hand ends first, or its calls are broken after the close grace and it
    // stays unhandled); what is queued stays in the store. Without a
    // store, hands on everything queued first, or breaks the calls of a
    // handler that makes no progress within the grace and leaves the rest
    // to be handed on after the close.
    void Stop();
    // After the link went: closes the store and ends the receiving lock.
    void Close();
    // How long Stop waits for the item in hand (CloseGraceMs unless set);
    // a test that closes often under a handler that never ends shortens it.
    void SetCloseGrace(std::uint32_t aMs) { FCloseGraceMs.store(aMs); }

    // ---- the way of a received item ----

    // Room for one more received item, taken before a receiver asks the
    // gateway for one, given back unless an admitted item takes it over.
    class TRoom {
    public:
        TRoom() = default;
        explicit TRoom(TVelmoraWSInbox* aInbox) : FInbox(aInbox) {}
        TRoom(TRoom&& aOther) noexcept : FInbox(std::exchange(aOther.FInbox, nullptr)) {}
        TRoom& operator=(TRoom&& aOther) noexcept
        {
            if (this != &aOther) {
                Release();
                FInbox = std::exchange(aOther.FInbox, nullptr);
            }
            return *this;
        }
        ~TRoom();
        explicit operator bool() const { return FInbox != nullptr; }
        void Release();
        // The room now belongs to an admitted item.
        void Hand() { FInbox = nullptr; }

    private:
        TVelmoraWSInbox* FInbox = nullptr;
    };
    // Waits for room while aStopped says no; an empty room when stopped.
    TRoom WaitForRoom(const std::function<bool()>& aStopped);
    // Room at once, or an empty room when there is none.
    TRoom TryRoom();

    // The one door of a received item, for a receiver (aThread) and the
    // push listener (null) alike: stored, offered, queued. aConfirm tells
    // whether the gateway may be told it arrived. aRoom is taken when the
    // item is kept: a receiver passes the room it waited for before asking;
    // a push passes an empty one, and gets a fault when there is no room now.
    void Dispatch(TVelmoraWSClientThread* aThread, std::unique_ptr<Message>& aMsg, bool& aConfirm, TRoom aRoom);
    // An item a handler took over: it finishes on a thread of the
    // handler's, and the next items are handed on meanwhile. Done marks it
    // handled; dropped without Done it stays unhandled, for the next open.
    // Either way its room is given back then, so the handler's own bound
    // on what it holds is the back-pressure. Every one ends before Close.
    class TDeferred {
    public:
        TDeferred() = default;
        explicit TDeferred(std::function<void(bool)> aSettle) : FSettle(std::move(aSettle)) {}
        // A moved-from std::function need not be empty: emptied here, so
        // that an item is settled once.
        TDeferred(TDeferred&& aOther) noexcept : FSettle(std::exchange(aOther.FSettle, nullptr)) {}
        TDeferred& operator=(TDeferred&& aOther) noexcept
        {
            if (this != &aOther) {
                Drop();
                FSettle = std::move(aOther.FSettle);
                aOther.FSettle = nullptr;
            }
            return *this;
        }
        ~TDeferred() { Drop(); }
        explicit operator bool() const { return static_cast<bool>(FSettle); }
        void Done() { Settle(true); }
        void Drop() { Settle(false); }

    private:
        void Settle(bool aHandled)
        {
            if (auto settle = std::exchange(FSettle, nullptr))
                settle(aHandled);
        }
        std::function<void(bool)> FSettle;
    };
    // Only within a handler's call, on the queue thread: the item in hand
    // is the handler's now, and the inbox neither marks it nor gives back
    // its room when the call returns.
    TDeferred Defer();

    // An item fetched by a manual receive, which its caller shows: stored
    // and marked handled before it is confirmed. Takes the receiving lock.
    void AdmitShown(const Message& aMsg);

    // ---- the sent history ----

    // aPart, when set, says which part of a long message aMsg is. In the
    // client's store, or in aStore when given (the outbox's own connection
    // to the same store: its sessions record beside their claims, without
    // waiting for the lock of a second connection).
    void RecordSubmission(const Request& aMsg, bool aAccepted, const std::string& aCode,
                          const std::string& aDescription, const TSubmissionPart* aPart = nullptr,
                          TMessageStore* aStore = nullptr);
    void RecordSimpleSubmission(const std::string& aMsgID, const std::string& aAccount, const std::string& aTo,
                                const std::string& aFrom, const std::string& aText, bool aAccepted,
                                const std::string& aCode, const std::string& aDescription);
    // The reference of the next long message from aAccount to aTo: the
    // store's counter, which survives a restart, or aStore's when given;
    // without a store (or when it cannot be used, which the log says) a
    // counter in memory.
    std::uint8_t NextConcatReference(const std::string& aAccount, const std::string& aTo,
                                     TMessageStore* aStore = nullptr);
    // Submissions that could not be recorded since the client was made.
    std::uint64_t RecordFailures() const { return FRecordFailures.load(); }

    // ---- views ----

    // The open store, or null; valid while the client is open.
    TMessageStore* Store() { return FStore.get(); }
    bool Receiving() const { return FLock.Held(); }
    std::size_t Unhandled();
    // The most items confirmed and not handled at once since the last open.
    std::size_t MostUnhandled();
    std::size_t QueuedCount() { return FQueue->QueuedCount(); }

    // The stored form of a received item, and back (null for a form that
    // cannot be read, such as one written by a later version).
    static std::string Serialize(const Message& aMsg);
    static std::unique_ptr<Message> Deserialize(const std::string& aText);

private:
    // What to do with a received item once it is stored.
    struct TAdmission {
        bool Process = true;  // false: handed out before and handled, or in flight now
        std::int64_t Id = 0;  // its row, to mark it
        std::string PartKey;  // a part of a long message: its message's key
    };
    TAdmission Admit(const Message& aMsg);
    void Process(TQueuedItem& aItem);
    // Whether the item of row aId may be handed on: a shared store's claim
    // on it still holds. Logs why not.
    bool Holds(std::int64_t aId, const Message* aMsg);
    // Opens the store of FSettings, with the receiving lock when aReceiving.
    void OpenStore(bool aReceiving);
    // The item's handling ended: marked in the store when aMark, and its
    // room given back when aRoom.
    void Settle(std::int64_t aId, bool aMark, bool aRoom);
    // The same for a queued item, which may be a long message's whole.
    void Settle(const TQueuedItem& aItem, bool aMark, bool aRoom);

    // ---- received parts (VelmoraWSInboxParts.cpp) ----
    // Part aId of aKey was stored: aItem becomes its whole message when that
    // is complete and this process's to hand on (false: held, or another's,
    // or a repeat of a part of a message in hand). aId 0: the message of aKey
    // waited too long, and goes with what arrived.
    bool TakeWhole(const std::string& aKey, std::int64_t aId, TQueuedItem& aItem);
    // What the item whose message aItem holds left in flight.
    void PartsDone(const TQueuedItem& aItem);
    // The idle step of the parts: messages incomplete for longer than the
    // PartsTimeout are queued with what arrived; true when there may be more.
    bool HandOnLate();
    void GiveBackRoom();
    void QueueStored();
    // Queues stored items (counted against the bound); returns how many
    // there were, readable or not.
    std::size_t QueueItems(std::vector<TInboxItem> aItems);
    // The queue thread's idle work: takes over a shared store's orphaned
    // rows, and runs retention when due; true when there is more to do.
    bool Idle();
    // One step of taking over; true when the room was filled.
    bool TakeOver();
    // One step of retention; true when there is more to remove.
    bool Retain();
    void Record(const std::function<void(TMessageStore&)>& aWrite, TMessageStore* aStore = nullptr);

    TVelmoraWSClient& FClient;  // the owner

    // Written by Open and Close, on the thread that opens and closes the
    // client, while no receiver, listener or call runs and the queue does
    // not hand on, and by a synchronous call (a record, a manual receive)
    // under the client's CallLock; read by those while open. A record's
    // first open is also under FRecordOpenLock: the outbox's sessions
    // record their submissions at once, outside CallLock.
    std::unique_ptr<TMessageStore> FStore;
    std::mutex FRecordOpenLock;
    TConcatReferences FReferences;  // without a store
    TStoreSettings FSettings;
    TVelmoraWSReceivingLock FLock;  // taken by Open or a manual receive under the client's CallLock
    bool FHandler = false;
    // The store was opened by Open for a receiving client: retention runs.
    // Written by Open and Close; read by the queue thread.
    std::atomic<bool> FRetains{false};
    std::atomic<bool> FStopping{false};  // retention gives way to a close
    std::atomic<std::uint32_t> FCloseGraceMs{CloseGraceMs};
    // Retention's schedule: written by Open while the queue thread does not
    // run its idle work, then by that work alone.
    bool FRetainMore = false;
    std::chrono::steady_clock::time_point FNextRetention{};
    // The late parts' schedule, likewise.
    std::chrono::steady_clock::time_point FNextPartsCheck{};

    // FPartsLock makes the check of a message's parts and the set of
    // messages in hand one step for this process's threads; it is held
    // across the store's check (and taken after no other lock).
    std::mutex FPartsLock;
    // guarded by FPartsLock: the keys of the messages in hand, each with
    // whether it is complete
    std::map<std::string, bool> FPartsInHand;

    // An item stored and not handled is in flight in this process (or was
    // dropped by a silent abort and waits for the next open): the
    // receiving lock makes this process the only one that admits, and
    // what a run left behind is queued at open. So the store's own mark
    // tells a redelivery from a new item, with no set kept here. In a
    // shared store the claim does the same across instances.
    std::mutex FRoomLock;                // never held across a store call
    std::condition_variable FRoomFreed;  // with FRoomLock
    std::size_t FTaken = 0;              // guarded by FRoomLock: rooms taken, by items or receivers
    std::size_t FMostTaken = 0;          // guarded by FRoomLock

    // The item the queue thread has in hand, and whether its handler took
    // it over; the queue thread's alone.
    std::int64_t FInHand = 0;
    bool FDeferred = false;

    std::atomic<std::uint64_t> FRecordFailures{0};
    std::atomic<std::uint64_t> FBreaksSeen{0};

    // Last: its thread calls back into the members above.
    std::unique_ptr<TVelmoraWSClientQueueThread> FQueue;
};

}  // namespace sorvik
