/*
 * Keeps received items and sent submissions in one SQLite file, with times as milliseconds since
 * the epoch. Open checks and migrates the file, then sets up two connections: one for writing,
 * with its statements prepared and guarded by FWriteLock, and a read-only one guarded by
 * FReadLock, which History alone uses, so a long listing does not hold up the receivers. An item
 * enters through Put, is listed by Unprocessed until MarkProcessed stamps it, and only then can
 * Purge remove it. A submission is recorded first and gets its delivery report later, found by
 * account and message id.
 */
#include "store/MessageStore.h"

#include <algorithm>
#include <iterator>

#include "store/Sqlite.h"

namespace sorvik {

namespace {

// Schema steps: entry N brings a file from version N to N + 1. A new file
// starts at version 0 and runs them all; each runs in the same transaction
// as the version change, so a file is never left half-migrated.
const char* const SchemaSteps[] = {
    // 0 -> 1
    R"sql(
CREATE TABLE inbox(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind INTEGER NOT NULL,
  account TEXT NOT NULL,
  msg_id TEXT NOT NULL,
  code TEXT NOT NULL,
  from_number TEXT NOT NULL,
  to_number TEXT NOT NULL,
  body BLOB NOT NULL,
  serialized BLOB NOT NULL,
  received_at INTEGER NOT NULL,
  processed_at INTEGER
);
CREATE UNIQUE INDEX inbox_key ON inbox(kind, account, msg_id, code);
CREATE INDEX inbox_unprocessed ON inbox(id) WHERE processed_at IS NULL;
CREATE INDEX inbox_from_time ON inbox(from_number, received_at) WHERE kind = 0;
CREATE INDEX inbox_time ON inbox(kind, received_at);
CREATE TABLE submission(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  msg_id TEXT NOT NULL,
  account TEXT NOT NULL,
  to_number TEXT NOT NULL,
  from_number TEXT NOT NULL,
  kind INTEGER NOT NULL,
  body TEXT NOT NULL,
  submitted_at INTEGER NOT NULL,
  accepted INTEGER NOT NULL,
  code TEXT NOT NULL,
  description TEXT NOT NULL,
  report_type TEXT,
  report_code TEXT,
  report_description TEXT,
  report_at INTEGER
);
CREATE INDEX submission_msg ON submission(account, msg_id);
CREATE INDEX submission_to_time ON submission(to_number, submitted_at);
CREATE INDEX submission_time ON submission(submitted_at);
)sql",
};
// A new schema version needs an entry here and one in SetVersionSql: Migrate indexes both with the
// version it starts from.
static_assert(std::size(SchemaSteps) == TMessageStore::SchemaVersion);

// PRAGMA takes no parameters; these are the only version texts ever written.
const char* const SetVersionSql[] = {"PRAGMA user_version = 1"};
static_assert(std::size(SetVersionSql) == TMessageStore::SchemaVersion);

// Ten seconds for a connection to wait on a lock held by another connection or process before its
// call fails.
constexpr int BusyTimeoutMs = 10000;
constexpr std::int64_t MsPerDay = 24LL * 60 * 60 * 1000;

// Anything finer than a millisecond is cut off, so a time read back can differ slightly from the
// one that was stored.
std::int64_t ToMs(TStoreTime aTime)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(aTime.time_since_epoch()).count();
}

TStoreTime FromMs(std::int64_t aMs)
{
    return TStoreTime(std::chrono::milliseconds(aMs));
}

// ReadInbox fetches these by position, so a column added or moved here must be moved there too.
constexpr const char* InboxColumns =
    "id, kind, account, msg_id, code, from_number, to_number, body, serialized, received_at, processed_at";

