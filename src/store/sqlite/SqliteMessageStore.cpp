#include "store/sqlite/SqliteMessageStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <iterator>
#include <map>

#include "store/sqlite/IntakeJournal.h"
#include "store/IntakeRecord.h"
#include "store/sqlite/OutboxSchema.h"
#include "store/sqlite/Sqlite.h"
#include "store/sqlite/SqliteCheckpointer.h"
#include "store/sqlite/SqliteWriter.h"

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
    // 1 -> 2: an id alone no longer names an item, its content is part of
    // the key, and an empty id is no key at all; a report keeps what its
    // submission needs, so recording the submission later can apply it.
    R"sql(
ALTER TABLE inbox ADD COLUMN report_account TEXT;
ALTER TABLE inbox ADD COLUMN report_type TEXT;
ALTER TABLE inbox ADD COLUMN report_at INTEGER;
DROP INDEX inbox_key;
CREATE UNIQUE INDEX inbox_content_key ON inbox(kind, account, msg_id, code, from_number, to_number, body)
  WHERE msg_id <> '';
CREATE INDEX inbox_report ON inbox(report_account, msg_id, report_at) WHERE kind = 1 AND report_at IS NOT NULL;
)sql",
    // 2 -> 3: the outbox, which other programs fill (see SqliteOutbox.cpp).
    OutboxSchemaSql,
};
static_assert(std::size(SchemaSteps) == TSqliteMessageStore::SchemaVersion);

// PRAGMA takes no parameters; these are the only version texts ever written.
const char* const SetVersionSql[] = {"PRAGMA user_version = 1", "PRAGMA user_version = 2", "PRAGMA user_version = 3"};
static_assert(std::size(SetVersionSql) == TSqliteMessageStore::SchemaVersion);

constexpr std::int64_t MsPerDay = 24LL * 60 * 60 * 1000;

constexpr const char* InboxColumns =
    "id, kind, account, msg_id, code, from_number, to_number, body, serialized, "
    "received_at, processed_at, report_account, report_type, report_at";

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
    Item.ReportAccount = S.Bytes(11);
    Item.ReportType = S.Bytes(12);
    if (!S.IsNull(13)) {
        Item.ReportAt = FromMs(S.Int(13));
    }
    return Item;
}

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
    Sub.HasReport = !S.IsNull(13);
    if (Sub.HasReport) {
        Sub.ReportType = S.Bytes(10);
        Sub.ReportCode = S.Bytes(11);
        Sub.ReportDescription = S.Bytes(12);
        Sub.ReportAt = FromMs(S.Int(13));
    }
    return Sub;
}

std::string Sql(std::initializer_list<std::string_view> aParts)
{
    std::string Text;
    for (std::string_view Part : aParts) {
        Text += Part;
    }
    return Text;
}

}  // namespace

// One statement for each inbox kind, the kind written where "{}" stands.
std::array<TSqliteStmt, 2> ByKind(TSqliteDb& aDb, std::string_view aSql)
{
    const std::size_t At = aSql.find("{}");
    const auto For = [&](std::string_view aKind) {
        return aDb.Prepare(Sql({aSql.substr(0, At), aKind, aSql.substr(At + 2)}));
    };
    return {For("0"), For("1")};
}

