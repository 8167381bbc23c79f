// The outbox's methods of the message store: on its write connection for
// changes and its read connection for lookups, under the same locks as
// the rest of the store.
#include <algorithm>
#include <array>
#include <climits>
#include <unordered_set>

#include "store/OutboxParts.h"
#include "store/StoreRows.h"
#include "store/sqlite/JournalFile.h"
#include "store/sqlite/Sqlite.h"
#include "store/sqlite/SqliteMessageStore.h"
#include "store/sqlite/SqliteWriter.h"

namespace sorvik {

namespace {

// Carries outgoing messages from submission to their final state. Enqueue stores them, ClaimNext
// picks the next one to send and marks it as sending, and SettleOutbox records the result or
// queues the row again for a retry. After a claim the row's id stays in InHand until SettleOutbox
// or ReleaseOutbox is called for it, and until then this connection does not claim it again. The
// changes run prepared statements in one transaction per call under FWriteLock. The lookups first
// have the journal's pending rows committed, then read under FReadLock.
constexpr std::array<const char*, 5> kStateNames = {"queued", "sending", "accepted", "refused", "failed"};

// Shared by the queries that end in ReadRow, so that it meets the same columns in the same order
// in each of them.
constexpr const char* kColumns = "SELECT " SORVIK_OUTBOX_COLUMNS " FROM outbox ";

TOutboxMessage ReadRow(const TSqliteStmt& S)
{
    return ReadOutbox(TSqliteRow(S));
}

// A write transaction from the prepared BEGIN IMMEDIATE and COMMIT of the
// outbox's statements: Exec would parse them anew for every submission.
// Rolls back unless committed.
class TOutboxTransaction {
public:
    // BEGIN IMMEDIATE takes SQLite's write lock at once, so what the transaction reads cannot be
    // changed by another connection before it writes. If Run throws here, the destructor does not
    // run and nothing is rolled back.
    TOutboxTransaction(TSqliteDb& aDb, TSqliteStmt& aBegin, TSqliteStmt& aCommit) : FDb(aDb), FCommit(aCommit)
    {
        TStmtUse s(aBegin);
        s->Run();
    }
    ~TOutboxTransaction()
    {
        if (FOpen) {
            FDb.Rollback();
        }
    }
    TOutboxTransaction(const TOutboxTransaction&) = delete;
    TOutboxTransaction& operator=(const TOutboxTransaction&) = delete;
    void Commit()
    {
        TStmtUse s(FCommit);
        s->Run();
        // Cleared only once COMMIT has run: if that throws, the destructor still rolls back.
        FOpen = false;
    }

private:
    TSqliteDb& FDb;
    TSqliteStmt& FCommit;
    bool FOpen = true;
};

// Callers run this inside their own transaction, so that the history entry and the change it
// describes are stored together or not at all.
void AddEvent(TSqliteStmt& aEvent, std::int64_t aId, std::int64_t aAtMs, const char* aState, const std::string& aDetail)
{
    TStmtUse s(aEvent);
    s->Bind(1, aId).Bind(2, aAtMs).Bind(3, aState).Bind(4, aDetail).Run();
}

}  // namespace

namespace {

// A claimed row's parts: made at its first claim, read back at every later
// one (the parts a first claim made, with those accepted since).
void ClaimParts(TSqliteStmt& aInsert, TSqliteStmt& aRead, TOutboxMessage& aRow, bool aFirst, std::string (*aNewMsgID)(),
                const TOutboxPartsPlan& aPlan)
{
    if (aFirst) {
        PlanOutboxParts(aRow, aNewMsgID, aPlan);
        // Stores the planned parts in the claim's transaction, numbered from 0. A rollback drops
        // them along with the row's new message id, so the next claim is a first one again.
        for (std::size_t i = 0; i < aRow.Parts.size(); ++i) {
            TStmtUse s(aInsert);
            s->Bind(1, aRow.Id).Bind(2, static_cast<std::int64_t>(i)).Bind(3, aRow.Parts[i].MsgID);
            s->Bind(4, static_cast<std::int64_t>(aRow.Reference)).Run();
        }
        return;
    }
    TStmtUse s(aRead);
    s->Bind(1, aRow.Id);
    // The statement orders by idx, so a part's position in the vector is the index that
    // SettleOutboxPart takes.
    while (s->Step()) {
        aRow.Parts.push_back(TOutboxPart{s->Bytes(0), s->Int(1) != 0});
        // Each part row carries the message's reference, so reading it again with every part gives
        // the same value.
        aRow.Reference = static_cast<std::uint8_t>(s->Int(2));
    }
}

}  // namespace

// Prepared once per connection: the sender and the HTTP interface run
// them for every row.
struct TSqliteMessageStore::TOutboxSql {
    TSqliteStmt Begin;
    TSqliteStmt Commit;
    TSqliteStmt Insert;
    // Rows in 'sending' are included so that those left unfinished by an earlier run are found
    // again; InHand tells them from the ones in flight now.
    TSqliteStmt Pending;
    TSqliteStmt Row;
    TSqliteStmt Claim;
    TSqliteStmt Settle;
    TSqliteStmt Event;
    // Sets next_at to whatever it is given. ClaimNext uses it to make a retry earlier, not later.
    TSqliteStmt Postpone;
    TSqliteStmt PartInsert;
    TSqliteStmt PartRead;
    TSqliteStmt PartSettle;