// A kind other than 1 reads as a message. The table has no columns for the item's ReportAccount,
// ReportType and ReportAt, so they keep their defaults here, and of processed_at only its presence
// is passed on.
TInboxItem ReadInbox(const TSqliteStmt& S)
{
    TInboxItem Item;
    Item.Id = S.Int(0);
    Item.Kind = S.Int(1) == 1 ? TInboxKind::ikReport : TInboxKind::ikMessage;
    Item.Account = S.Bytes(2);
    Item.MsgID = S.Bytes(3);
    Item.Code = S.Bytes(4);
    Item.From = S.Bytes(5);
    Item.To = S.Bytes(6);
    Item.Body = S.Bytes(7);
    Item.Serialized = S.Bytes(8);
    Item.ReceivedAt = FromMs(S.Int(9));
    Item.Processed = !S.IsNull(10);
    return Item;
}

// Fourteen columns, positions 0 to 13, read by ReadSubmission. The FindSubmission statement
// appends id after them, which puts it at position 14, where ApplyReport reads it; a new column
// here shifts that number.
constexpr const char* SubmissionColumns =
    "msg_id, account, to_number, from_number, kind, body, submitted_at, accepted, code, description, "
    "report_type, report_code, report_description, report_at";

TSubmission ReadSubmission(const TSqliteStmt& S)
{
    TSubmission Sub;
    Sub.MsgID = S.Bytes(0);
    Sub.Account = S.Bytes(1);
    Sub.To = S.Bytes(2);
    Sub.From = S.Bytes(3);
    switch (S.Int(4)) {
    case 1: Sub.Kind = TSubmitKind::skBinary; break;
    case 2: Sub.Kind = TSubmitKind::skSimple; break;
    default: Sub.Kind = TSubmitKind::skText; break;
    }
    Sub.Body = S.Bytes(5);
    Sub.SubmittedAt = FromMs(S.Int(6));
    Sub.Accepted = S.Int(7) != 0;
    Sub.Code = S.Bytes(8);
    Sub.Description = S.Bytes(9);
    // report_at alone decides whether there is a report: ApplyReport sets the four report columns
    // together, and they are NULL until then.
    Sub.HasReport = !S.IsNull(13);
    if (Sub.HasReport) {
        Sub.ReportType = S.Bytes(10);
        Sub.ReportCode = S.Bytes(11);
        Sub.ReportDescription = S.Bytes(12);
        Sub.ReportAt = FromMs(S.Int(13));
    }
    return Sub;
}

// Joins fixed pieces of SQL. Values must never pass through here; they are bound as parameters.
std::string Sql(std::initializer_list<std::string_view> aParts)
{
    std::string Text;
    for (std::string_view Part : aParts) {
        Text += Part;
    }
    return Text;
}

}  // namespace

// The write connection and its statements, prepared once at open: the
// receivers call Put for every message, so it must not parse SQL each time.
struct TMessageStore::TWriter {
    // Must stay the first member: members are built in this order and destroyed in reverse, so the
    // connection exists before a statement is prepared on it and outlives them all.
    TSqliteDb Db;
    TSqliteStmt Put;
    TSqliteStmt FindKey;
    TSqliteStmt MarkProcessed;
    TSqliteStmt Unprocessed;
    TSqliteStmt Record;
    TSqliteStmt FindSubmission;
    TSqliteStmt ApplyReport;

    // The tables must exist by now, or preparing fails; Open therefore migrates first. Put returns
    // a row only when it inserted one, which is how a duplicate shows. MarkProcessed touches only
    // unstamped rows, so the first time stays and a repeated call changes nothing. FindSubmission
    // takes the highest id when an account has used a message id more than once.
    explicit TWriter(TSqliteDb aDb)
        : Db(std::move(aDb)),
          Put(Db.Prepare(
              "INSERT INTO inbox(kind, account, msg_id, code, from_number, to_number, body, serialized, received_at) "
              "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
              "ON CONFLICT(kind, account, msg_id, code) DO NOTHING RETURNING id")),
          FindKey(Db.Prepare("SELECT id, processed_at IS NOT NULL FROM inbox "
                             "WHERE kind = ?1 AND account = ?2 AND msg_id = ?3 AND code = ?4")),
          MarkProcessed(Db.Prepare("UPDATE inbox SET processed_at = ?2 WHERE id = ?1 AND processed_at IS NULL")),
          Unprocessed(Db.Prepare(Sql({"SELECT ", InboxColumns, " FROM inbox WHERE processed_at IS NULL ORDER BY id"}))),
          Record(Db.Prepare(
              "INSERT INTO submission(msg_id, account, to_number, from_number, kind, body, submitted_at, accepted, "
              "code, description) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) RETURNING id")),
          FindSubmission(Db.Prepare(Sql({"SELECT ", SubmissionColumns, ", id FROM submission ",
                                         "WHERE account = ?1 AND msg_id = ?2 ORDER BY id DESC LIMIT 1"}))),
          // A report older than the one already recorded (reports may arrive
          // out of order) does not overwrite it.
          ApplyReport(Db.Prepare("UPDATE submission SET report_type = ?2, report_code = ?3, report_description = ?4, "
                                 "report_at = ?5 WHERE id = ?1 AND (report_at IS NULL OR report_at <= ?5)"))
    {
    }
};

