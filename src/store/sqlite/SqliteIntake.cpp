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
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "store/IntakeRecord.h"
#include "store/sqlite/IntakeKeyFilter.h"
#include "store/sqlite/Journal.h"
#include "store/sqlite/JournalFile.h"
#include "store/sqlite/SqliteWriter.h"

namespace sorvik {

void TSqliteMessageStore::CloseIntake()
{
    FJournaling = false;
    StopKeyScan();
    FIntake.Close([this] { SettleIntake(); });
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
    std::unique_ptr<TLookup> lookup;
    std::uint64_t epoch = 0;
    {
        std::lock_guard lock(FLookupLock);
        epoch = FLookupEpoch;
        if (!FLookups.empty()) {
            lookup = std::move(FLookups.back());
            FLookups.pop_back();
        }
    }
    if (!lookup) {
        TSqliteDb db(FFileName, TSqliteDb::omReadOnly);
        db.SetBusyTimeout(SqliteBusyTimeoutMs);
        lookup = std::make_unique<TLookup>(std::move(db));
    }
    TStoredKey found;
    {
        TStmtUse s(lookup->FindKey[static_cast<std::size_t>(aItem.Kind)]);
        s->Bind(2, aItem.Account).Bind(3, aItem.MsgID).Bind(4, aItem.Code);
        while (s->Step()) {
            if (s->Bytes(2) == aItem.From && s->Bytes(3) == aItem.To && s->Bytes(4) == aItem.Body) {
                found.Id = s->Int(0);
                if (!s->IsNull(1)) {
                    found.ProcessedAtMs = s->Int(1);
                }
            } else {
                found.Reused = true;
            }
        }
    }
    std::lock_guard lock(FLookupLock);
    if (epoch == FLookupEpoch) {
        FLookups.push_back(std::move(lookup));  // else the store closed meanwhile
    }
    return found;
}

void TSqliteMessageStore::CloseLookups()
{
    std::vector<std::unique_ptr<TLookup>> closing;
    {
        std::lock_guard lock(FLookupLock);
        ++FLookupEpoch;
        closing.swap(FLookups);
    }
}

TPutResult TSqliteMessageStore::IntakePut(const TInboxItem& aItem)
{
    std::uint64_t flushAfter = 0;
    const TPutResult result = JournalPut(aItem, flushAfter);
    if (flushAfter != 0) {
        AwaitIntakeCommit(result, flushAfter);
    }
    return result;
}

void TSqliteMessageStore::AwaitIntakeCommit(const TPutResult& aResult, std::uint64_t aCommit)
{
    try {
        // A commit that runs meanwhile holds the write lock; the puts that
        // wait for it journal theirs, and the first of them to get the lock
        // commits them all: one flush for the group.
        std::lock_guard write(FWriteLock);
        {
            std::lock_guard journal(FIntake.Lock);
            if (!FIntake.Pending) {
                throw EStoreError(FFileName, SStoreClosed);
            }
            if (FIntake.Pending->Committed >= aCommit) {
                return;
            }
        }
        SettleIntake();
        std::lock_guard journal(FIntake.Lock);
        if (!FIntake.Pending || FIntake.Pending->Committed < aCommit) {
            throw EStoreError(FFileName, SStoreClosed);
        }
    } catch (...) {
        if (aResult.Status == TPutStatus::psNew) {
            std::lock_guard journal(FIntake.Lock);
            if (FIntake.Pending) {
                FIntake.Pending->Unanswered.insert(aResult.Id);
            }
        }
        throw;
    }
}

TPutResult TSqliteMessageStore::JournalPut(const TInboxItem& aItem, std::uint64_t& aFlushAfter)
{
    const bool keyed = !aItem.MsgID.empty();
    const std::uint64_t key = keyed ? IntakeHash(aItem) : 0;
    // The record is made before the lock is taken; its id is written in
    // under the lock.
    auto record = std::make_shared<TIntakeRecord>();
    record->Item = aItem;
    record->AtMs = aItem.ReceivedAt == TStoreTime{} ? ToMs(std::chrono::system_clock::now()) : ToMs(aItem.ReceivedAt);
    std::string bytes = EncodeIntakeRecord(*record);
    // Without the write lock at first. Only when the journal has no room,
    // the last commit failed, or a commit in between may have moved the item
    // out of the pending set before the look into the file saw it, is the
    // put made once more with the write lock, under which no commit runs
    // and the file stays as it is while it looks.
    if (auto result = JournalPutOnce(aItem, key, record, bytes, false, aFlushAfter)) {
        return *result;
    }
    std::lock_guard write(FWriteLock);
    return *JournalPutOnce(aItem, key, record, bytes, true, aFlushAfter);
}

std::optional<TPutResult> TSqliteMessageStore::JournalPutOnce(const TInboxItem& aItem, std::uint64_t aKey,
                                                              const std::shared_ptr<TIntakeRecord>& aRecord,
                                                              std::string& aBytes, bool aHeld,
                                                              std::uint64_t& aFlushAfter)
{
    const bool keyed = !aItem.MsgID.empty();
    const std::uint64_t key = aKey;
    const bool held = aHeld;
    TIntakeRecord* const record = aRecord.get();
    std::string& bytes = aBytes;
    // A commit in between moves items from the pending set into the
    // file: a look that may have missed both is made again.
    const std::uint64_t generation = FIntakeGeneration.load();
    // A key the filter has never seen is in the file nowhere.
    const std::shared_ptr<TIntakeKeyFilter> filter = std::atomic_load(&FKeyFilter);
    const bool unseen = filter && !filter->MayContain(key);
    const TStoredKey stored = keyed && !unseen ? LookUpStored(aItem) : TStoredKey{};
    std::unique_lock journal(FIntake.Lock);
    if (!FIntake.File || !FIntake.Pending) {
        throw EStoreError(FFileName, SStoreClosed);
    }
    if (FIntakeGeneration.load() != generation) {
        return std::nullopt;  // not with the write lock held: no commit runs
    }
    TIntakePending& p = *FIntake.Pending;
    bool reused = stored.Reused;
    std::optional<std::int64_t> duplicate = stored.Id;
    std::optional<std::int64_t> processedAtMs = stored.ProcessedAtMs;
    if (keyed) {
        const auto [from, to] = p.Keys.equal_range(key);
        for (auto it = from; it != to; ++it) {
            const TInboxItem& pending = p.Items.at(it->second)->Item;
            if (!SameKey(pending, aItem)) {
                continue;  // another key of the same hash
            }
            if (SameContent(pending, aItem)) {
                duplicate = it->second;
            } else {
                reused = true;
            }
        }
    }
    if (duplicate) {
        if (!processedAtMs) {
            processedAtMs = p.MarkedAt(*duplicate);
        }
        if (FIntakeFlushed) {
            // Confirmed again only once in the file, as it was first.
            aFlushAfter = p.Items.count(*duplicate) != 0 ? p.Snapshots + 1 : 0;
            if (p.Unanswered.erase(*duplicate) != 0) {
                return TPutResult{TPutStatus::psNew, *duplicate, false, {}, reused};
            }
        }
        TPutResult result{TPutStatus::psDuplicate, *duplicate, processedAtMs.has_value(), {}, false};
        if (processedAtMs) {
            result.ProcessedAt = FromMs(*processedAtMs);
        }
        return result;
    }
    if (p.NextId == INT64_MAX) {
        throw EStoreError(FFileName, SStoreNoIdLeft);  // a journal could not hold the one after it
    }
    record->Id = p.NextId;
    SetIntakeRecordId(bytes, record->Id);
    const auto take = [&] {
        ++p.NextId;
        if (keyed) {
            p.Keys.emplace(key, record->Id);
            // Loaded again under the lock, under which the filter is
            // published: no key falls between the two.
            if (const auto made = std::atomic_load(&FKeyFilter)) {
                made->Add(key);
            } else {
                p.Unfiltered.push_back(key);
            }
        }
        p.Items.emplace(record->Id, aRecord);
        aFlushAfter = FIntakeFlushed ? p.Snapshots + 1 : 0;
        return TPutResult{TPutStatus::psNew, record->Id, false, {}, reused};
    };
    // After a commit failed, nothing more is taken in until one succeeds:
    // while the file cannot be written the gateway keeps its items.
    if (!held && p.Failing) {
        return std::nullopt;
    }
    if (held && p.Failing) {
        CommitIntake(&journal);  // raises while it still fails
    }
    if (FIntake.File->Append(bytes)) {
        return take();
    }
    if (!held) {
        return std::nullopt;  // again, with the write lock, to commit first
    }
    CommitIntake(&journal);  // the journal is empty after it
    if (FIntake.File->Append(bytes)) {
        return take();
    }
    // Larger than the whole journal: safe only once committed, here.
    const TPutResult result = take();
    aFlushAfter = 0;
    try {
        CommitIntake(&journal);
    } catch (...) {
        if (keyed) {
            const auto [from, to] = p.Keys.equal_range(key);
            for (auto it = from; it != to; ++it) {
                if (it->second == result.Id) {
                    p.Keys.erase(it);
                    break;
                }
            }
        }
        p.Items.erase(result.Id);
        throw;
    }
    return result;
}

void TSqliteMessageStore::IntakeMark(std::int64_t aId)
{
    TIntakeRecord record;
    record.Kind = TIntakeRecord::irMark;
    record.Id = aId;
    record.AtMs = ToMs(std::chrono::system_clock::now());
    const std::string bytes = EncodeIntakeRecord(record);
    {
        std::lock_guard journal(FIntake.Lock);
        if (!FIntake.File || !FIntake.Pending) {
            throw EStoreError(FFileName, SStoreClosed);
        }
        if (FIntake.File->Append(bytes)) {
            FIntake.Pending->Marks.emplace(aId, record.AtMs);
            return;
        }
    }
    // The journal is full: committed with the rest, which empties it.
    std::lock_guard write(FWriteLock);
    std::unique_lock journal(FIntake.Lock);
    if (!FIntake.File || !FIntake.Pending) {
        throw EStoreError(FFileName, SStoreClosed);
    }
    CommitIntake(&journal);
    FIntake.Pending->Marks.emplace(aId, record.AtMs);
    if (!FIntake.File->Append(bytes)) {
        CommitIntake(&journal);  // cannot be: a mark is small
    }
}

void TSqliteMessageStore::OpenIntake(bool aJournal)
{
    std::lock_guard lock(FWriteLock);
    TWriter& w = Writer();  // open for writing, or raise
    FIntake.Attach(std::make_unique<TJournalFile>(IntakeFileName(), FFileName), std::make_unique<TIntakePending>());
    FIntakeBehind = !FIntake.File->Empty();
    ReplayIntake();
    if (!aJournal) {
        FIntake.Detach(true);  // a journal left behind is empty and harmless
        return;
    }
    {
        // Ids are given here from now on: past every row there is or was.
        TStmtUse s(w.LastInboxId);
        s->Step();
        const std::int64_t last = s->Int(0);
        // A row written with SQL may hold the largest id there is.
        if (last == INT64_MAX) {
            throw EStoreError(FFileName, SStoreNoIdLeft);
        }
        std::lock_guard journal(FIntake.Lock);
        FIntake.Pending->NextId = last + 1;
    }
    {
        TSqliteStmt s = w.Db.Prepare("PRAGMA synchronous");
        FIntakeFlushed = s.Step() && s.Int(0) >= 2;  // FULL or EXTRA: every commit is flushed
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
        TSqliteDb db(FFileName, TSqliteDb::omReadOnly);
        db.SetBusyTimeout(SqliteBusyTimeoutMs);
        TSqliteTransaction tx(db, false);
        std::size_t count = 0;
        {
            TSqliteStmt s = db.Prepare("SELECT count(*) FROM inbox WHERE msg_id <> ''");
            s.Step();
            count = static_cast<std::size_t>(s.Int(0));
        }
        // Room for what there is and a good many more.
        auto filter = std::make_shared<TIntakeKeyFilter>(2 * count + 1000000);
        TSqliteStmt s = db.Prepare("SELECT kind, account, msg_id, code FROM inbox WHERE msg_id <> ''");
        for (std::size_t row = 0; s.Step(); ++row) {
            if (row % 4096 == 0 && FKeyScanStop.load()) {
                return;
            }
            filter->Add(TIntakeKeyFilter::Hash(static_cast<int>(s.Int(0)), s.Bytes(1), s.Bytes(2), s.Bytes(3)));
        }
        std::lock_guard journal(FIntake.Lock);
        if (!FIntake.Pending) {
            return;
        }
        for (const std::uint64_t key : FIntake.Pending->Unfiltered) {
            filter->Add(key);
        }
        FIntake.Pending->Unfiltered.clear();
        FIntake.Pending->Unfiltered.shrink_to_fit();
        std::atomic_store(&FKeyFilter, std::shared_ptr<TIntakeKeyFilter>(std::move(filter)));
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
    const TInboxItem& item = aRecord.Item;
    const std::int64_t kind = static_cast<std::int64_t>(item.Kind);
    {
        TStmtUse s(W.ReplayPut);
        s->Bind(1, aRecord.Id).Bind(2, kind).Bind(3, item.Account).Bind(4, item.MsgID).Bind(5, item.Code);
        s->Bind(6, item.From).Bind(7, item.To).BindBlob(8, item.Body).BindBlob(9, item.Serialized);
        s->Bind(10, aRecord.AtMs);
        if (item.Kind == TInboxKind::ikReport && item.ReportAt != TStoreTime{}) {
            s->Bind(11, item.ReportAccount.empty() ? item.Account : item.ReportAccount);
            s->Bind(12, item.ReportType).Bind(13, ToMs(item.ReportAt));
        }
        if (aProcessedAtMs) {
            s->Bind(14, *aProcessedAtMs);
        }
        if (!item.PartKey.empty()) {
            s->BindBlob(15, item.PartKey).Bind(16, std::int64_t{item.PartIndex}).Bind(17, std::int64_t{item.PartCount});
        }
        s->Run();
    }
    if (W.Db.Changes() == 1) {
        ApplyNewReport(W.FindSubmissionId, W.NewestReport, W.ApplyReport, item);
        return true;
    }
    {
        TStmtUse s(W.SameRow);
        s->Bind(1, aRecord.Id).Bind(2, kind).Bind(3, item.Account).Bind(4, item.MsgID).Bind(5, item.Code);
        s->Bind(6, item.From).Bind(7, item.To).BindBlob(8, item.Body);
        if (s->Step()) {
            return false;
        }
    }
    TGroupWrite write;
    write.Item = &item;
    write.AtMs = aRecord.AtMs;
    RunOne(W, write);
    aMoved[aRecord.Id] = write.Result.Id;
    return false;
}

void TSqliteMessageStore::CommitMark(TWriter& W, std::int64_t aId, std::int64_t aAtMs,
                                     const std::map<std::int64_t, std::int64_t>& aMoved)
{
    const auto it = aMoved.find(aId);
    TStmtUse s(W.MarkProcessed);
    s->Bind(1, it == aMoved.end() ? aId : it->second).Bind(2, aAtMs).Run();
}

// What the intake supplies to the journals' commit protocol (see
// JournaledCommit.h).
struct TSqliteMessageStore::TIntakeBatch {
    struct TSnapshot {
        std::uint64_t Number = 0;
        std::vector<std::shared_ptr<const TIntakeRecord>> Items;
        std::unordered_map<std::int64_t, std::int64_t> Marks;
        std::map<std::int64_t, std::int64_t> Moved;
    };

    TSqliteMessageStore& Store;
    TIntakePending& P;

    bool Empty() const { return P.Empty(); }
    void Idle() { P.Committed = ++P.Snapshots; }
    TSnapshot Take()
    {
        TSnapshot snapshot;
        snapshot.Number = ++P.Snapshots;
        snapshot.Items.reserve(P.Items.size());
        for (const auto& [id, record] : P.Items) {
            snapshot.Items.push_back(record);
        }
        snapshot.Marks = P.Marks;
        P.CommittingMarks = std::move(P.Marks);
        P.Marks.clear();
        snapshot.Moved = P.Moved;
        return snapshot;
    }
    void Write(TSnapshot& aSnapshot)
    {
        TWriter& w = Store.Writer();
        Store.FIntake.File->LetOtherWritersIn();
        TSqliteTransaction tx(w.Db, true);
        // An item handled before its commit is stored handled: one write
        // instead of an insert and an update.
        std::unordered_map<std::int64_t, std::int64_t> marks = aSnapshot.Marks;
        for (const auto& record : aSnapshot.Items) {
            const auto mark = marks.find(record->Id);
            if (mark == marks.end()) {
                Store.CommitRecord(w, *record, aSnapshot.Moved);
            } else if (Store.CommitRecord(w, *record, aSnapshot.Moved, mark->second)) {
                marks.erase(mark);
            }
        }
        for (const auto& [id, atMs] : marks) {
            Store.CommitMark(w, id, atMs, aSnapshot.Moved);
        }
        tx.Commit();
    }
    void Failed(TSnapshot&)
    {
        // Still in the journal and still pending: the next commit tries again.
        for (const auto& mark : P.CommittingMarks) {
            P.Marks.insert(mark);
        }
        P.CommittingMarks.clear();
    }
    void Committed(TSnapshot& aSnapshot)
    {
        P.Moved = std::move(aSnapshot.Moved);
        for (const auto& record : aSnapshot.Items) {
            if (!record->Item.MsgID.empty()) {
                const auto [from, to] = P.Keys.equal_range(IntakeHash(record->Item));
                for (auto it = from; it != to; ++it) {
                    if (it->second == record->Id) {
                        P.Keys.erase(it);
                        break;
                    }
                }
            }
            P.Items.erase(record->Id);
        }
        P.CommittingMarks.clear();
        P.Committed = aSnapshot.Number;
        ++Store.FIntakeGeneration;
    }
    bool& Failing() { return P.Failing; }
};

void TSqliteMessageStore::CommitIntake(std::unique_lock<std::mutex>* aHeld)
{
    std::unique_lock<std::mutex> own(FIntake.Lock, std::defer_lock);
    std::unique_lock<std::mutex>& journal = aHeld ? *aHeld : own;
    if (!aHeld) {
        journal.lock();
    }
    if (!FIntake.File || !FIntake.Pending) {
        return;
    }
    TIntakeBatch batch{*this, *FIntake.Pending};
    FIntake.Commit(journal, aHeld != nullptr, batch);
}

void TSqliteMessageStore::ReplayIntake()
{
    if (!FIntakeBehind) {
        return;
    }
    TWriter& w = Writer();
    std::lock_guard journal(FIntake.Lock);
    const auto commit = [&](const std::vector<TIntakeRecord>& aRecords) {
        TSqliteTransaction tx(w.Db, true);
        std::map<std::int64_t, std::int64_t> moved;
        for (const TIntakeRecord& record : aRecords) {
            if (record.Kind == TIntakeRecord::irMark) {
                CommitMark(w, record.Id, record.AtMs, moved);
            } else {
                CommitRecord(w, record, moved);
            }
        }
        tx.Commit();
    };
    ReplayJournal<TIntakeRecord>(*FIntake.File, FFileName, "intake journal", DecodeIntakeRecord, commit);
    FIntakeBehind = false;
}

void TSqliteMessageStore::SettleIntake()
{
    if (!FIntake.File) {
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
    std::lock_guard lock(FWriteLock);
    try {
        SettleIntake();
    } catch (const std::exception&) {
        // The rows stay in the journal, and the next write raises this.
    }
}

}  // namespace sorvik