TSqliteMessageStore::TWriter::TWriter(TSqliteDb aDb)
    : Db(std::move(aDb)),
      // The conflict target names the partial key, so an empty id never
      // conflicts: every such item is a row of its own.
      Put(Db.Prepare("INSERT INTO inbox(kind, account, msg_id, code, from_number, to_number, body, serialized, "
                     "received_at, report_account, report_type, report_at) "
                     "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) "
                     "ON CONFLICT(kind, account, msg_id, code, from_number, to_number, body) WHERE msg_id <> '' "
                     "DO NOTHING RETURNING id")),
      FindKey{ByKind(Db,
                     "SELECT id, processed_at FROM inbox WHERE kind = {} AND account = ?2 AND msg_id = ?3 "
                     "AND code = ?4 AND from_number = ?5 AND to_number = ?6 AND body = ?7 AND msg_id <> ''")},
      FindReused{ByKind(Db,
                        "SELECT 1 FROM inbox WHERE kind = {} AND account = ?2 AND msg_id = ?3 AND code = ?4 "
                        "AND msg_id <> '' AND id <> ?5 LIMIT 1")},
      MarkProcessed(Db.Prepare("UPDATE inbox SET processed_at = ?2 WHERE id = ?1 AND processed_at IS NULL")),
      Unprocessed(Db.Prepare(Sql({"SELECT ", InboxColumns, " FROM inbox WHERE processed_at IS NULL ORDER BY id"}))),
      UnprocessedPage(Db.Prepare(
          Sql({"SELECT ", InboxColumns, " FROM inbox WHERE processed_at IS NULL AND id > ?1 ORDER BY id LIMIT ?2"}))),
      Record(Db.Prepare(
          "INSERT INTO submission(msg_id, account, to_number, from_number, kind, body, submitted_at, accepted, "
          "code, description) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) RETURNING id")),
      FindSubmissionId(
          Db.Prepare("SELECT id FROM submission WHERE account = ?1 AND msg_id = ?2 ORDER BY id DESC LIMIT 1")),
      NewestReport(Db.Prepare("SELECT report_type, code, body, report_at FROM inbox "
                              "WHERE kind = 1 AND report_at IS NOT NULL AND report_account = ?1 AND msg_id = ?2 "
                              "ORDER BY report_at DESC, id DESC LIMIT 1")),
      // A report older than the one already recorded (reports may arrive
      // out of order) does not overwrite it.
      ApplyReport(Db.Prepare("UPDATE submission SET report_type = ?2, report_code = ?3, report_description = ?4, "
                             "report_at = ?5 WHERE id = ?1 AND (report_at IS NULL OR report_at <= ?5)")),
      PurgeSubmissions(Db.Prepare("DELETE FROM submission WHERE id IN "
                                  "(SELECT id FROM submission WHERE submitted_at < ?1 LIMIT ?2)")),
      // Naming both kinds lets the (kind, received_at) index find the old rows.
      PurgeInbox(Db.Prepare("DELETE FROM inbox WHERE id IN (SELECT id FROM inbox WHERE kind IN (0, 1) "
                            "AND received_at < ?1 AND processed_at IS NOT NULL LIMIT ?2)")),
      // A journal record puts its row back with the id it was given; a
      // row that is there already (committed before the process died)
      // is left alone.
      ReplayPut(Db.Prepare("INSERT OR IGNORE INTO inbox(id, kind, account, msg_id, code, from_number, to_number, "
                           "body, serialized, received_at, report_account, report_type, report_at, processed_at) "
                           "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)")),
      SameRow(Db.Prepare("SELECT 1 FROM inbox WHERE id = ?1 AND kind = ?2 AND account = ?3 AND msg_id = ?4 "
                         "AND code = ?5 AND from_number = ?6 AND to_number = ?7 AND body = ?8")),
      // The sequence remembers rows removed since, which ids never reuse.
      LastInboxId(Db.Prepare("SELECT max(coalesce((SELECT seq FROM sqlite_sequence WHERE name = 'inbox'), 0), "
                             "coalesce((SELECT max(id) FROM inbox), 0))"))
{
}

struct TSqliteMessageStore::TReader {
    TSqliteDb Db;
    TSqliteStmt FindSubmission;

    explicit TReader(TSqliteDb aDb)
        : Db(std::move(aDb)),
          FindSubmission(Db.Prepare(Sql({"SELECT ", SubmissionColumns, " FROM submission ",
                                         "WHERE account = ?1 AND msg_id = ?2 ORDER BY id DESC LIMIT 1"})))
    {
    }
};

TSqliteMessageStore::TSqliteMessageStore() = default;

TSqliteMessageStore::~TSqliteMessageStore()
{
    Close();
}

