#include "client/VelmoraWSInbox.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "client/ReceivedParts.h"
#include "client/VelmoraWSClient.h"
#include "connect/ConnectHelpers.h"
#include "connect/Sync.h"
#include "connect/TextHelpers.h"
#include "service/SoapCodec.h"
#include "service/VelmoraWSPort.h"

namespace sorvik {

namespace {

// The stored form names the operation whose answer it imitates.
constexpr const char* StoredOperation = "receive";
// Rows a retention step removes at most, so that a step never holds the
// store's writer for long.
constexpr int kRetentionSlice = TMessageStore::PurgeSliceRows;

// A report's time as it says, or now when it names none that is valid.
TStoreTime ReportTime(const Response& aReport)
{
    if (!aReport.timestamp)
        return std::chrono::system_clock::now();
    const TXSDateTime& t = *aReport.timestamp;
    const std::chrono::year_month_day day{std::chrono::year(t.Year), std::chrono::month(static_cast<unsigned>(t.Month)),
                                          std::chrono::day(static_cast<unsigned>(t.Day))};
    if (!day.ok())
        return std::chrono::system_clock::now();
    const auto time = std::chrono::sys_days(day) + std::chrono::hours(t.Hour) + std::chrono::minutes(t.Minute) +
                      std::chrono::seconds(t.Second) + std::chrono::milliseconds(t.Millisecond) -
                      std::chrono::minutes(t.ZoneMinutes.value_or(0));
    return std::chrono::time_point_cast<TStoreTime::duration>(time);
}

TInboxItem InboxItemOf(const Message& aMsg, const std::string& aAccount)
{
    TInboxItem item;
    item.Account = aMsg.baID.empty() ? aAccount : aMsg.baID;
    if (const auto* report = dynamic_cast<const Response*>(&aMsg)) {
        item.Kind = TInboxKind::ikReport;
        item.MsgID = report->refMsgID;
        item.Code = report->code;
        item.Body = report->description;
        // Applied to its submission in the transaction that stores it, or
        // when the submission is recorded, should the report come first.
        item.ReportAccount = report->refBaID.empty() ? item.Account : report->refBaID;
        item.ReportType = report->type_;
        item.ReportAt = ReportTime(*report);
    } else {
        item.MsgID = aMsg.msgID;
        if (const auto* sms = dynamic_cast<const Sms*>(&aMsg)) {
            item.From = sms->fromNumber;
            item.To = sms->toNumber;
            item.Body = sms->GetPayload();
            // A binary message keeps its user data header, length octet first.
            if (const std::string header = GetSmsHeader(*sms); !header.empty() && dynamic_cast<const BinarySms*>(sms))
                item.Body = std::string(1, static_cast<char>(header.size())) + header + item.Body;
        } else if (const auto* mms = dynamic_cast<const Mms*>(&aMsg)) {
            item.From = mms->fromNumber;
            item.To = mms->toNumber;
            item.Body = mms->subject;
        }
        if (const std::optional<TReceivedPart> part = ReceivedPartOf(aMsg, aAccount)) {
            item.PartKey = part->Key;
            item.PartIndex = part->Index;
            item.PartCount = part->Count;
        }
    }
    item.Serialized = TVelmoraWSInbox::Serialize(aMsg);
    return item;
}

// The id a log line names an item by.
std::string ItemName(const Message& aMsg)
{
    if (const auto* report = dynamic_cast<const Response*>(&aMsg))
        return report->refMsgID;
    return aMsg.msgID;
}

}  // namespace

// ---- rooms ----

TVelmoraWSInbox::TRoom::~TRoom()
{
    Release();
}

void TVelmoraWSInbox::TRoom::Release()
{
    if (FInbox)
        std::exchange(FInbox, nullptr)->GiveBackRoom();
}

TVelmoraWSInbox::TRoom TVelmoraWSInbox::WaitForRoom(const std::function<bool()>& aStopped)
{
    std::unique_lock<std::mutex> lock(FRoomLock);
    while (FTaken >= MaxUnhandled) {
        if (aStopped())
            return TRoom();
        // A stop of the receivers does not signal this wait; it is seen
        // within a tenth of a second.
        FRoomFreed.wait_for(lock, std::chrono::milliseconds(100));
    }
    if (aStopped())
        return TRoom();
    FMostTaken = std::max(FMostTaken, ++FTaken);
    return TRoom(this);
}

TVelmoraWSInbox::TRoom TVelmoraWSInbox::TryRoom()
{
    std::lock_guard<std::mutex> lock(FRoomLock);
    if (FTaken >= MaxUnhandled)
        return TRoom();
    FMostTaken = std::max(FMostTaken, ++FTaken);
    return TRoom(this);
}

void TVelmoraWSInbox::GiveBackRoom()
{
    {
        std::lock_guard<std::mutex> lock(FRoomLock);
        if (FTaken > 0)
            --FTaken;
    }
    FRoomFreed.notify_one();
}

std::size_t TVelmoraWSInbox::Unhandled()
{
    std::lock_guard<std::mutex> lock(FRoomLock);
    return FTaken;
}

std::size_t TVelmoraWSInbox::MostUnhandled()
{
    std::lock_guard<std::mutex> lock(FRoomLock);
    return FMostTaken;
}

// ---- life ----

TVelmoraWSInbox::TVelmoraWSInbox(TVelmoraWSClient& aClient) : FClient(aClient)
{
    FQueue = std::make_unique<TVelmoraWSClientQueueThread>([this](TQueuedItem& aItem) { Process(aItem); },
                                                           [this] { return Idle(); }, IdlePeriodMs);
}

TVelmoraWSInbox::~TVelmoraWSInbox()
{
    // Without a store, what is queued exists nowhere else: handed on before
    // the thread ends (with a store it was left there at the close).
    if (!FStore) {
        FQueue->Resume();
        FQueue->Drain(INFINITE);
    }
    // The thread ends before the members it uses.
    FQueue.reset();
}

void TVelmoraWSInbox::Open(const TStoreSettings& aSettings, bool aReceiving, bool aHandler)
{
    FSettings = aSettings;
    FHandler = aHandler;
    FStopping = false;
    {
        std::lock_guard<std::mutex> lock(FRoomLock);
        FMostTaken = FTaken;
    }
    // A client that only sends (or pings, or checks) opens the store at its
    // first record, and never takes the receiving lock.
    FRetains = false;
    FRetainMore = false;
    FNextRetention = {};
    FNextPartsCheck = {};
    if (aSettings.FileName.empty() || !aReceiving)
        return;
    OpenStore(true);
    FRetains = true;
    if (aHandler)
        QueueStored();
}

void TVelmoraWSInbox::OpenStore(bool aReceiving)
{
    // A shared store needs no lock: each instance hands on only the rows it
    // claimed there.
    if (aReceiving && !IsPgLocation(FSettings.FileName))
        FLock.Take(FSettings.FileName);
    try {
        auto store = MakeMessageStore(FSettings.FileName, FSettings.Instance, FSettings.LeaseSeconds);
        store->Open(FSettings.FileName, FSettings.Sync);
        // The receiver: what one that died left in the intake journal is
        // committed first. The journal spares a commit per item and mark;
        // a full store still flushes an item to the disk before it is
        // confirmed, one flush for the items and marks of a group.
        if (aReceiving)
            store->OpenIntake(true);
        FStore = std::move(store);
    } catch (...) {
        FLock.Release();
        throw;
    }
}

void TVelmoraWSInbox::QueueStored()
{
    // A shared store hands out a bound's worth at a time, claimed for this
    // instance: the rest is left to the others, or to TakeOver.
    QueueItems(FStore->Shared() ? FStore->Unprocessed(MaxUnhandled) : FStore->Unprocessed());
}

std::size_t TVelmoraWSInbox::QueueItems(std::vector<TInboxItem> aItems)
{
    int queued = 0;
    for (TInboxItem& item : aItems) {
        std::unique_ptr<Message> msg = Deserialize(item.Serialized);
        if (!msg) {
            FClient.Log(chError, FormatText(SInboxUnreadable, {static_cast<long long>(item.Id)}));
            continue;  // kept in the store, where a later version can still read it
        }
        {
            // Counted against the bound like any confirmed item: receivers
            // wait until the backlog is down.
            std::lock_guard<std::mutex> lock(FRoomLock);
            FMostTaken = std::max(FMostTaken, ++FTaken);
        }
        FQueue->Enqueue(TQueuedItem{std::move(msg), item.Id, {}, {}});
        ++queued;
    }
    if (queued > 0)
        FClient.Log(chStatistics, FormatText(SInboxReplayed, {queued}));
    return aItems.size();
}

void TVelmoraWSInbox::Start()
{
    FQueue->Resume();
}

void TVelmoraWSInbox::Stop()
{
    FStopping = true;
    if (!FStore) {
        // Confirmed and only in memory: handed on while the link still
        // works, or they would be lost. A handler that makes no progress
        // within the grace has its calls broken, and what is left is handed
        // on after the close, the last of it when the client is destroyed.
        FQueue->Resume();
        const std::uint32_t grace = FCloseGraceMs.load();
        std::uint64_t handed = FQueue->HandedCount();
        while (!FQueue->Drain(grace)) {
            if (FQueue->HandedCount() == handed) {
                FClient.BreakCalls();
                return;
            }
            handed = FQueue->HandedCount();
        }
        FQueue->Pause(INFINITE);
        return;
    }
    if (!FQueue->Pause(FCloseGraceMs.load())) {
        // The item in hand waits on the gateway: its call is broken, and
        // the item stays unhandled for the next open.
        FClient.BreakCalls();
        FQueue->Pause(INFINITE);
    }
    // Stored and not handled: the next open hands them on first.
    for (std::size_t n = FQueue->TakeQueued().size(); n > 0; --n)
        GiveBackRoom();
}

void TVelmoraWSInbox::Close()
{
    FRetains = false;
    FStore.reset();
    FLock.Release();
}

// ---- the way of a received item ----

void TVelmoraWSInbox::Dispatch(TVelmoraWSClientThread* aThread, std::unique_ptr<Message>& aMsg, bool& aConfirm,
                               TRoom aRoom)
{
    aConfirm = true;
    if (!aMsg)
        return;
    if (!aRoom) {
        aRoom = TryRoom();
        if (!aRoom) {
            aConfirm = false;
            throw EVelmoraWSError(FormatText(SInboxBusy, {static_cast<int>(MaxUnhandled)}));
        }
    }
    // Stored before anything else: the gateway is told the item arrived
    // only once it is on disk. A store that fails raises, and the item is
    // neither confirmed nor handled, so the gateway hands it out again.
    TQueuedItem stored;  // the row (or rows) of what is handed on
    if (FStore) {
        const TAdmission admission = Admit(*aMsg);
        // Stored, so confirmed; handed on only while still this instance's
        // (a Put that waited long on the database may come back too late).
        if (!admission.Process || !Holds(admission.Id, aMsg.get())) {
            aMsg.reset();
            return;
        }
        stored.StoreId = admission.Id;
        // A part is confirmed and held; its whole message goes on once
        // complete, with the part that completed it.
        if (!admission.PartKey.empty()) {
            if (!TakeWhole(admission.PartKey, admission.Id, stored)) {
                aMsg.reset();
                return;
            }
            aMsg = std::move(stored.Msg);
        }
    }
    bool handled = false;
    try {
        FClient.DoReceivedWSRequest(aThread, aMsg, handled);
    } catch (const EAbort&) {
        // Cancelled quietly: not confirmed, nothing logged. A receiver's
        // item stays in the store unhandled (the next open hands it on); a
        // push was answered, and dropping it was the application's choice.
        aConfirm = false;
        if (FStore)
            Settle(stored, !aThread, false);
        return;
    } catch (...) {
        aConfirm = false;
        PartsDone(stored);
        throw;
    }
    if (!handled && aMsg) {
        aRoom.Hand();
        stored.Msg = std::move(aMsg);
        FQueue->Enqueue(std::move(stored));
    } else if (FStore) {
        Settle(stored, true, false);  // the application took it
    }
}

TVelmoraWSInbox::TAdmission TVelmoraWSInbox::Admit(const Message& aMsg)
{
    const TInboxItem item = InboxItemOf(aMsg, FClient.ParamValue(PARAM_BA_ID));
    const TPutResult put = FStore->Put(item);
    if (put.Status == TPutStatus::psDuplicate) {
        // Handled already, or stored and not yet handled, which in the
        // receiving process means queued (or left for the next open by a
        // silent abort): confirmed again, handed on once.
        if (put.Processed)
            FClient.Log(chStatistics, FormatText(SInboxRedelivered, {ItemName(aMsg), FormatLogStamp(put.ProcessedAt)}));
        return TAdmission{false, put.Id, {}};
    }
    if (put.ReusedId)
        FClient.Log(chError, FormatText(SInboxReusedId, {ItemName(aMsg)}));
    return TAdmission{true, put.Id, item.PartKey};
}

void TVelmoraWSInbox::AdmitShown(const Message& aMsg)
{
    if (FSettings.FileName.empty())
        return;
    if (!FStore || (!FStore->Shared() && !FLock.Held())) {
        // A manual receive makes this process the store's receiver.
        FStore.reset();
        OpenStore(true);
    }
    const TAdmission admission = Admit(aMsg);
    if (admission.Process)
        FStore->MarkProcessed(admission.Id);
}

void TVelmoraWSInbox::Process(TQueuedItem& aItem)
{
    if (!FHandler && FStore) {
        // Nobody to hand it to: it stays in the store for a client that has.
        Settle(aItem, false, true);
        return;
    }
    if (FStore && aItem.PartKey.empty() && aItem.Msg) {
        // A stored part whose check a death cut short (or one taken over
        // from another instance) is checked now.
        if (const std::optional<TReceivedPart> part = ReceivedPartOf(*aItem.Msg, FClient.ParamValue(PARAM_BA_ID))) {
            if (!TakeWhole(part->Key, aItem.StoreId, aItem)) {
                GiveBackRoom();
                return;
            }
        }
    }
    if (FStore) {
        // Another instance took it over while it waited here.
        const bool held = aItem.PartIds.empty() ? Holds(aItem.StoreId, aItem.Msg.get())
                                                : std::all_of(aItem.PartIds.begin(), aItem.PartIds.end(),
                                                              [&](std::int64_t aId) { return Holds(aId, nullptr); });
        if (!held) {
            PartsDone(aItem);
            GiveBackRoom();
            return;
        }
    }
    const std::uint64_t breaks = FClient.BreakCount();
    FInHand = aItem.StoreId;
    FDeferred = false;
    try {
        FClient.DoProcessWSRequest(aItem.Msg);
    } catch (const std::exception& E) {
        FClient.Log(chError, FormatText(SInboxHandlerFailed, {aItem.Msg ? ItemName(*aItem.Msg) : "", E.what()}));
    } catch (...) {
        FClient.Log(chError, FormatText(SInboxHandlerFailed, {aItem.Msg ? ItemName(*aItem.Msg) : "", "unknown error"}));
    }
    if (FDeferred)
        return;  // the handler settles it
    // A handler whose calls were broken (a close that could not wait) did
    // not end its work: the item is handed on again at the next open.
    const bool whole = FClient.BreakCount() == breaks;
    Settle(aItem, FStore && whole, true);
}

TVelmoraWSInbox::TDeferred TVelmoraWSInbox::Defer()
{
    FDeferred = true;
    const std::int64_t id = FInHand;
    const bool stored = FStore != nullptr;
    return TDeferred([this, id, stored](bool aHandled) { Settle(id, stored && aHandled, true); });
}

bool TVelmoraWSInbox::Holds(std::int64_t aId, const Message* aMsg)
{
    try {
        if (FStore->StillHeld(aId))
            return true;
        FClient.Log(chStatistics, FormatText(SInboxTakenOver, {aMsg ? ItemName(*aMsg) : std::to_string(aId)}));
    } catch (const std::exception& E) {
        // Not known to be this instance's: its claim runs out and it is
        // taken over, by this instance or another.
        FClient.Log(chError, E.what());
    }
    return false;
}

void TVelmoraWSInbox::Settle(std::int64_t aId, bool aMark, bool aRoom)
{
    if (aMark) {
        try {
            FStore->MarkProcessed(aId);
        } catch (const std::exception& E) {
            // Handed on again at the next open.
            FClient.Log(chError, E.what());
        }
    }
    if (aRoom)
        GiveBackRoom();
}

void TVelmoraWSInbox::Settle(const TQueuedItem& aItem, bool aMark, bool aRoom)
{
    if (aItem.PartIds.empty()) {
        Settle(aItem.StoreId, aMark, aRoom);
        return;
    }
    if (aMark) {
        try {
            FStore->MarkPartsProcessed(aItem.PartIds);
        } catch (const std::exception& E) {
            // Handed on again at the next open.
            FClient.Log(chError, E.what());
        }
    }
    PartsDone(aItem);
    if (aRoom)
        GiveBackRoom();
}

bool TVelmoraWSInbox::Idle()
{
    // Only the receiving process looks after the store; a client that only
    // sends opens its store lazily on another thread, so it is not looked at.
    if (!FRetains || FStopping)
        return false;
    bool more = false;
    if (FHandler && FStore->Shared())
        more = TakeOver();
    const auto now = std::chrono::steady_clock::now();
    if (FHandler && FSettings.PartsTimeout > 0 && now >= FNextPartsCheck) {
        const bool late = HandOnLate();
        more = more || late;
        if (!late)
            FNextPartsCheck = now + std::chrono::milliseconds(std::min<std::int64_t>(
                                        IdlePeriodMs, std::int64_t{FSettings.PartsTimeout} * 1000 / 4));
    }
    if (FRetainMore || now >= FNextRetention) {
        FRetainMore = Retain();
        if (!FRetainMore)
            FNextRetention = now + std::chrono::milliseconds(RetentionPeriodMs);
    }
    return more || FRetainMore;
}

bool TVelmoraWSInbox::TakeOver()
{
    std::size_t room = 0;
    {
        std::lock_guard<std::mutex> lock(FRoomLock);
        room = FTaken < MaxUnhandled ? MaxUnhandled - FTaken : 0;
    }
    if (room == 0)
        return false;
    try {
        // A full batch: there may be more, taken as soon as these are done.
        return QueueItems(FStore->TakeOver(room)) >= room;
    } catch (const std::exception& E) {
        FClient.Log(chError, E.what());
        return false;
    }
}

bool TVelmoraWSInbox::Retain()
{
    try {
        return FStore->PurgeSlice(FSettings.KeepDays, kRetentionSlice) >= kRetentionSlice;
    } catch (const std::exception& E) {
        FClient.Log(chError, E.what());
        return false;
    }
}

// ---- the sent history ----

void TVelmoraWSInbox::Record(const std::function<void(TMessageStore&)>& aWrite, TMessageStore* aStore)
{
    if (FSettings.FileName.empty() && !aStore)
        return;
    try {
        // A submission is worth more than its record: a store that cannot
        // be opened or written fails the record alone, and says so.
        if (aStore) {
            aWrite(*aStore);
            return;
        }
        {
            // The outbox's sessions record at once, outside CallLock.
            std::lock_guard<std::mutex> lock(FRecordOpenLock);
            if (!FStore)
                OpenStore(false);
        }
        aWrite(*FStore);
    } catch (const std::exception& E) {
        ++FRecordFailures;
        FClient.Log(chError, FormatText(SInboxNotRecorded, {E.what()}));
    }
}

std::uint8_t TVelmoraWSInbox::NextConcatReference(const std::string& aAccount, const std::string& aTo,
                                                  TMessageStore* aStore)
{
    std::optional<std::uint8_t> stored;
    Record([&](TMessageStore& aFrom) { stored = aFrom.NextConcatReference(aAccount, aTo); }, aStore);
    return stored ? *stored : FReferences.NextConcatReference(aAccount, aTo);
}

void TVelmoraWSInbox::RecordSubmission(const Request& aMsg, bool aAccepted, const std::string& aCode,
                                       const std::string& aDescription, const TSubmissionPart* aPart,
                                       TMessageStore* aStore)
{
    TSubmission submission;
    submission.MsgID = aMsg.msgID;
    if (aPart) {
        submission.PartsOf = aPart->PartsOf;
        submission.PartIndex = aPart->Index;
        submission.PartCount = aPart->Count;
    }
    submission.Account = aMsg.baID;
    submission.SubmittedAt = std::chrono::system_clock::now();
    submission.Accepted = aAccepted;
    submission.Code = aCode;
    submission.Description = aDescription;
    if (const auto* binary = dynamic_cast<const BinarySms*>(&aMsg)) {
        submission.Kind = TSubmitKind::skBinary;
        // The user data as it went out: the header after its length octet.
        const std::string header = GetSmsHeader(*binary);
        submission.Body =
            StrToHex((header.empty() ? std::string() : std::string(1, static_cast<char>(header.size())) + header) +
                     binary->GetPayload());
    } else if (const auto* sms = dynamic_cast<const Sms*>(&aMsg)) {
        submission.Body = sms->GetPayload();
    }
    if (const auto* sms = dynamic_cast<const Sms*>(&aMsg)) {
        submission.To = sms->toNumber;
        submission.From = sms->fromNumber;
    } else if (const auto* mms = dynamic_cast<const Mms*>(&aMsg)) {
        submission.To = mms->toNumber;
        submission.From = mms->fromNumber;
        submission.Body = mms->subject;
    }
    Record([&](TMessageStore& aTo) { aTo.RecordSubmission(submission); }, aStore);
}

void TVelmoraWSInbox::RecordSimpleSubmission(const std::string& aMsgID, const std::string& aAccount,
                                             const std::string& aTo, const std::string& aFrom, const std::string& aText,
                                             bool aAccepted, const std::string& aCode, const std::string& aDescription)
{
    TSubmission submission;
    submission.MsgID = aMsgID;
    submission.Account = aAccount;
    submission.To = aTo;
    submission.From = aFrom;
    submission.Kind = TSubmitKind::skSimple;
    submission.Body = aText;
    submission.SubmittedAt = std::chrono::system_clock::now();
    submission.Accepted = aAccepted;
    submission.Code = aCode;
    submission.Description = aDescription;
    Record([&](TMessageStore& aStore) { aStore.RecordSubmission(submission); });
}

// ---- the stored form ----

std::string TVelmoraWSInbox::Serialize(const Message& aMsg)
{
    // The container borrows the message only for the writing, which reads it.
    TLentContainer container(const_cast<Message&>(aMsg));
    const TRemotable* object = &container.Get();
    return WriteDocumentResponse(PPGwInfo(), StoredOperation, TSoapArg(object));
}

std::unique_ptr<Message> TVelmoraWSInbox::Deserialize(const std::string& aText)
{
    try {
        TSoapValue value = ReadResponse(aText, PPGwInfo(), StoredOperation);
        std::unique_ptr<MessageContainer> container = TakeObject<MessageContainer>(value);
        return container ? TakeContainedMessage(*container) : nullptr;
    } catch (const ESoapError&) {
        return nullptr;
    }
}

}  // namespace sorvik
