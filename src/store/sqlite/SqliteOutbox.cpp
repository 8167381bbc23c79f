// The outbox's methods of the message store: on its write connection for
// changes and its read connection for lookups, under the same locks as
// the rest of the store.
#include <algorithm>
#include <array>
#include <climits>

#include "store/sqlite/IntakeJournal.h"
#include "store/sqlite/Sqlite.h"
#include "store/sqlite/SqliteMessageStore.h"
#include "store/sqlite/SqliteWriter.h"

namespace sorvik {

namespace {

constexpr std::array<const char*, 5> kStateNames = {"queued", "sending", "accepted", "refused", "failed"};

constexpr const char* kColumns =
    "SELECT id, to_number, from_number, binary, body, udh, validity, priority, report, pid, immediate, state, "
    "msg_id, account, attempts, queued_at, next_at, detail FROM outbox ";

// Values of the int columns a program may have written anything into are
// kept as they are when they are ints; the sender checks them before it
// submits. What is not (a text, a fraction, a number beyond an int) reads
// as -1, which no column allows, and is named in Unreadable.
int SmallInt(std::int64_t aValue)
{
    return static_cast<int>(std::clamp<std::int64_t>(aValue, -1000000, 1000000));
}

void Unreadable(TOutboxMessage& aRow, const char* aColumn)
{
    if (aRow.Unreadable.empty()) {
        aRow.Unreadable = aColumn;
    }
}

int ColumnInt(const TSqliteStmt& S, int aColumn, const char* aName, TOutboxMessage& aRow)
{
    const std::optional<std::int64_t> Value = S.WholeInt(aColumn);
    if (!Value || *Value < INT_MIN || *Value > INT_MAX) {
        Unreadable(aRow, aName);
        return -1;
    }
    return static_cast<int>(*Value);
}

bool ColumnFlag(const TSqliteStmt& S, int aColumn, const char* aName, TOutboxMessage& aRow)
{
    const std::optional<std::int64_t> Value = S.WholeInt(aColumn);
    if (!Value || (*Value != 0 && *Value != 1)) {
        Unreadable(aRow, aName);
        return false;
    }
    return *Value == 1;
}

TOutboxMessage ReadRow(const TSqliteStmt& S)
{
    TOutboxMessage M;
    M.Id = S.Int(0);
    M.To = S.Bytes(1);
    M.From = S.Bytes(2);
    M.Binary = ColumnFlag(S, 3, "binary", M);
    M.Body = S.Bytes(4);
    M.WithUDH = ColumnFlag(S, 5, "udh", M);
    M.Validity = ColumnInt(S, 6, "validity", M);
    M.Priority = ColumnInt(S, 7, "priority", M);
    M.Report = ColumnInt(S, 8, "report", M);
    M.PID = ColumnInt(S, 9, "pid", M);
    M.Immediate = ColumnFlag(S, 10, "immediate", M);
    M.State = OutboxStateFromName(S.Bytes(11)).value_or(TOutboxState::osQueued);
    M.MsgID = S.Bytes(12);
    M.Account = S.Bytes(13);
    M.Attempts = SmallInt(S.Int(14));
    M.QueuedAt = FromMs(S.Int(15));
    M.NextAt = FromMs(S.Int(16));
    M.Detail = S.Bytes(17);
    return M;
}

// A write transaction from the prepared BEGIN IMMEDIATE and COMMIT of the
// outbox's statements: Exec would parse them anew for every submission.
// Rolls back unless committed.
class TOutboxTransaction {
public:
    TOutboxTransaction(TSqliteDb& aDb, TSqliteStmt& aBegin, TSqliteStmt& aCommit) : FDb(aDb), FCommit(aCommit)
    {
        TStmtUse S(aBegin);
        S->Run();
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
        TStmtUse S(FCommit);
        S->Run();
        FOpen = false;
    }

private:
    TSqliteDb& FDb;
    TSqliteStmt& FCommit;
    bool FOpen = true;
};

void AddEvent(TSqliteStmt& aEvent, std::int64_t aId, std::int64_t aAtMs, const char* aState, const std::string& aDetail)
{
    TStmtUse S(aEvent);
    S->Bind(1, aId).Bind(2, aAtMs).Bind(3, aState).Bind(4, aDetail).Run();
}

}  // namespace

// Prepared once per connection: the sender and the HTTP interface run
// them for every row.
struct TSqliteMessageStore::TOutboxSql {
    TSqliteStmt Begin;
    TSqliteStmt Commit;
    TSqliteStmt Insert;
    TSqliteStmt Next;
    TSqliteStmt Claim;
    TSqliteStmt Settle;
    TSqliteStmt Event;
    TSqliteStmt Postpone;