    explicit TOutboxSql(TSqliteDb& aDb)
        : Begin(aDb.Prepare("BEGIN IMMEDIATE")),
          Commit(aDb.Prepare("COMMIT")),
          Insert(aDb.Prepare("INSERT INTO outbox(to_number, from_number, binary, body, udh, validity, priority, "
                             "report, pid, immediate, queued_at, callback) "
                             "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)")),
          Pending(aDb.Prepare("SELECT id, to_number, next_at FROM outbox WHERE state IN ('queued', 'sending') "
                              "ORDER BY id")),
          Row(aDb.Prepare(std::string(kColumns) + "WHERE id = ?1")),
          Claim(aDb.Prepare("UPDATE outbox SET state = 'sending', msg_id = ?2, account = ?3, attempts = ?4, "
                            "updated_at = ?5 WHERE id = ?1")),
          Settle(aDb.Prepare("UPDATE outbox SET state = ?2, detail = ?3, next_at = ?4, updated_at = ?5 WHERE id = ?1")),
          Event(aDb.Prepare("INSERT INTO outbox_event(outbox_id, at, state, detail) VALUES(?1, ?2, ?3, ?4)")),
          Postpone(aDb.Prepare("UPDATE outbox SET next_at = ?2 WHERE id = ?1")),
          PartInsert(aDb.Prepare("INSERT INTO outbox_part(outbox_id, idx, msg_id, reference) VALUES(?1, ?2, ?3, ?4)")),
          PartRead(
              aDb.Prepare("SELECT msg_id, accepted, reference FROM outbox_part WHERE outbox_id = ?1 ORDER BY idx")),
          PartSettle(aDb.Prepare("UPDATE outbox_part SET accepted = 1 WHERE outbox_id = ?1 AND idx = ?2"))
    {
    }