namespace {

std::int64_t ReadVersion(TSqliteDb& aDb)
{
    TSqliteStmt S = aDb.Prepare("PRAGMA user_version");
    S.Step();
    return S.Int(0);
}

[[noreturn]] void RaiseVersion(TSqliteDb& aDb, const char* aWhat, std::int64_t aVersion)
{
    throw EStoreError(aDb.FileName(), std::string(aWhat) + " (schema " + std::to_string(aVersion) +
                                          ", this program knows " + std::to_string(TSqliteMessageStore::SchemaVersion) +
                                          ")");
}

void CheckVersion(TSqliteDb& aDb)
{
    std::int64_t Version = ReadVersion(aDb);
    if (Version > TSqliteMessageStore::SchemaVersion) {
        RaiseVersion(aDb, SStoreNewerSchema, Version);
    }
}

// Brings the schema up to date inside one write transaction.
void Migrate(TSqliteDb& aDb)
{
    if (ReadVersion(aDb) == TSqliteMessageStore::SchemaVersion) {
        return;
    }
    TSqliteTransaction Tx(aDb, true);
    // Another process may have migrated it while this one waited for the lock.
    CheckVersion(aDb);
    for (std::int64_t Version = ReadVersion(aDb); Version < TSqliteMessageStore::SchemaVersion; ++Version) {
        aDb.Exec(SchemaSteps[Version]);
        aDb.Exec(SetVersionSql[Version]);
    }
    Tx.Commit();
}

// A device, a pipe or a folder is no store, nor is a link that leads nowhere
// (SQLite would create its target); checked before SQLite opens anything,
// so nothing is made beside such a path. Returns whether the file exists.
bool CheckRegular(const std::string& aFileName)
{
    struct stat St {};
    if (::stat(aFileName.c_str(), &St) == 0) {
        if (!S_ISREG(St.st_mode)) {
            throw EStoreError(aFileName, SStoreNotRegular);
        }
        return true;
    }
    if (errno == ENOENT && ::lstat(aFileName.c_str(), &St) == 0) {
        throw EStoreError(aFileName, SStoreNotRegular);
    }
    return false;
}

// A journal beside the store that is a pipe, a device, a folder or a link
// would hold up or mislead whoever opens it later (a reader of a pipe waits
// for a writer): refused when the store is opened, naming it.
void CheckJournalPlace(const std::string& aStoreName, const std::string& aFileName, const char* aKind)
{
    struct stat St {};
    if (::lstat(aFileName.c_str(), &St) == 0 && !S_ISREG(St.st_mode)) {
        throw EStoreError(aStoreName,
                          std::string("the ") + aKind + " \"" + aFileName + "\" cannot be used: not a regular file");
    }
}

// Sent and received texts are for this user alone, whatever the umask: a
// new store is made 0600 before SQLite opens it, and SQLite gives its -wal
// and -shm files the mode of the store. An existing file keeps its mode.
void MakePrivate(const std::string& aFileName)
{
    const int Fd = ::open(aFileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (Fd >= 0) {
        ::fchmod(Fd, 0600);  // the umask may have taken bits the mode had not
        ::close(Fd);
    }
    // Already there (made meanwhile, or found by CheckRegular), or not to be
    // made: SQLite's open reports what is wrong.
}

}  // namespace

void TSqliteMessageStore::CloseFor(const std::string& aFileName)
{
    CloseIntake();
    CloseOutboxJournal();
    FOutboxSql.reset();
    FReader.reset();
    FWriter.reset();
    FReadOnly = false;
    FFileName = aFileName;
    if (aFileName.empty()) {
        throw EStoreError(aFileName, SStoreCannotOpen);
    }
}

void TSqliteMessageStore::Open(const std::string& aFileName, TStoreSync aSync)
{
    StopCommitter();
    std::scoped_lock Lock(FWriteLock, FReadLock);
    CloseFor(aFileName);
    // A write past a file-size limit must fail as on a full disk, with an
    // error the caller sees, not end the process. Set at every open: a
    // caller may have put the default back in between.
    std::signal(SIGXFSZ, SIG_IGN);
    const bool Exists = CheckRegular(aFileName);
    CheckJournalPlace(aFileName, IntakeFileName(), "intake journal");
    CheckJournalPlace(aFileName, OutboxJournalFileName(), "outbox journal");
    if (!Exists) {
        MakePrivate(aFileName);
    }
    TSqliteDb Db(aFileName, TSqliteDb::omReadWriteCreate);
    if (Db.IsReadOnly()) {
        throw EStoreError(aFileName, SStoreReadOnly);
    }
    Db.SetBusyTimeout(SqliteBusyTimeoutMs);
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
    Db.Exec(aSync == TStoreSync::ssFull ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL");
    TSqliteCheckpointer::LimitWal(Db);
    Migrate(Db);
    auto Writer = std::make_unique<TWriter>(std::move(Db));
    Writer->Checkpointer = std::make_unique<TSqliteCheckpointer>(Writer->Db);

    TSqliteDb ReadDb(aFileName, TSqliteDb::omReadOnly);
    ReadDb.SetBusyTimeout(SqliteBusyTimeoutMs);
    FReader = std::make_unique<TReader>(std::move(ReadDb));
    FWriter = std::move(Writer);
    try {
        ReplayLeftOutboxJournal();
    } catch (...) {
        FReader.reset();
        FWriter.reset();
        throw;
    }
}

namespace {

// A connection that only reads, made for one read. With a -wal file there, a
// writer is at work (or died): the file is read through it, which needs no
// write access once the writer made the -shm file. Without one, everything
// is in the file itself and it is read as it stands, so that the reader
// makes no -wal or -shm file: in a folder it may not write it could not,
// and where it may, it would leave them behind, its own, in the way of the
// store's owner. A writer that starts meanwhile writes into a new -wal file
// first, which is why such a connection serves one read only.
TSqliteDb ConnectReader(const std::string& aFileName)
{
    std::error_code Ignored;
    const bool Wal = std::filesystem::exists(aFileName + "-wal", Ignored);
    TSqliteDb Db(aFileName, Wal ? TSqliteDb::omReadOnly : TSqliteDb::omImmutable);
    Db.SetBusyTimeout(SqliteBusyTimeoutMs);
    // The first read: SQLite looks at the file only now.
    const std::int64_t Version = ReadVersion(Db);
    if (Version < TSqliteMessageStore::SchemaVersion) {
        RaiseVersion(Db, SStoreOlderSchema, Version);
    }
    if (Version > TSqliteMessageStore::SchemaVersion) {
        RaiseVersion(Db, SStoreNewerSchema, Version);
    }
    return Db;
}

}  // namespace

void TSqliteMessageStore::OpenReadOnly(const std::string& aFileName)
{
    StopCommitter();
    std::scoped_lock Lock(FWriteLock, FReadLock);
    CloseFor(aFileName);
    if (!CheckRegular(aFileName)) {
        throw EStoreError(aFileName, SStoreNoFile);
    }
    FReader = std::make_unique<TReader>(ConnectReader(aFileName));
    FReadOnly = true;
    FFreshReader = true;
}

void TSqliteMessageStore::Close()
{
    StopCommitter();
    std::scoped_lock Lock(FWriteLock, FReadLock);
    CloseIntake();
    CloseOutboxJournal();
    FOutboxSql.reset();
    FReader.reset();
    FWriter.reset();
    FReadOnly = false;
}

bool TSqliteMessageStore::Active() const
{
    std::lock_guard Lock(FWriteLock);
    return FWriter != nullptr || FReadOnly;
}

bool TSqliteMessageStore::ReadOnly() const
{
    std::lock_guard Lock(FWriteLock);
    return FReadOnly;
}

TSqliteMessageStore::TWriter& TSqliteMessageStore::Writer()
{
    if (!FWriter) {
        throw EStoreError(FFileName, FReadOnly ? SStoreOpenForReading : SStoreClosed);
    }
    return *FWriter;
}

std::unique_ptr<TIntakeTurn> TSqliteMessageStore::WriterTurn()
{
    if (FJournaling.load()) {
        return nullptr;  // this store is the receiver: its writes commit the intake first
    }
    return std::make_unique<TIntakeTurn>(FFileName + ".intake");
}

TSqliteDb& TSqliteMessageStore::WriterDb()
{
    // The outbox's writes run transactions of their own: what the intake
    // and the outbox journal hold is committed first, so that the rows are
    // seen in the order of their ids.
    SettleIntake();
    SettleOutboxJournal();
    return Writer().Db;
}

TSqliteDb& TSqliteMessageStore::ReaderDb()
{
    return Reader().Db;
}

TSqliteMessageStore::TReader& TSqliteMessageStore::Reader()
{
    if (!FReader) {
        throw EStoreError(FFileName, SStoreClosed);
    }
    if (FReadOnly && !FFreshReader) {
        // Connected again for each read: see ConnectReader.
        FReader.reset();
        FReader = std::make_unique<TReader>(ConnectReader(FFileName));
    }
    FFreshReader = false;
    return *FReader;
}

namespace {

std::optional<std::int64_t> FindSubmissionId(TSqliteStmt& aFind, const std::string& aAccount, const std::string& aMsgID)
{
    TStmtUse S(aFind);
    S->Bind(1, aAccount).Bind(2, aMsgID);
    if (!S->Step()) {
        return std::nullopt;
    }
    return S->Int(0);
}

void Apply(TSqliteStmt& aApply, std::int64_t aSubmissionId, std::string_view aType, std::string_view aCode,
           std::string_view aDescription, std::int64_t aAtMs)
{
    TStmtUse S(aApply);
    S->Bind(1, aSubmissionId).Bind(2, aType).Bind(3, aCode).Bind(4, aDescription).Bind(5, aAtMs).Run();
}

}  // namespace

// A report row just stored, that says when it was made, updates its
// submission if that is recorded already.
void ApplyNewReport(TSqliteStmt& aFind, TSqliteStmt& aApply, const TInboxItem& aItem)
{
    if (aItem.Kind != TInboxKind::ikReport || aItem.ReportAt == TStoreTime{} || aItem.MsgID.empty()) {
        return;
    }
    const std::string& Account = aItem.ReportAccount.empty() ? aItem.Account : aItem.ReportAccount;
    if (auto Sub = FindSubmissionId(aFind, Account, aItem.MsgID)) {
        Apply(aApply, *Sub, aItem.ReportType, aItem.Code, aItem.Body, ToMs(aItem.ReportAt));
    }
}

void TSqliteMessageStore::RunOne(TWriter& W, TGroupWrite& aWrite)
{
    const std::int64_t NowMs = aWrite.AtMs != 0 ? aWrite.AtMs : ToMs(std::chrono::system_clock::now());
    if (!aWrite.Item) {
        TStmtUse S(W.MarkProcessed);
        S->Bind(1, aWrite.MarkId).Bind(2, NowMs).Run();
        return;
    }
    const TInboxItem& Item = *aWrite.Item;
    const std::int64_t At = Item.ReceivedAt == TStoreTime{} ? NowMs : ToMs(Item.ReceivedAt);
    const std::int64_t Kind = static_cast<std::int64_t>(Item.Kind);
    // A report that says when it was made can be applied, now or when its
    // submission is recorded; one without is only kept.
    const bool IsReport = Item.Kind == TInboxKind::ikReport && Item.ReportAt != TStoreTime{};
    const std::string& ReportAccount = Item.ReportAccount.empty() ? Item.Account : Item.ReportAccount;
    const std::int64_t ReportAt = ToMs(Item.ReportAt);
    std::optional<std::int64_t> NewId;
    {
        TStmtUse S(W.Put);
        S->Bind(1, Kind).Bind(2, Item.Account).Bind(3, Item.MsgID).Bind(4, Item.Code);
        S->Bind(5, Item.From).Bind(6, Item.To).BindBlob(7, Item.Body).BindBlob(8, Item.Serialized);
        S->Bind(9, At);
        if (IsReport) {
            S->Bind(10, ReportAccount).Bind(11, Item.ReportType).Bind(12, ReportAt);
        }
        if (S->Step()) {
            NewId = S->Int(0);
            S->Run();
        }
    }
    if (!NewId) {
        TStmtUse S(W.FindKey[static_cast<std::size_t>(Kind)]);
        S->Bind(2, Item.Account).Bind(3, Item.MsgID).Bind(4, Item.Code);
        S->Bind(5, Item.From).Bind(6, Item.To).BindBlob(7, Item.Body);
        if (!S->Step()) {
            // The insert was refused by the key, so the row is there.
            throw EStoreError(FFileName, "an item was refused as a duplicate but is not stored");
        }
        aWrite.Result = TPutResult{TPutStatus::psDuplicate, S->Int(0), !S->IsNull(1), {}, false};
        if (aWrite.Result.Processed) {
            aWrite.Result.ProcessedAt = FromMs(S->Int(1));
        }
        return;
    }
    aWrite.Result = TPutResult{TPutStatus::psNew, *NewId, false, {}, false};
    if (!Item.MsgID.empty()) {
        TStmtUse S(W.FindReused[static_cast<std::size_t>(Kind)]);
        S->Bind(2, Item.Account).Bind(3, Item.MsgID).Bind(4, Item.Code).Bind(5, *NewId);
        aWrite.Result.ReusedId = S->Step();
    }
    ApplyNewReport(W.FindSubmissionId, W.ApplyReport, Item);
}

void TSqliteMessageStore::RunGroup(const std::vector<TGroupWrite*>& aGroup)
{
    try {
        TWriter& W = Writer();
        {
            TSqliteTransaction Tx(W.Db, true);
            bool Failed = false;
            for (TGroupWrite* Write : aGroup) {
                try {
                    RunOne(W, *Write);
                } catch (...) {
                    Write->Error = std::current_exception();
                    Failed = true;
                    break;
                }
            }
            if (!Failed) {
                // A commit that fails fails every write of the group.
                Tx.Commit();
                return;
            }
        }
        if (aGroup.size() == 1) {
            return;
        }
        // One write failed and the group was rolled back: nothing of it is
        // stored. Each write runs again in a transaction of its own, so that
        // only what fails again fails. Failures are rare; the common path
        // pays nothing for this (as a savepoint a write would).
        for (TGroupWrite* Write : aGroup) {
            Write->Error = nullptr;
            Write->Result = {};
            try {
                TSqliteTransaction Tx(W.Db, true);
                RunOne(W, *Write);
                Tx.Commit();
            } catch (...) {
                Write->Error = std::current_exception();
            }
        }
    } catch (...) {
        const std::exception_ptr Error = std::current_exception();
        for (TGroupWrite* Write : aGroup) {
            if (!Write->Error) {
                Write->Error = Error;
            }
        }
    }
}

void TSqliteMessageStore::WriteGrouped(TGroupWrite& aWrite)
{
    std::unique_lock Lock(FGroupLock);
    FGroupQueue.push_back(&aWrite);
    while (!aWrite.Done) {
        if (FGroupLeader) {
            FGroupDone.wait(Lock);
            continue;
        }
        // Leader: this thread commits everything queued so far, its own
        // write among it, while the next writes queue for the next group.
        FGroupLeader = true;
        std::vector<TGroupWrite*> Group;
        Group.swap(FGroupQueue);
        Lock.unlock();
        {
            const auto Turn = WriterTurn();
            std::lock_guard Write(FWriteLock);
            RunGroup(Group);
        }
        Lock.lock();
        for (TGroupWrite* Write : Group) {
            Write->Done = true;
        }
        FGroupLeader = false;
        FGroupDone.notify_all();
    }
    if (aWrite.Error) {
        std::rethrow_exception(aWrite.Error);
    }
}

TPutResult TSqliteMessageStore::Put(const TInboxItem& aItem)
{
    if (FJournaling.load()) {
        return IntakePut(aItem);
    }
    TGroupWrite Write;
    Write.Item = &aItem;
    WriteGrouped(Write);
    return Write.Result;
}

void TSqliteMessageStore::MarkProcessed(std::int64_t aId)
{
    if (FJournaling.load()) {
        IntakeMark(aId);
        return;
    }
    TGroupWrite Write;
    Write.MarkId = aId;
    WriteGrouped(Write);
}

std::vector<TInboxItem> TSqliteMessageStore::Unprocessed()
{
    std::lock_guard Lock(FWriteLock);
    SettleIntake();  // marks the journal holds count
    TStmtUse S(Writer().Unprocessed);
    std::vector<TInboxItem> Items;
    while (S->Step()) {
        Items.push_back(ReadInbox(*S));
    }
    return Items;
}

std::vector<TInboxItem> TSqliteMessageStore::Unprocessed(std::size_t aLimit, std::int64_t aAfterId)
{
    std::lock_guard Lock(FWriteLock);
    SettleIntake();
    TStmtUse S(Writer().UnprocessedPage);
    const auto Limit = static_cast<std::int64_t>(std::min<std::size_t>(aLimit, INT64_MAX));
    S->Bind(1, aAfterId).Bind(2, Limit);
    std::vector<TInboxItem> Items;
    while (S->Step()) {
        Items.push_back(ReadInbox(*S));
    }
    return Items;
}

namespace {

// Records one submission and applies to it the newest report already
// stored for it; inside the caller's transaction.
std::int64_t Record(TSqliteStmt& aRecord, TSqliteStmt& aNewestReport, TSqliteStmt& aApply, const TSubmission& aSub)
{
    std::int64_t Id = 0;
    {
        TStmtUse S(aRecord);
        S->Bind(1, aSub.MsgID).Bind(2, aSub.Account).Bind(3, aSub.To).Bind(4, aSub.From);
        S->Bind(5, static_cast<std::int64_t>(aSub.Kind)).Bind(6, aSub.Body).Bind(7, ToMs(aSub.SubmittedAt));
        S->Bind(8, aSub.Accepted ? 1 : 0).Bind(9, aSub.Code).Bind(10, aSub.Description);
        S->Step();
        Id = S->Int(0);
        S->Run();
    }
    if (aSub.MsgID.empty()) {
        return Id;
    }
    TStmtUse S(aNewestReport);
    S->Bind(1, aSub.Account).Bind(2, aSub.MsgID);
    if (S->Step()) {
        Apply(aApply, Id, S->Bytes(0), S->Bytes(1), S->Bytes(2), S->Int(3));
    }
    return Id;
}

}  // namespace

std::int64_t TSqliteMessageStore::RecordSubmission(const TSubmission& aSub)
{
    const auto Turn = WriterTurn();
    std::lock_guard Lock(FWriteLock);
    SettleIntake();
    TWriter& W = Writer();
    TSqliteTransaction Tx(W.Db, true);
    const std::int64_t Id = Record(W.Record, W.NewestReport, W.ApplyReport, aSub);
    Tx.Commit();
    return Id;
}

void TSqliteMessageStore::RecordSubmissions(std::span<const TSubmission> aSubs)
{
    const auto Turn = WriterTurn();
    std::lock_guard Lock(FWriteLock);
    SettleIntake();
    TWriter& W = Writer();
    TSqliteTransaction Tx(W.Db, true);
    for (const TSubmission& Sub : aSubs) {
        Record(W.Record, W.NewestReport, W.ApplyReport, Sub);
    }
    Tx.Commit();
}

bool TSqliteMessageStore::ApplyReport(const std::string& aAccount, const std::string& aRefMsgID,
                                      const std::string& aType, const std::string& aCode,
                                      const std::string& aDescription, TStoreTime aTime)
{
    const auto Turn = WriterTurn();
    std::lock_guard Lock(FWriteLock);
    SettleIntake();
    TWriter& W = Writer();
    TSqliteTransaction Tx(W.Db, true);
    const std::optional<std::int64_t> Id = FindSubmissionId(W.FindSubmissionId, aAccount, aRefMsgID);
    if (!Id) {
        return false;
    }
    Apply(W.ApplyReport, *Id, aType, aCode, aDescription, ToMs(aTime));
    Tx.Commit();
    return true;
}

std::optional<TSubmission> TSqliteMessageStore::FindSubmission(const std::string& aAccount, const std::string& aMsgID)
{
    SettleIntakeForRead();
    std::lock_guard Lock(FReadLock);
    TStmtUse S(Reader().FindSubmission);
    S->Bind(1, aAccount).Bind(2, aMsgID);
    if (!S->Step()) {
        return std::nullopt;
    }
    return ReadSubmission(*S);
}

namespace {

// The history's two halves: the same query, over submissions and over
// received messages (reports are not listed).
struct THistoryHalf {
    bool Sent;
    const char* Columns;
    const char* FromWhere;  // the table and the condition every row meets
    const char* Number;     // the other party's column
    const char* Time;       // the column the rows are ordered by
};
constexpr THistoryHalf HistoryHalves[] = {
    {true, SubmissionColumns, " FROM submission WHERE 1", "to_number", "submitted_at"},
    {false, InboxColumns, " FROM inbox WHERE kind = 0", "from_number", "received_at"},
};

THistoryRow ReadHistoryRow(const THistoryHalf& aHalf, const TSqliteStmt& S)
{
    THistoryRow Row;
    Row.Sent = aHalf.Sent;
    if (aHalf.Sent) {
        Row.Submission = ReadSubmission(S);
        Row.Time = Row.Submission.SubmittedAt;
    } else {
        Row.Received = ReadInbox(S);
        Row.Time = Row.Received.ReceivedAt;
    }
    return Row;
}

}  // namespace

std::vector<THistoryRow> TSqliteMessageStore::History(const THistoryFilter& aFilter)
{
    SettleIntakeForRead();
    std::lock_guard Lock(FReadLock);
    TReader& R = Reader();
    std::vector<THistoryRow> Rows;
    if (aFilter.Limit <= 0) {
        return Rows;
    }
    // One read transaction: both halves see the same commit.
    TSqliteTransaction Tx(R.Db, false);
    for (const THistoryHalf& Half : HistoryHalves) {
        if (aFilter.Direction == (Half.Sent ? THistoryDirection::hdReceived : THistoryDirection::hdSent)) {
            continue;
        }
        // Only fixed fragments make up the SQL; the number and the time are
        // bound. With a number, (number, time) indexes give the newest rows
        // without a scan.
        std::string Query = Sql({"SELECT ", Half.Columns, Half.FromWhere});
        if (aFilter.Number) {
            Query += Sql({" AND ", Half.Number, " = ?1"});
        }
        if (aFilter.Since) {
            Query += Sql({" AND ", Half.Time, " >= ?2"});
        }
        TSqliteStmt S = R.Db.Prepare(Query + Sql({" ORDER BY ", Half.Time, " DESC, id DESC LIMIT ?3"}));
        if (aFilter.Number) {
            S.Bind(1, *aFilter.Number);
        }
        if (aFilter.Since) {
            S.Bind(2, ToMs(*aFilter.Since));
        }
        S.Bind(3, static_cast<std::int64_t>(aFilter.Limit));
        while (S.Step()) {
            Rows.push_back(ReadHistoryRow(Half, S));
        }
    }
    Tx.Commit();
    MergeHistory(Rows, aFilter.Limit);
    return Rows;
}

std::int64_t TSqliteMessageStore::PurgeSlice(int aKeepDays, int aMaxRows, TStoreTime aNow)
{
    if (aKeepDays < 1 || aMaxRows < 1) {
        return 0;
    }
    const auto Turn = WriterTurn();
    std::lock_guard Lock(FWriteLock);
    SettleIntake();
    TWriter& W = Writer();
    const std::int64_t Cutoff = ToMs(aNow) - aKeepDays * MsPerDay;
    TSqliteTransaction Tx(W.Db, true);
    std::int64_t Removed = 0;
    {
        TStmtUse S(W.PurgeSubmissions);
        S->Bind(1, Cutoff).Bind(2, static_cast<std::int64_t>(aMaxRows)).Run();
        Removed += W.Db.Changes();
    }
    if (Removed < aMaxRows) {
        TStmtUse S(W.PurgeInbox);
        S->Bind(1, Cutoff).Bind(2, aMaxRows - Removed).Run();
        Removed += W.Db.Changes();
    }
    Tx.Commit();
    return Removed;
}

}  // namespace sorvik
