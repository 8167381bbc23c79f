// The receiving process's intake into the SQLite store: what it took in is
// safe once in the journal, and is put into the file by the committer.
//
// - A put looks for its item among what is pending and, unless the key
//   filter knows the key is nowhere in the file, in the file through a read
//   connection of its own; it then takes the next row id and journals the
//   item. Only when the journal has no room does it wait for a commit.
// - A mark is journaled and applied by the next commit; an item handled
//   before its commit is stored handled.
// - The committer puts everything pending into the file every
//   IntakeCommitMs, with the ids given, and takes it off the pending set
//   only once committed, so that a duplicate check finds every item in
//   one of the two.
// - What a receiver that died left in the journal is committed again at the
//   next receiving open; records committed already do no harm.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "store/sqlite/IntakeJournal.h"
#include "store/sqlite/IntakeKeyFilter.h"
#include "store/IntakeRecord.h"
#include "store/sqlite/SqliteWriter.h"

namespace sorvik {

void TSqliteMessageStore::CloseIntake()
{
    FJournaling = false;
    StopKeyScan();
    if (FJournal) {
        bool Settled = false;
        try {
            SettleIntake();
            Settled = true;
        } catch (const std::exception&) {
            // What the journal holds is committed by the next receiving open.
        }
        {
            std::lock_guard Journal(FJournalLock);
            FJournal.reset();
            FPending.reset();
        }
        if (Settled) {
            std::error_code Ignored;  // an empty journal left behind is harmless
            std::filesystem::remove(IntakeFileName(), Ignored);
        }
    }
    FIntakeBehind = false;
    CloseLookups();
}

namespace {

// The part of an item's key that does not depend on its content: rows that
// share it and differ in content are one id used twice.
std::uint64_t IntakeHash(const TInboxItem& aItem)
{
    return TIntakeKeyFilter::Hash(static_cast<int>(aItem.Kind), aItem.Account, aItem.MsgID, aItem.Code);
}

bool SameKey(const TInboxItem& aA, const TInboxItem& aB)
{
    return aA.Kind == aB.Kind && aA.Account == aB.Account && aA.MsgID == aB.MsgID && aA.Code == aB.Code;
}

bool SameContent(const TInboxItem& aA, const TInboxItem& aB)
{
    return aA.From == aB.From && aA.To == aB.To && aA.Body == aB.Body;
}

}  // namespace

TSqliteMessageStore::TStoredKey TSqliteMessageStore::LookUpStored(const TInboxItem& aItem)
{
    std::unique_ptr<TLookup> Lookup;
    std::uint64_t Epoch = 0;
    {
        std::lock_guard Lock(FLookupLock);
        Epoch = FLookupEpoch;
        if (!FLookups.empty()) {
            Lookup = std::move(FLookups.back());
            FLookups.pop_back();
        }
    }
    if (!Lookup) {
        TSqliteDb Db(FFileName, TSqliteDb::omReadOnly);
        Db.SetBusyTimeout(SqliteBusyTimeoutMs);
        Lookup = std::make_unique<TLookup>(std::move(Db));
    }
    TStoredKey Found;
    {
        TStmtUse S(Lookup->FindKey[static_cast<std::size_t>(aItem.Kind)]);
        S->Bind(2, aItem.Account).Bind(3, aItem.MsgID).Bind(4, aItem.Code);
        while (S->Step()) {
            if (S->Bytes(2) == aItem.From && S->Bytes(3) == aItem.To && S->Bytes(4) == aItem.Body) {
                Found.Id = S->Int(0);
                if (!S->IsNull(1)) {
                    Found.ProcessedAtMs = S->Int(1);
                }
            } else {
                Found.Reused = true;
            }
        }
    }
    std::lock_guard Lock(FLookupLock);
    if (Epoch == FLookupEpoch) {
        FLookups.push_back(std::move(Lookup));  // else the store closed meanwhile
    }
    return Found;
}

void TSqliteMessageStore::CloseLookups()
{
    std::vector<std::unique_ptr<TLookup>> Closing;
    {
        std::lock_guard Lock(FLookupLock);
        ++FLookupEpoch;
        Closing.swap(FLookups);
    }
}

TPutResult TSqliteMessageStore::IntakePut(const TInboxItem& aItem)
{
    const bool Keyed = !aItem.MsgID.empty();
    const std::uint64_t Key = Keyed ? IntakeHash(aItem) : 0;
    // The record is made before the lock is taken; its id is written in
    // under the lock.
    auto Record = std::make_shared<TIntakeRecord>();
    Record->Item = aItem;
    Record->AtMs = aItem.ReceivedAt == TStoreTime{} ? ToMs(std::chrono::system_clock::now()) : ToMs(aItem.ReceivedAt);
    std::string Bytes = EncodeIntakeRecord(*Record);
    // Without the write lock at first: only when the journal has no room
    // does a put wait for a commit, with the write lock, which also keeps
    // the file as it is while it looks.
    for (bool Held = false;;) {
        std::unique_lock Write(FWriteLock, std::defer_lock);
        if (Held) {
            Write.lock();
        }
        // A commit in between moves items from the pending set into the file;
        // a look that may have missed both is made again.
        const std::uint64_t Generation = FIntakeGeneration.load();
        // A key the filter has never seen is in the file nowhere.
        const std::shared_ptr<TIntakeKeyFilter> Filter = std::atomic_load(&FKeyFilter);
        const bool Unseen = Filter && !Filter->MayContain(Key);
        const TStoredKey Stored = Keyed && !Unseen ? LookUpStored(aItem) : TStoredKey{};
        std::unique_lock Journal(FJournalLock);
        if (!FJournal || !FPending) {
            throw EStoreError(FFileName, SStoreClosed);
        }
        if (FIntakeGeneration.load() != Generation) {
            continue;
        }
        TIntakePending& P = *FPending;
        bool Reused = Stored.Reused;
        std::optional<std::int64_t> Duplicate = Stored.Id;
        std::optional<std::int64_t> ProcessedAtMs = Stored.ProcessedAtMs;
        if (Keyed) {
            const auto [From, To] = P.Keys.equal_range(Key);
            for (auto It = From; It != To; ++It) {
                const TInboxItem& Pending = P.Items.at(It->second)->Item;
                if (!SameKey(Pending, aItem)) {
                    continue;  // another key of the same hash
                }
                if (SameContent(Pending, aItem)) {
                    Duplicate = It->second;
                } else {
                    Reused = true;
                }
            }
        }
        if (Duplicate) {
            if (!ProcessedAtMs) {
                ProcessedAtMs = P.MarkedAt(*Duplicate);
            }
            TPutResult Result{TPutStatus::psDuplicate, *Duplicate, ProcessedAtMs.has_value(), {}, false};
            if (ProcessedAtMs) {
                Result.ProcessedAt = FromMs(*ProcessedAtMs);
            }
            return Result;
        }
        if (P.NextId == INT64_MAX) {
            throw EStoreError(FFileName, SStoreNoIdLeft);  // a journal could not hold the one after it
        }
        Record->Id = P.NextId;
        SetIntakeRecordId(Bytes, Record->Id);
        const auto Take = [&] {
            ++P.NextId;
            if (Keyed) {
                P.Keys.emplace(Key, Record->Id);
                // Loaded again under the lock, under which the filter is
                // published: no key falls between the two.
                if (const auto Made = std::atomic_load(&FKeyFilter)) {
                    Made->Add(Key);
                } else {
                    P.Unfiltered.push_back(Key);
                }
            }
            P.Items.emplace(Record->Id, Record);
            return TPutResult{TPutStatus::psNew, Record->Id, false, {}, Reused};
        };
        // After a commit failed, nothing more is taken in until one succeeds:
        // while the file cannot be written the gateway keeps its items.
        if (!Held && P.Failing) {
            Held = true;
            continue;
        }
        if (Held && P.Failing) {
            CommitIntake(&Journal);  // raises while it still fails
        }
        if (FJournal->Append(Bytes)) {
            return Take();
        }
        if (!Held) {
            Held = true;  // again, with the write lock, to commit first
            continue;
        }
        CommitIntake(&Journal);  // the journal is empty after it
        if (FJournal->Append(Bytes)) {
            return Take();
        }
        // Larger than the whole journal: safe only once committed, here.
        const TPutResult Result = Take();
        try {
            CommitIntake(&Journal);
        } catch (...) {
            if (Keyed) {
                const auto [From, To] = P.Keys.equal_range(Key);
                for (auto It = From; It != To; ++It) {
                    if (It->second == Result.Id) {
                        P.Keys.erase(It);
                        break;
                    }
                }
            }
            P.Items.erase(Result.Id);
            throw;
        }
        return Result;
    }
}

void TSqliteMessageStore::IntakeMark(std::int64_t aId)
{
    TIntakeRecord Record;
    Record.Kind = TIntakeRecord::irMark;
    Record.Id = aId;
    Record.AtMs = ToMs(std::chrono::system_clock::now());
    const std::string Bytes = EncodeIntakeRecord(Record);
    {
        std::lock_guard Journal(FJournalLock);
        if (!FJournal || !FPending) {
            throw EStoreError(FFileName, SStoreClosed);
        }
        if (FJournal->Append(Bytes)) {
            FPending->Marks.emplace(aId, Record.AtMs);
            return;
        }
    }
    // The journal is full: committed with the rest, which empties it.
    std::lock_guard Write(FWriteLock);
    std::unique_lock Journal(FJournalLock);
    if (!FJournal || !FPending) {
        throw EStoreError(FFileName, SStoreClosed);
    }
    CommitIntake(&Journal);
    FPending->Marks.emplace(aId, Record.AtMs);
    if (!FJournal->Append(Bytes)) {
        CommitIntake(&Journal);  // cannot be: a mark is small
    }
}

void TSqliteMessageStore::OpenIntake(bool aJournal)
{
    std::lock_guard Lock(FWriteLock);
    TWriter& W = Writer();  // open for writing, or raise
    {
        std::lock_guard Journal(FJournalLock);
        FJournal = std::make_unique<TIntakeJournal>(IntakeFileName(), FFileName);
        FPending = std::make_unique<TIntakePending>();
        FIntakeBehind = !FJournal->Empty();
    }
    ReplayIntake();
    if (!aJournal) {
        std::lock_guard Journal(FJournalLock);
        FJournal.reset();
        FPending.reset();
        std::error_code Ignored;  // a journal left behind is empty and harmless
        std::filesystem::remove(IntakeFileName(), Ignored);
        return;
    }
    {
        // Ids are given here from now on: past every row there is or was.
        TStmtUse S(W.LastInboxId);
        S->Step();
        const std::int64_t Last = S->Int(0);
        // A row written with SQL may hold the largest id there is.
        if (Last == INT64_MAX) {
            throw EStoreError(FFileName, SStoreNoIdLeft);
        }
        std::lock_guard Journal(FJournalLock);
        FPending->NextId = Last + 1;
    }
    StartCommitter();
    StopKeyScan();
    FKeyScanStop = false;
    FKeyScanner = std::thread([this] { ScanKeys(); });
    FJournaling = true;
}

void TSqliteMessageStore::ScanKeys()
{
    try {
        // Every key committed before this read began; those taken in since
        // come through the intake, which keeps them until the filter is made.
        TSqliteDb Db(FFileName, TSqliteDb::omReadOnly);
        Db.SetBusyTimeout(SqliteBusyTimeoutMs);
        TSqliteTransaction Tx(Db, false);
        std::size_t Count = 0;
        {
            TSqliteStmt S = Db.Prepare("SELECT count(*) FROM inbox WHERE msg_id <> ''");
            S.Step();
            Count = static_cast<std::size_t>(S.Int(0));
        }
        // Room for what there is and a good many more.
        auto Filter = std::make_shared<TIntakeKeyFilter>(2 * Count + 1000000);
        TSqliteStmt S = Db.Prepare("SELECT kind, account, msg_id, code FROM inbox WHERE msg_id <> ''");
        for (std::size_t Row = 0; S.Step(); ++Row) {
            if (Row % 4096 == 0 && FKeyScanStop.load()) {
                return;
            }
            Filter->Add(TIntakeKeyFilter::Hash(static_cast<int>(S.Int(0)), S.Bytes(1), S.Bytes(2), S.Bytes(3)));
        }
        std::lock_guard Journal(FJournalLock);
        if (!FPending) {
            return;
        }
        for (const std::uint64_t Key : FPending->Unfiltered) {
            Filter->Add(Key);
        }
        FPending->Unfiltered.clear();
        FPending->Unfiltered.shrink_to_fit();
        std::atomic_store(&FKeyFilter, std::shared_ptr<TIntakeKeyFilter>(std::move(Filter)));
    } catch (const std::exception&) {
        // Without a filter every item is looked up in the file, as it is
        // while this runs: slower, never wrong.
    }
}

void TSqliteMessageStore::StopKeyScan()
{
    FKeyScanStop = true;
    if (FKeyScanner.joinable()) {
        FKeyScanner.join();
    }
    std::atomic_store(&FKeyFilter, std::shared_ptr<TIntakeKeyFilter>());
}

// One record put into the file with the id it was given, handled already
// at aProcessedAtMs when given; a row that is there already (committed
// before the process died, or before the journal was cleared) is left
// alone. False when the row was not made here, so a mark still needs doing.
bool TSqliteMessageStore::CommitRecord(TWriter& W, const TIntakeRecord& aRecord,
                                       std::map<std::int64_t, std::int64_t>& aMoved,
                                       std::optional<std::int64_t> aProcessedAtMs)
{
    const TInboxItem& Item = aRecord.Item;
    const std::int64_t Kind = static_cast<std::int64_t>(Item.Kind);
    {
        TStmtUse S(W.ReplayPut);
        S->Bind(1, aRecord.Id).Bind(2, Kind).Bind(3, Item.Account).Bind(4, Item.MsgID).Bind(5, Item.Code);
        S->Bind(6, Item.From).Bind(7, Item.To).BindBlob(8, Item.Body).BindBlob(9, Item.Serialized);
        S->Bind(10, aRecord.AtMs);
        if (Item.Kind == TInboxKind::ikReport && Item.ReportAt != TStoreTime{}) {
            S->Bind(11, Item.ReportAccount.empty() ? Item.Account : Item.ReportAccount);
            S->Bind(12, Item.ReportType).Bind(13, ToMs(Item.ReportAt));
        }
        if (aProcessedAtMs) {
            S->Bind(14, *aProcessedAtMs);
        }
        S->Run();
    }
    if (W.Db.Changes() == 1) {
        ApplyNewReport(W.FindSubmissionId, W.ApplyReport, Item);
        return true;
    }
    {
        TStmtUse S(W.SameRow);
        S->Bind(1, aRecord.Id).Bind(2, Kind).Bind(3, Item.Account).Bind(4, Item.MsgID).Bind(5, Item.Code);
        S->Bind(6, Item.From).Bind(7, Item.To).BindBlob(8, Item.Body);
        if (S->Step()) {
            return false;
        }
    }
    TGroupWrite Write;
    Write.Item = &Item;
    Write.AtMs = aRecord.AtMs;
    RunOne(W, Write);
    aMoved[aRecord.Id] = Write.Result.Id;
    return false;
}

void TSqliteMessageStore::CommitMark(TWriter& W, std::int64_t aId, std::int64_t aAtMs,
                                     const std::map<std::int64_t, std::int64_t>& aMoved)
{
    const auto It = aMoved.find(aId);
    TStmtUse S(W.MarkProcessed);
    S->Bind(1, It == aMoved.end() ? aId : It->second).Bind(2, aAtMs).Run();
}

void TSqliteMessageStore::CommitIntake(std::unique_lock<std::mutex>* aHeld)
{
    std::unique_lock<std::mutex> Own(FJournalLock, std::defer_lock);
    std::unique_lock<std::mutex>& Journal = aHeld ? *aHeld : Own;
    if (!aHeld) {
        Journal.lock();
    }
    if (!FJournal || !FPending) {
        return;
    }
    TIntakePending& P = *FPending;
    if (P.Empty()) {
        P.Failing = false;
        return;
    }
    std::vector<std::shared_ptr<const TIntakeRecord>> Items;
    Items.reserve(P.Items.size());
    for (const auto& [Id, Record] : P.Items) {
        Items.push_back(Record);
    }
    std::unordered_map<std::int64_t, std::int64_t> Marks = P.Marks;
    P.CommittingMarks = std::move(P.Marks);
    P.Marks.clear();
    std::map<std::int64_t, std::int64_t> Moved = P.Moved;
    const std::size_t JournalEnd = FJournal->End();
    // Puts go on into the journal meanwhile, unless it is half full: then
    // they wait for this commit, after which it can be emptied.
    const bool Hold = aHeld || FJournal->End() > FJournal->Capacity() / 2;
    if (!Hold) {
        Journal.unlock();
    }
    try {
        TWriter& W = Writer();
        FJournal->LetOtherWritersIn();
        TSqliteTransaction Tx(W.Db, true);
        // An item handled before its commit is stored handled: one write
        // instead of an insert and an update.
        for (const auto& Record : Items) {
            const auto Mark = Marks.find(Record->Id);
            if (Mark == Marks.end()) {
                CommitRecord(W, *Record, Moved);
            } else if (CommitRecord(W, *Record, Moved, Mark->second)) {
                Marks.erase(Mark);
            }
        }
        for (const auto& [Id, AtMs] : Marks) {
            CommitMark(W, Id, AtMs, Moved);
        }
        Tx.Commit();
    } catch (...) {
        if (!Journal.owns_lock()) {
            Journal.lock();
        }
        // Still in the journal and still pending: the next commit tries again.
        for (const auto& Mark : P.CommittingMarks) {
            P.Marks.insert(Mark);
        }
        P.CommittingMarks.clear();
        P.Failing = true;
        throw;
    }
    if (!Journal.owns_lock()) {
        Journal.lock();
    }
    P.Moved = std::move(Moved);
    for (const auto& Record : Items) {
        if (!Record->Item.MsgID.empty()) {
            const auto [From, To] = P.Keys.equal_range(IntakeHash(Record->Item));
            for (auto It = From; It != To; ++It) {
                if (It->second == Record->Id) {
                    P.Keys.erase(It);
                    break;
                }
            }
        }
        P.Items.erase(Record->Id);
    }
    P.CommittingMarks.clear();
    P.Failing = false;
    ++FIntakeGeneration;
    // What came in meanwhile is only in the journal; it stays there. Records
    // committed already do no harm when the journal is read again.
    if (FJournal->End() == JournalEnd) {
        FJournal->Clear();
    }
}

void TSqliteMessageStore::ReplayIntake()
{
    if (!FIntakeBehind) {
        return;
    }
    TWriter& W = Writer();
    std::lock_guard Journal(FJournalLock);
    TSqliteTransaction Tx(W.Db, true);
    std::map<std::int64_t, std::int64_t> Moved;
    for (const std::string& Bytes : FJournal->Records()) {
        const std::optional<TIntakeRecord> Record = DecodeIntakeRecord(Bytes);
        if (!Record) {
            throw EStoreError(FFileName, "the intake journal \"" + IntakeFileName() +
                                             "\" holds a record this "
                                             "program cannot read");
        }
        if (Record->Kind == TIntakeRecord::irMark) {
            CommitMark(W, Record->Id, Record->AtMs, Moved);
        } else {
            CommitRecord(W, *Record, Moved);
        }
    }
    Tx.Commit();
    FJournal->Clear();
    FIntakeBehind = false;
}

void TSqliteMessageStore::SettleIntake()
{
    if (!FJournal) {
        return;
    }
    if (FIntakeBehind) {
        ReplayIntake();
    } else {
        CommitIntake();
    }
}

void TSqliteMessageStore::SettleIntakeForRead()
{
    if (!FJournaling.load()) {
        return;
    }
    std::lock_guard Lock(FWriteLock);
    try {
        SettleIntake();
    } catch (const std::exception&) {
        // The rows stay in the journal, and the next write raises this.
    }
}

void TSqliteMessageStore::RunCommitter()
{
    const auto Delay = std::chrono::milliseconds(IntakeCommitMs);
    std::unique_lock Lock(FCommitterLock);
    while (!FStop) {
        FCommitterWake.wait_for(Lock, Delay);
        if (FStop) {
            break;
        }
        Lock.unlock();
        {
            std::lock_guard Write(FWriteLock);
            try {
                SettleIntake();
            } catch (const std::exception&) {
                // Pending and in the journal still; the next round tries
                // again, and a put that finds no room raises this.
            }
        }
        CommitOutboxJournalQuietly();
        Lock.lock();
    }
}

void TSqliteMessageStore::StartCommitter()
{
    {
        std::lock_guard Stop(FCommitterLock);
        FStop = false;
    }
    if (!FCommitter.joinable()) {
        FCommitter = std::thread([this] { RunCommitter(); });
    }
}

void TSqliteMessageStore::StopCommitter()
{
    {
        std::lock_guard Lock(FCommitterLock);
        FStop = true;
    }
    FCommitterWake.notify_all();
    if (FCommitter.joinable()) {
        FCommitter.join();
    }
}

}  // namespace sorvik