    explicit TOutboxSql(TSqliteDb& aDb)
        : Begin(aDb.Prepare("BEGIN IMMEDIATE")),
          Commit(aDb.Prepare("COMMIT")),
          Insert(
              aDb.Prepare("INSERT INTO outbox(to_number, from_number, binary, body, udh, validity, priority, "
                          "report, pid, immediate, queued_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)")),
          Next(aDb.Prepare(std::string(kColumns) + "WHERE state IN ('queued', 'sending') ORDER BY id LIMIT 1")),
          Claim(aDb.Prepare("UPDATE outbox SET state = 'sending', msg_id = ?2, account = ?3, attempts = ?4, "
                            "updated_at = ?5 WHERE id = ?1")),
          Settle(aDb.Prepare("UPDATE outbox SET state = ?2, detail = ?3, next_at = ?4, updated_at = ?5 WHERE id = ?1")),
          Event(aDb.Prepare("INSERT INTO outbox_event(outbox_id, at, state, detail) VALUES(?1, ?2, ?3, ?4)")),
          Postpone(aDb.Prepare("UPDATE outbox SET next_at = ?2 WHERE id = ?1"))
    {
    }
};

void TSqliteMessageStore::TOutboxSqlDelete::operator()(TOutboxSql* aSql) const
{
    delete aSql;
}

TSqliteMessageStore::TOutboxSql& TSqliteMessageStore::OutboxSql()
{
    TSqliteDb& Db = Writer().Db;
    if (!FOutboxSql)
        FOutboxSql.reset(new TOutboxSql(Db));
    return *FOutboxSql;
}

const char* OutboxStateName(TOutboxState aState)
{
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
    if (auto Ids = EnqueueJournaled(aMessages)) {
        return std::move(*Ids);
    }
    const auto Turn = WriterTurn();
    std::lock_guard Lock(FWriteLock);
    TSqliteDb& Db = WriterDb();
    TOutboxSql& Sql = OutboxSql();
    TOutboxTransaction Tx(Db, Sql.Begin, Sql.Commit);
    TSqliteStmt& S = Sql.Insert;
    std::vector<std::int64_t> Ids;
    Ids.reserve(aMessages.size());
    const std::int64_t Now = ToMs(std::chrono::system_clock::now());
    for (const TOutboxMessage& M : aMessages) {
        TStmtUse U(S);
        U->Bind(1, M.To).Bind(2, M.From).Bind(3, M.Binary ? 1 : 0).Bind(4, M.Body).Bind(5, M.WithUDH ? 1 : 0);
        U->Bind(6, M.Validity).Bind(7, M.Priority).Bind(8, M.Report).Bind(9, M.PID).Bind(10, M.Immediate ? 1 : 0);
        U->Bind(11, Now);
        U->Run();
        Ids.push_back(Db.LastInsertId());
    }
    Tx.Commit();
    return Ids;
}

TOutboxClaim TSqliteMessageStore::ClaimNext(const std::string& aAccount, std::string (*aNewMsgID)(), TStoreTime aNow,
                                            std::optional<std::chrono::milliseconds> aLongestWait)
{
    const auto Turn = WriterTurn();
    std::lock_guard Lock(FWriteLock);
    TSqliteDb& Db = WriterDb();
    TOutboxSql& Sql = OutboxSql();
    TOutboxTransaction Tx(Db, Sql.Begin, Sql.Commit);
    std::optional<TOutboxMessage> Row;
    {
        TStmtUse S(Sql.Next);
        if (S->Step())
            Row = ReadRow(*S);
    }
    TOutboxClaim Claim;
    if (!Row)
        return Claim;
    // In order: a row that waits for its retry holds back those after it;
    // never for longer than a retry ever waits.
    if (aLongestWait && Row->NextAt > aNow + *aLongestWait) {
        const TStoreTime Latest = aNow + *aLongestWait;
        TStmtUse S(Sql.Postpone);
        S->Bind(1, Row->Id).Bind(2, ToMs(Latest)).Run();
        Claim.BroughtForward.push_back(TOutboxPostponed{Row->Id, Row->NextAt, Latest});
        Row->NextAt = Latest;
    }
    if (Row->NextAt > aNow) {
        Claim.WaitUntil = Row->NextAt;
        if (!Claim.BroughtForward.empty())
            Tx.Commit();
        return Claim;
    }
    if (Row->MsgID.empty()) {
        Row->MsgID = aNewMsgID();
        Row->Account = aAccount;
    }
    Row->State = TOutboxState::osSending;
    ++Row->Attempts;
    const std::int64_t Now = ToMs(aNow);
    {
        TStmtUse S(Sql.Claim);
        S->Bind(1, Row->Id).Bind(2, Row->MsgID).Bind(3, Row->Account).Bind(4, Row->Attempts).Bind(5, Now).Run();
    }
    AddEvent(Sql.Event, Row->Id, Now, "sending",
             "attempt " + std::to_string(Row->Attempts) + ", Id:\"" + Row->MsgID + "\"");
    Tx.Commit();
    Claim.Message = std::move(Row);
    return Claim;
}

void TSqliteMessageStore::SettleOutbox(std::int64_t aId, TOutboxState aState, const std::string& aDetail,
                                       std::optional<TStoreTime> aRetryAt)
{
    const auto Turn = WriterTurn();
    std::lock_guard Lock(FWriteLock);
    TSqliteDb& Db = WriterDb();
    TOutboxSql& Sql = OutboxSql();
    TOutboxTransaction Tx(Db, Sql.Begin, Sql.Commit);
    const std::int64_t Now = ToMs(std::chrono::system_clock::now());
    const char* RowState = aRetryAt ? "queued" : OutboxStateName(aState);
    {
        TStmtUse S(Sql.Settle);
        S->Bind(1, aId).Bind(2, RowState).Bind(3, aDetail).Bind(4, aRetryAt ? ToMs(*aRetryAt) : 0).Bind(5, Now);
        S->Run();
    }
    AddEvent(Sql.Event, aId, Now, OutboxStateName(aState), aDetail);
    Tx.Commit();
}

std::optional<TOutboxMessage> TSqliteMessageStore::FindOutbox(std::int64_t aId)
{
    CommitOutboxJournalQuietly();
    std::lock_guard Lock(FReadLock);
    TSqliteStmt S = ReaderDb().Prepare(std::string(kColumns) + "WHERE id = ?1");
    S.Bind(1, aId);
    if (!S.Step())
        return std::nullopt;
    return ReadRow(S);
}

std::optional<TOutboxMessage> TSqliteMessageStore::FindOutboxByMsgID(const std::string& aMsgID)
{
    if (aMsgID.empty())
        return std::nullopt;
    CommitOutboxJournalQuietly();
    std::lock_guard Lock(FReadLock);
    TSqliteStmt S = ReaderDb().Prepare(std::string(kColumns) + "WHERE msg_id = ?1 ORDER BY id DESC LIMIT 1");
    S.Bind(1, aMsgID);
    if (!S.Step())
        return std::nullopt;
    return ReadRow(S);
}

std::vector<TOutboxEvent> TSqliteMessageStore::OutboxEvents(std::int64_t aId)
{
    CommitOutboxJournalQuietly();
    std::lock_guard Lock(FReadLock);
    TSqliteDb& Db = ReaderDb();
    // One read transaction: the row and its events as of one commit.
    TSqliteTransaction Tx(Db, false);
    std::vector<TOutboxEvent> Events;
    {
        TSqliteStmt S = Db.Prepare("SELECT queued_at FROM outbox WHERE id = ?1");
        S.Bind(1, aId);
        if (!S.Step())
            return Events;
        Events.push_back(TOutboxEvent{FromMs(S.Int(0)), "queued", ""});
    }
    TSqliteStmt S = Db.Prepare("SELECT at, state, detail FROM outbox_event WHERE outbox_id = ?1 ORDER BY id");
    S.Bind(1, aId);
    while (S.Step())
        Events.push_back(TOutboxEvent{FromMs(S.Int(0)), S.Bytes(1), S.Bytes(2)});
    Tx.Commit();
    return Events;
}

TOutboxCounts TSqliteMessageStore::CountOutbox()
{
    CommitOutboxJournalQuietly();
    std::lock_guard Lock(FReadLock);
    TSqliteStmt S = ReaderDb().Prepare("SELECT state, count(*) FROM outbox GROUP BY state");
    TOutboxCounts Counts;
    while (S.Step()) {
        Counts.Add(S.Bytes(0), S.Int(1));
    }
    return Counts;
}

}  // namespace sorvik