// Has no prepared statements, because the text of History's queries changes with the filter.
struct TMessageStore::TReader {
    TSqliteDb Db;
};

TMessageStore::TMessageStore() = default;

// Defined here, where TWriter and TReader are complete types, as destroying the pointers to them
// requires.
TMessageStore::~TMessageStore() = default;

namespace {

std::int64_t ReadVersion(TSqliteDb& aDb)
{
    TSqliteStmt S = aDb.Prepare("PRAGMA user_version");
    S.Step();
    return S.Int(0);
}

// Refuses only a newer schema; an older one passes and is left to Migrate.
void CheckVersion(TSqliteDb& aDb)
{
    std::int64_t Version = ReadVersion(aDb);
    if (Version > TMessageStore::SchemaVersion) {
        throw EStoreError(aDb.FileName(), std::string(SStoreNewerSchema) + " (schema " + std::to_string(Version) +
                                              ", this program knows " + std::to_string(TMessageStore::SchemaVersion) +
                                              ")");
    }
}

// Brings the schema up to date inside one write transaction.
void Migrate(TSqliteDb& aDb)
{
    // The usual case, settled without taking the write lock.
    if (ReadVersion(aDb) == TMessageStore::SchemaVersion) {
        return;
    }
    TSqliteTransaction Tx(aDb, true);
    // Another process may have migrated it while this one waited for the lock.
    CheckVersion(aDb);
    // The version is read again under the lock. A new file is at 0, runs step 0 and becomes
    // version 1; if another process has just done that, the loop does not run at all.
    for (std::int64_t Version = ReadVersion(aDb); Version < TMessageStore::SchemaVersion; ++Version) {
        aDb.Exec(SchemaSteps[Version]);
        aDb.Exec(SetVersionSql[Version]);
    }
    Tx.Commit();
}

}  // namespace