    // The rows claimed on this connection and not yet settled: in flight
    // in one of the sender's sessions. Not claimed again while there;
    // forgotten with the connection, so that the next run sends them
    // again, with their ids.
    std::unordered_set<std::int64_t> InHand;
};

// TOutboxSql is a complete type only here, so its deletion has to be compiled here too.
void TSqliteMessageStore::TOutboxSqlDelete::operator()(TOutboxSql* aSql) const
{
    delete aSql;
}

// Prepares the statements on first use. Callers hold FWriteLock, which guards both the creation
// and the InHand set.
TSqliteMessageStore::TOutboxSql& TSqliteMessageStore::OutboxSql()
{
    TSqliteDb& db = Writer().Db;
    if (!FOutboxSql)
        FOutboxSql.reset(new TOutboxSql(db));
    return *FOutboxSql;
}

const char* OutboxStateName(TOutboxState aState)
{
    // The state's numeric value is the index, so kStateNames must keep the order of TOutboxState.
    // A value past the end makes at() throw.
    return kStateNames.at(static_cast<std::size_t>(aState));
}

std::optional<TOutboxState> OutboxStateFromName(const std::string& aName)
{
    for (std::size_t i = 0; i < kStateNames.size(); ++i)
        if (aName == kStateNames[i])
            return static_cast<TOutboxState>(i);
    return std::nullopt;
}

void TOutboxCounts::Add(const std::string& aStateName, std::int64_t aCount)
{
    // A name that is not in kStateNames is counted as queued, so the totals still cover every row.
    switch (OutboxStateFromName(aStateName).value_or(TOutboxState::osQueued)) {
    case TOutboxState::osQueued: Queued += aCount; break;
    case TOutboxState::osSending: Sending += aCount; break;
    case TOutboxState::osAccepted: Accepted += aCount; break;
    case TOutboxState::osRefused: Refused += aCount; break;
    case TOutboxState::osFailed: Failed += aCount; break;
    }
}

std::vector<std::int64_t> TSqliteMessageStore::Enqueue(const std::vector<TOutboxMessage>& aMessages)
{
    // No ids come back when journaling is off, the list is empty or the batch is too large for the
    // journal; the rows then take the direct path below.
    if (auto ids = EnqueueJournaled(aMessages)) {
        return std::move(*ids);
    }
    return FEnqueueGroup.Enqueue(aMessages,
                                 [this](const std::vector<TOutboxMessage>& aRows) { return EnqueueNow(aRows); });
}

// Stores the whole list in one transaction and returns the ids in the list's order. If one insert
// throws, none of the rows stay.
std::vector<std::int64_t> TSqliteMessageStore::EnqueueNow(const std::vector<TOutboxMessage>& aMessages)
{
    const auto turn = WriterTurn();
    std::lock_guard lock(FWriteLock);
    TSqliteDb& db = WriterDb();
    TOutboxSql& sql = OutboxSql();
    TOutboxTransaction tx(db, sql.Begin, sql.Commit);
    TSqliteStmt& s = sql.Insert;
    std::vector<std::int64_t> ids;
    ids.reserve(aMessages.size());
    const std::int64_t now = ToMs(std::chrono::system_clock::now());
    for (const TOutboxMessage& m : aMessages) {
        TStmtUse u(s);
        u->Bind(1, m.To).Bind(2, m.From).Bind(3, m.Binary ? 1 : 0).Bind(4, m.Body).Bind(5, m.WithUDH ? 1 : 0);
        u->Bind(6, m.Validity).Bind(7, m.Priority).Bind(8, m.Report).Bind(9, m.PID).Bind(10, m.Immediate ? 1 : 0);
        u->Bind(11, now).Bind(12, m.Callback);
        u->Run();
        // Must be read before the next insert on this connection replaces it.
        ids.push_back(db.LastInsertId());
    }
    tx.Commit();
    return ids;
}

// Walks the unfinished rows by id and claims the first that is due and not held back. With none to
// claim, WaitUntil is the earliest retry time among the rows passed over, or unset if none of them
// waits for a time.
TOutboxClaim TSqliteMessageStore::ClaimNext(const std::string& aAccount, std::string (*aNewMsgID)(), TStoreTime aNow,
                                            std::optional<std::chrono::milliseconds> aLongestWait,
                                            const TOutboxPartsPlan& aParts)
{
    const auto turn = WriterTurn();
    std::lock_guard lock(FWriteLock);
    TSqliteDb& db = WriterDb();
    TOutboxSql& sql = OutboxSql();
    TOutboxTransaction tx(db, sql.Begin, sql.Commit);
    TOutboxClaim claim;
    // In order per recipient: the first row still to send to a number
    // holds back the later ones to it, whether it is in flight or waits
    // for its retry (never for longer than a retry ever waits); rows to
    // other numbers go past it.
    std::optional<std::int64_t> chosen;
    std::vector<std::int64_t> late;
    {
        std::unordered_set<std::string> heldBack;
        const std::int64_t nowMs = ToMs(aNow);
        // Without a longest wait the limit is the largest value, so no row can count as late.
        const std::int64_t latestMs = aLongestWait ? ToMs(aNow + *aLongestWait) : LLONG_MAX;
        TStmtUse s(sql.Pending);
        while (!chosen && s->Step()) {
            const std::int64_t id = s->Int(0);
            // The insert has to come first, so that a row in hand still blocks its number. With
            // row 5 to A in hand, row 6 to A and row 7 to B, 5 registers A and is skipped, 6 finds
            // A taken, and 7 is considered.
            if (!heldBack.insert(s->Bytes(1)).second || sql.InHand.contains(id))
                continue;
            std::int64_t nextAt = s->Int(2);
            // With now at 1000 ms, a longest wait of 500 ms and next_at at 9000, the row is moved
            // to 1500. That is still ahead, so it sets the wait instead of being chosen.
            if (nextAt > latestMs) {
                late.push_back(id);
                claim.BroughtForward.push_back(TOutboxPostponed{id, FromMs(nextAt), FromMs(latestMs)});
                nextAt = latestMs;
            }
            if (nextAt > nowMs) {
                const TStoreTime at = FromMs(nextAt);
                if (!claim.WaitUntil || at < *claim.WaitUntil)
                    claim.WaitUntil = at;
                continue;
            }
            chosen = id;
        }
    }
    // The updates wait until the Pending query is finished, so that they do not change rows it is
    // still walking. The list is filled only when aLongestWait is set, so reading it here is
    // valid.
    for (const std::int64_t id : late) {
        TStmtUse s(sql.Postpone);
        s->Bind(1, id).Bind(2, ToMs(aNow + *aLongestWait)).Run();
    }
    if (!chosen) {
        // Without a commit the destructor rolls back, which loses nothing when no retry time was
        // changed.
        if (!late.empty())
            tx.Commit();
        return claim;
    }
    // Rows passed over before the chosen one may have set a time; a claim with a message carries
    // none.
    claim.WaitUntil.reset();
    std::optional<TOutboxMessage> row;
    {
        TStmtUse s(sql.Row);
        s->Bind(1, *chosen);
        if (s->Step())
            row = ReadRow(*s);
    }
    if (!row)
        return claim;
    // An empty message id means the row was never claimed. Later claims keep the stored id and
    // account, even when aAccount differs.
    const bool first = row->MsgID.empty();
    if (first) {
        row->MsgID = aNewMsgID();
        row->Account = aAccount;
    }
    // A long row's reference comes from the store's counter, in the claim's
    // transaction, unless the caller keeps its own.
    TOutboxPartsPlan plan = aParts;
    if (!plan.Reference) {
        plan.Reference = [this, &db](const std::string& aRowAccount, const std::string& aTo) {
            return NextConcatReferenceIn(db, aRowAccount, aTo);
        };
    }
    ClaimParts(sql.PartInsert, sql.PartRead, *row, first, aNewMsgID, plan);
    row->State = TOutboxState::osSending;
    // Counted and stored before the sending starts, so an attempt cut short by a crash counts too.
    ++row->Attempts;
    const std::int64_t now = ToMs(aNow);
    {
        TStmtUse s(sql.Claim);
        s->Bind(1, row->Id).Bind(2, row->MsgID).Bind(3, row->Account).Bind(4, row->Attempts).Bind(5, now).Run();
    }
    AddEvent(sql.Event, row->Id, now, "sending",
             "attempt " + std::to_string(row->Attempts) + ", Id:\"" + row->MsgID + "\"");
    tx.Commit();
    // Only after the commit: had it thrown, the row would be marked in hand with nobody to settle
    // it. The id is also needed before the row is moved away below.
    sql.InHand.insert(row->Id);
    claim.Message = std::move(row);
    return claim;
}

void TSqliteMessageStore::SettleOutbox(std::int64_t aId, TOutboxState aState, const std::string& aDetail,
                                       std::optional<TStoreTime> aRetryAt)
{
    const auto turn = WriterTurn();
    std::lock_guard lock(FWriteLock);
    TSqliteDb& db = WriterDb();
    TOutboxSql& sql = OutboxSql();
    TOutboxTransaction tx(db, sql.Begin, sql.Commit);
    const std::int64_t now = ToMs(std::chrono::system_clock::now());
    // With a retry time the row goes back to queued while its event keeps the actual outcome:
    // osFailed with a retry leaves the row "queued" and the event "failed".
    const char* rowState = aRetryAt ? "queued" : OutboxStateName(aState);
    {
        TStmtUse s(sql.Settle);
        s->Bind(1, aId).Bind(2, rowState).Bind(3, aDetail).Bind(4, aRetryAt ? ToMs(*aRetryAt) : 0).Bind(5, now);
        s->Run();
    }
    AddEvent(sql.Event, aId, now, OutboxStateName(aState), aDetail);
    tx.Commit();
    // Erased after the commit, so a result that could not be stored does not free the row for
    // another send.
    sql.InHand.erase(aId);
}

// Marks one part as accepted while the row stays in hand. A later claim reads the flag back
// through ClaimParts, so the sender can tell which parts are done.
void TSqliteMessageStore::SettleOutboxPart(std::int64_t aId, std::size_t aIndex)
{
    const auto turn = WriterTurn();
    std::lock_guard lock(FWriteLock);
    TSqliteDb& db = WriterDb();
    TOutboxSql& sql = OutboxSql();
    TOutboxTransaction tx(db, sql.Begin, sql.Commit);
    {
        TStmtUse s(sql.PartSettle);
        s->Bind(1, aId).Bind(2, static_cast<std::int64_t>(aIndex)).Run();
    }
    // Indexes start at 0 but the event text counts from 1: index 0 gives "part 1 accepted".
    AddEvent(sql.Event, aId, ToMs(std::chrono::system_clock::now()), "sending",
             "part " + std::to_string(aIndex + 1) + " accepted");
    tx.Commit();
}

// Gives up a claim without touching the file. The row stays 'sending', which the Pending query
// also selects, so the next ClaimNext can take it again under the same message id.
void TSqliteMessageStore::ReleaseOutbox(std::int64_t aId)
{
    std::lock_guard lock(FWriteLock);
    if (FOutboxSql)
        FOutboxSql->InHand.erase(aId);
}

std::optional<TOutboxMessage> TSqliteMessageStore::FindOutbox(std::int64_t aId)
{
    // Called before FReadLock is taken, since it takes the write lock itself. It swallows errors,
    // so after a failed commit the lookup may miss rows that are still only journaled.
    CommitOutboxJournalQuietly();
    std::lock_guard lock(FReadLock);
    TSqliteStmt s = ReaderDb().Prepare(std::string(kColumns) + "WHERE id = ?1");
    s.Bind(1, aId);
    if (!s.Step())
        return std::nullopt;
    return ReadRow(s);
}

std::optional<TOutboxMessage> TSqliteMessageStore::FindOutboxByMsgID(const std::string& aMsgID)
{
    // Rows not yet claimed have an empty message id, so an empty one identifies no message.
    if (aMsgID.empty())
        return std::nullopt;
    CommitOutboxJournalQuietly();
    std::lock_guard lock(FReadLock);
    // If several rows share the id, the one queued last wins.
    TSqliteStmt s = ReaderDb().Prepare(std::string(kColumns) + "WHERE msg_id = ?1 ORDER BY id DESC LIMIT 1");
    s.Bind(1, aMsgID);
    if (!s.Step())
        return std::nullopt;
    return ReadRow(s);
}

std::vector<TOutboxEvent> TSqliteMessageStore::OutboxEvents(std::int64_t aId)
{
    CommitOutboxJournalQuietly();
    std::lock_guard lock(FReadLock);
    TSqliteDb& db = ReaderDb();
    // One read transaction: the row and its events as of one commit.
    TSqliteTransaction tx(db, false);
    std::vector<TOutboxEvent> events;
    {
        TSqliteStmt s = db.Prepare("SELECT queued_at FROM outbox WHERE id = ?1");
        s.Bind(1, aId);
        if (!s.Step())
            return events;
        // Enqueuing writes no event row, so the first entry is made from queued_at. An unknown id
        // returns an empty list before this.
        events.push_back(TOutboxEvent{FromMs(s.Int(0)), "queued", ""});
    }
    TSqliteStmt s = db.Prepare("SELECT at, state, detail FROM outbox_event WHERE outbox_id = ?1 ORDER BY id");
    s.Bind(1, aId);
    while (s.Step())
        events.push_back(TOutboxEvent{FromMs(s.Int(0)), s.Bytes(1), s.Bytes(2)});
    tx.Commit();
    return events;
}

TOutboxCounts TSqliteMessageStore::CountOutbox()
{
    CommitOutboxJournalQuietly();
    std::lock_guard lock(FReadLock);
    // Returns a line only for states that have rows; Add sorts each into its counter by name.
    TSqliteStmt s = ReaderDb().Prepare("SELECT state, count(*) FROM outbox GROUP BY state");
    TOutboxCounts counts;
    while (s.Step()) {
        counts.Add(s.Bytes(0), s.Int(1));
    }
    return counts;
}

}  // namespace sorvik