// Takes both locks, so no other call is under way while the connections are replaced. The old ones
// go first: if anything below throws, the store stays closed, with the new name kept for later
// error messages.
void TMessageStore::Open(const std::string& aFileName, TStoreSync aSync)
{
    std::scoped_lock Lock(FWriteLock, FReadLock);
    FReader.reset();
    FWriter.reset();
    FFileName = aFileName;
    // SQLite would take an empty name as a request for a temporary database and lose everything on
    // closing.
    if (aFileName.empty()) {
        throw EStoreError(aFileName, SStoreCannotOpen);
    }
    TSqliteDb Db(aFileName, TSqliteDb::omReadWriteCreate);
    // SQLite may open a write-protected file for reading only instead of failing, so this has to
    // be asked.
    if (Db.IsReadOnly()) {
        throw EStoreError(aFileName, SStoreReadOnly);
    }
    Db.SetBusyTimeout(BusyTimeoutMs);
    // Reading the version first touches the file's header and nothing else: a
    // file that is not a database, or one from a newer program, is refused
    // here, before switching the journal rewrites that header.
    CheckVersion(Db);
    {
        TSqliteStmt S = Db.Prepare("PRAGMA journal_mode = WAL");
        if (!S.Step() || S.Bytes(0) != "wal") {
            throw EStoreError(aFileName, SStoreNoWal);
        }
    }
    // Holds for this connection only, so it is set at each open. In WAL mode, FULL flushes the log
    // at every commit; NORMAL does not, so a power cut can cost the latest commits but does not
    // damage the database.
    Db.Exec(aSync == TStoreSync::ssFull ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL");
    Migrate(Db);
    auto Writer = std::make_unique<TWriter>(std::move(Db));

    // Opened after the migration, because a read-only connection could neither create the file nor
    // its tables. The members are set last, so a failure here leaves neither connection behind.
    TSqliteDb ReadDb(aFileName, TSqliteDb::omReadOnly);
    ReadDb.SetBusyTimeout(BusyTimeoutMs);
    FReader = std::make_unique<TReader>(TReader{std::move(ReadDb)});
    FWriter = std::move(Writer);
}

// Waits for running calls to finish. Later calls that need a connection raise EStoreError until
// the next Open; closing twice does no harm.
void TMessageStore::Close()
{
    std::scoped_lock Lock(FWriteLock, FReadLock);
    FReader.reset();
    FWriter.reset();
}

bool TMessageStore::Active() const
{
    std::lock_guard Lock(FWriteLock);
    return FWriter != nullptr;
}

// The caller must hold FWriteLock and keep it as long as it uses the reference, since Open and
// Close destroy the object. Reader asks the same of FReadLock.
TMessageStore::TWriter& TMessageStore::Writer()
{
    if (!FWriter) {
        throw EStoreError(FFileName, SStoreClosed);
    }
    return *FWriter;
}

TMessageStore::TReader& TMessageStore::Reader()
{
    if (!FReader) {
        throw EStoreError(FFileName, SStoreClosed);
    }
    return *FReader;
}

// Stores an item once per kind, account, message id and code. If the first copy got row 7, a
// second one returns psDuplicate with id 7 and whether that row was already processed; the stored
// content is not changed.
TPutResult TMessageStore::Put(const TInboxItem& aItem)
{
    std::lock_guard Lock(FWriteLock);
    TWriter& W = Writer();
    // A default time, the epoch itself, counts as "not given" and becomes the present.
    TStoreTime At = aItem.ReceivedAt == TStoreTime{} ? std::chrono::system_clock::now() : aItem.ReceivedAt;
    const std::int64_t Kind = static_cast<std::int64_t>(aItem.Kind);
    {
        TStmtUse S(W.Put);
        S->Bind(1, Kind).Bind(2, aItem.Account).Bind(3, aItem.MsgID).Bind(4, aItem.Code);
        S->Bind(5, aItem.From).Bind(6, aItem.To).BindBlob(7, aItem.Body).BindBlob(8, aItem.Serialized);
        S->Bind(9, ToMs(At));
        if (S->Step()) {
            TPutResult Result{TPutStatus::psNew, S->Int(0), false};
            // The id is read first, while the statement stands on its row. SQLite commits a single
            // statement when it finishes, so it is run to its end before the item is reported as
            // new.
            S->Run();
            return Result;
        }
    }
    TStmtUse S(W.FindKey);
    S->Bind(1, Kind).Bind(2, aItem.Account).Bind(3, aItem.MsgID).Bind(4, aItem.Code);
    if (!S->Step()) {
        // The insert was refused by the key, so the row is there.
        throw EStoreError(FFileName, "an item was refused as a duplicate but is not stored");
    }
    return TPutResult{TPutStatus::psDuplicate, S->Int(0), S->Int(1) != 0};
}

void TMessageStore::MarkProcessed(std::int64_t aId)
{
    std::lock_guard Lock(FWriteLock);
    TStmtUse S(Writer().MarkProcessed);
    S->Bind(1, aId).Bind(2, ToMs(std::chrono::system_clock::now())).Run();
}

// Lists items in the order they were stored. It holds FWriteLock until the whole list is read, so
// Put waits meanwhile, and it leaves the items unprocessed.
std::vector<TInboxItem> TMessageStore::Unprocessed()
{
    std::lock_guard Lock(FWriteLock);
    TStmtUse S(Writer().Unprocessed);
    std::vector<TInboxItem> Items;
    while (S->Step()) {
        Items.push_back(ReadInbox(*S));
    }
    return Items;
}

namespace {

// The caller holds FWriteLock. Outside a transaction each call is a commit of its own.
std::int64_t Record(TSqliteStmt& aRecord, const TSubmission& aSub)
{
    TStmtUse S(aRecord);
    S->Bind(1, aSub.MsgID).Bind(2, aSub.Account).Bind(3, aSub.To).Bind(4, aSub.From);
    S->Bind(5, static_cast<std::int64_t>(aSub.Kind)).Bind(6, aSub.Body).Bind(7, ToMs(aSub.SubmittedAt));
    S->Bind(8, aSub.Accepted ? 1 : 0).Bind(9, aSub.Code).Bind(10, aSub.Description);
    S->Step();
    std::int64_t Id = S->Int(0);
    S->Run();
    return Id;
}

}  // namespace

std::int64_t TMessageStore::RecordSubmission(const TSubmission& aSub)
{
    std::lock_guard Lock(FWriteLock);
    return Record(Writer().Record, aSub);
}

// One transaction for the batch: the submissions are stored together or not at all, at the cost of
// a single commit.
void TMessageStore::RecordSubmissions(std::span<const TSubmission> aSubs)
{
    std::lock_guard Lock(FWriteLock);
    TWriter& W = Writer();
    TSqliteTransaction Tx(W.Db, true);
    for (const TSubmission& Sub : aSubs) {
        Record(W.Record, Sub);
    }
    Tx.Commit();
}

// Returns whether the submission is known, not whether the report was written. With a report of
// time 5000 recorded, one of time 4000 changes nothing and still gives true; another of time 5000
// replaces it. The lookup and the update share a write transaction, so no other writer can come
// between them.
bool TMessageStore::ApplyReport(const std::string& aAccount, const std::string& aRefMsgID, const std::string& aType,
                                const std::string& aCode, const std::string& aDescription, TStoreTime aTime)
{
    std::lock_guard Lock(FWriteLock);
    TWriter& W = Writer();
    TSqliteTransaction Tx(W.Db, true);
    std::int64_t Id = 0;
    {
        TStmtUse S(W.FindSubmission);
        S->Bind(1, aAccount).Bind(2, aRefMsgID);
        if (!S->Step()) {
            // Nothing has been written yet, so leaving without a commit loses nothing.
            return false;
        }
        Id = S->Int(14);
    }
    {
        TStmtUse S(W.ApplyReport);
        S->Bind(1, Id).Bind(2, aType).Bind(3, aCode).Bind(4, aDescription).Bind(5, ToMs(aTime)).Run();
    }
    Tx.Commit();
    return true;
}

std::optional<TSubmission> TMessageStore::FindSubmission(const std::string& aAccount, const std::string& aMsgID)
{
    std::lock_guard Lock(FWriteLock);
    TStmtUse S(Writer().FindSubmission);
    S->Bind(1, aAccount).Bind(2, aMsgID);
    if (!S->Step()) {
        return std::nullopt;
    }
    return ReadSubmission(*S);
}

std::vector<THistoryRow> TMessageStore::History(const THistoryFilter& aFilter)
{
    std::lock_guard Lock(FReadLock);
    TReader& R = Reader();
    std::vector<THistoryRow> Rows;
    // Needed before the query: SQLite reads a negative LIMIT as no limit, and the cast to an
    // unsigned size further down would turn it into a huge number.
    if (aFilter.Limit <= 0) {
        return Rows;
    }
    // Only fixed fragments make up the SQL; the number and the time are bound.
    // With a number, (number, time) indexes give the newest rows without a scan.
    auto Bind = [&aFilter](TSqliteStmt& S) {
        // The parameters are numbered, so ?3 stays the limit even when the number or the time is
        // left out of the SQL.
        if (aFilter.Number) {
            S.Bind(1, *aFilter.Number);
        }
        if (aFilter.Since) {
            S.Bind(2, ToMs(*aFilter.Since));
        }
        S.Bind(3, static_cast<std::int64_t>(aFilter.Limit));
    };
    // One read transaction: both halves see the same commit.
    TSqliteTransaction Tx(R.Db, false);
    // Each half may fetch the full limit, since the newest rows could all lie on one side: a limit
    // of 10 reads up to 20 rows.
    if (aFilter.Direction != THistoryDirection::hdReceived) {
        TSqliteStmt S = R.Db.Prepare(
            Sql({"SELECT ", SubmissionColumns, " FROM submission WHERE 1", aFilter.Number ? " AND to_number = ?1" : "",
                 aFilter.Since ? " AND submitted_at >= ?2" : "", " ORDER BY submitted_at DESC, id DESC LIMIT ?3"}));
        Bind(S);
        while (S.Step()) {
            THistoryRow Row;
            Row.Sent = true;
            Row.Submission = ReadSubmission(S);
            Row.Time = Row.Submission.SubmittedAt;
            Rows.push_back(std::move(Row));
        }
    }
    // Reports are left out. The condition kind = 0 is also what allows SQLite to use the partial
    // index inbox_from_time.
    if (aFilter.Direction != THistoryDirection::hdSent) {
        TSqliteStmt S = R.Db.Prepare(
            Sql({"SELECT ", InboxColumns, " FROM inbox WHERE kind = 0", aFilter.Number ? " AND from_number = ?1" : "",
                 aFilter.Since ? " AND received_at >= ?2" : "", " ORDER BY received_at DESC, id DESC LIMIT ?3"}));
        Bind(S);
        while (S.Step()) {
            THistoryRow Row;
            Row.Sent = false;
            Row.Received = ReadInbox(S);
            Row.Time = Row.Received.ReceivedAt;
            Rows.push_back(std::move(Row));
        }
    }
    Tx.Commit();
    // Each half is newest first already; merge them and keep the newest.
    std::stable_sort(Rows.begin(), Rows.end(),
                     [](const THistoryRow& A, const THistoryRow& B) { return A.Time > B.Time; });
    // With a limit of 2, sent rows at times 50 and 30 and received rows at 40 and 20 leave 50 and
    // 40. At equal times the stable sort keeps sent rows ahead of received ones.
    if (Rows.size() > static_cast<std::size_t>(aFilter.Limit)) {
        Rows.resize(static_cast<std::size_t>(aFilter.Limit));
    }
    return Rows;
}

// Zero or fewer days means keep everything. Once an item is removed its key is gone as well, so
// the same item arriving again would be stored as new.
std::int64_t TMessageStore::Purge(int aKeepDays, TStoreTime aNow)
{
    if (aKeepDays < 1) {
        return 0;
    }
    std::lock_guard Lock(FWriteLock);
    TWriter& W = Writer();
    // MsPerDay is 64 bits wide, which the product needs: 30 days are 2,592,000,000 ms, more than a
    // 32-bit int holds. A row exactly at the cutoff stays.
    const std::int64_t Cutoff = ToMs(aNow) - aKeepDays * MsPerDay;
    TSqliteTransaction Tx(W.Db, true);
    std::int64_t Removed = 0;
    {
        // Submissions go by age alone, whether or not a report has arrived.
        TSqliteStmt S = W.Db.Prepare("DELETE FROM submission WHERE submitted_at < ?1");
        S.Bind(1, Cutoff).Run();
        // Read straight after its own delete, because the next one replaces the count.
        Removed += W.Db.Changes();
    }
    {
        // Naming both kinds lets the (kind, received_at) index find the old rows.
        TSqliteStmt S =
            W.Db.Prepare("DELETE FROM inbox WHERE kind IN (0, 1) AND received_at < ?1 AND processed_at IS NOT NULL");
        // Unprocessed items stay however old they are, so history is never trimmed at the cost of
        // an item still to be handled.
        S.Bind(1, Cutoff).Run();
        Removed += W.Db.Changes();
    }
    Tx.Commit();
    return Removed;
}

}  // namespace sorvik
