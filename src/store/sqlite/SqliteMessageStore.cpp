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

#include "store/IntakeRecord.h"
#include "store/StoreRows.h"
#include "store/sqlite/CallbackSchema.h"
#include "store/sqlite/JournalFile.h"
#include "store/sqlite/OutboxSchema.h"
#include "store/sqlite/Sqlite.h"
#include "store/sqlite/SqliteCheckpointer.h"
#include "store/sqlite/SqliteReader.h"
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
    // 3 -> 4: the rows' callbacks and their events (see CallbackSchema.h).
    CallbackSchemaSql,
    // 4 -> 5: the parts of a row sent as a concatenated message.
    OutboxPartSchemaSql,
    // 5 -> 6: received parts of long messages, held until their message is
    // whole; a held part is left out of the unprocessed rows an open reads.
    R"sql(
ALTER TABLE inbox ADD COLUMN part_key BLOB;
ALTER TABLE inbox ADD COLUMN part_index INTEGER;
ALTER TABLE inbox ADD COLUMN part_count INTEGER;
ALTER TABLE inbox ADD COLUMN held_at INTEGER;
DROP INDEX inbox_unprocessed;
CREATE INDEX inbox_unprocessed ON inbox(id) WHERE processed_at IS NULL AND held_at IS NULL;
CREATE INDEX inbox_parts ON inbox(part_key, part_index, id) WHERE processed_at IS NULL AND part_key IS NOT NULL;
)sql",
    // 6 -> 7: the parts of long messages, each a submission of its own
    // that names its part 1, and the reference counter per destination.
    R"sql(
ALTER TABLE submission ADD COLUMN parts_of TEXT NOT NULL DEFAULT '';
ALTER TABLE submission ADD COLUMN part_index INTEGER NOT NULL DEFAULT 0;
ALTER TABLE submission ADD COLUMN part_count INTEGER NOT NULL DEFAULT 0;
CREATE INDEX submission_parts ON submission(account, parts_of, part_index) WHERE part_count > 0;
CREATE TABLE concat_reference(
  account TEXT NOT NULL,
  to_number TEXT NOT NULL,
  value INTEGER NOT NULL,
  PRIMARY KEY(account, to_number)
);
)sql",
};
static_assert(std::size(SchemaSteps) == TSqliteMessageStore::SchemaVersion);

// PRAGMA takes no parameters; these are the only version texts ever written.
const char* const SetVersionSql[] = {"PRAGMA user_version = 1", "PRAGMA user_version = 2", "PRAGMA user_version = 3",
                                     "PRAGMA user_version = 4", "PRAGMA user_version = 5", "PRAGMA user_version = 6",
                                     "PRAGMA user_version = 7"};
static_assert(std::size(SetVersionSql) == TSqliteMessageStore::SchemaVersion);

std::string Sql(std::initializer_list<std::string_view> aParts)
{
    std::string text;
    for (std::string_view part : aParts) {
        text += part;
    }
    return text;
}

}  // namespace

// One statement for each inbox kind, the kind written where "{}" stands.
std::array<TSqliteStmt, 2> ByKind(TSqliteDb& aDb, std::string_view aSql)
{
    const std::size_t at = aSql.find("{}");
    const auto forKind = [&](std::string_view aKind) {
        return aDb.Prepare(Sql({aSql.substr(0, at), aKind, aSql.substr(at + 2)}));
    };
    return {forKind("0"), forKind("1")};
}

TSqliteMessageStore::TWriter::TWriter(TSqliteDb aDb)
    : Db(std::move(aDb)),
      // The conflict target names the partial key, so an empty id never
      // conflicts: every such item is a row of its own.
      Put(Db.Prepare("INSERT INTO inbox(kind, account, msg_id, code, from_number, to_number, body, serialized, "
                     "received_at, report_account, report_type, report_at, part_key, part_index, part_count) "
                     "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15) "
                     "ON CONFLICT(kind, account, msg_id, code, from_number, to_number, body) WHERE msg_id <> '' "
                     "DO NOTHING RETURNING id")),
      FindKey{ByKind(Db,
                     "SELECT id, processed_at FROM inbox WHERE kind = {} AND account = ?2 AND msg_id = ?3 "
                     "AND code = ?4 AND from_number = ?5 AND to_number = ?6 AND body = ?7 AND msg_id <> ''")},
      FindReused{ByKind(Db,
                        "SELECT 1 FROM inbox WHERE kind = {} AND account = ?2 AND msg_id = ?3 AND code = ?4 "
                        "AND msg_id <> '' AND id <> ?5 LIMIT 1")},
      MarkProcessed(Db.Prepare("UPDATE inbox SET processed_at = ?2 WHERE id = ?1 AND processed_at IS NULL")),
      Unprocessed(Db.Prepare("SELECT " SORVIK_INBOX_COLUMNS
                             " FROM inbox WHERE processed_at IS NULL AND held_at IS NULL ORDER BY id")),
      UnprocessedPage(Db.Prepare("SELECT " SORVIK_INBOX_COLUMNS
                                 " FROM inbox WHERE processed_at IS NULL AND held_at IS NULL AND id > ?1 "
                                 "ORDER BY id LIMIT ?2")),
      Record(Db.Prepare(
          "INSERT INTO submission(msg_id, account, to_number, from_number, kind, body, submitted_at, accepted, "
          "code, description, parts_of, part_index, part_count) "
          "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13) RETURNING id")),
      FindSubmissionId(
          Db.Prepare("SELECT id FROM submission WHERE account = ?1 AND msg_id = ?2 ORDER BY id DESC LIMIT 1")),
      NewestReport(Db.Prepare("SELECT " SORVIK_STORED_REPORT_COLUMNS " FROM inbox "
                              "WHERE kind = 1 AND report_at IS NOT NULL AND report_account = ?1 AND msg_id = ?2 "
                              "ORDER BY report_at DESC, id DESC LIMIT 1")),
      // A report older than the one already recorded (reports may arrive
      // out of order) does not overwrite it.
      ApplyReport(Db.Prepare("UPDATE submission SET report_type = ?2, report_code = ?3, report_description = ?4, "
                             "report_at = ?5 WHERE id = ?1 AND (report_at IS NULL OR report_at <= ?5)")),
      // Whole messages and the parts 1 of long ones, the oldest first, so
      // that the purge of their other parts (SqliteHistory.cpp) picks the
      // same ones just before.
      PurgeSubmissions(Db.Prepare("DELETE FROM submission WHERE id IN (SELECT id FROM submission "
                                  "WHERE submitted_at < ?1 AND part_index <= 1 ORDER BY submitted_at, id LIMIT ?2)")),
      // Naming both kinds lets the (kind, received_at) index find the old rows.
      PurgeInbox(Db.Prepare("DELETE FROM inbox WHERE id IN (SELECT id FROM inbox WHERE kind IN (0, 1) "
                            "AND received_at < ?1 AND processed_at IS NOT NULL LIMIT ?2)")),
      // A journal record puts its row back with the id it was given; a
      // row that is there already (committed before the process died)
      // is left alone.
      ReplayPut(Db.Prepare("INSERT OR IGNORE INTO inbox(id, kind, account, msg_id, code, from_number, to_number, "
                           "body, serialized, received_at, report_account, report_type, report_at, processed_at, "
                           "part_key, part_index, part_count) "
                           "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)")),
      SameRow(Db.Prepare("SELECT 1 FROM inbox WHERE id = ?1 AND kind = ?2 AND account = ?3 AND msg_id = ?4 "
                         "AND code = ?5 AND from_number = ?6 AND to_number = ?7 AND body = ?8")),
      // The sequence remembers rows removed since, which ids never reuse.
      LastInboxId(Db.Prepare("SELECT max(coalesce((SELECT seq FROM sqlite_sequence WHERE name = 'inbox'), 0), "
                             "coalesce((SELECT max(id) FROM inbox), 0))"))
{
}

TSqliteMessageStore::TSqliteMessageStore() = default;

TSqliteMessageStore::~TSqliteMessageStore()
{
    Close();
}

namespace {

std::int64_t ReadVersion(TSqliteDb& aDb)
{
    TSqliteStmt s = aDb.Prepare("PRAGMA user_version");
    s.Step();
    return s.Int(0);
}

[[noreturn]] void RaiseVersion(TSqliteDb& aDb, const char* aWhat, std::int64_t aVersion)
{
    throw EStoreError(aDb.FileName(), std::string(aWhat) + " (schema " + std::to_string(aVersion) +
                                          ", this program knows " + std::to_string(TSqliteMessageStore::SchemaVersion) +
                                          ")");
}

void CheckVersion(TSqliteDb& aDb)
{
    std::int64_t version = ReadVersion(aDb);
    if (version > TSqliteMessageStore::SchemaVersion) {
        RaiseVersion(aDb, SStoreNewerSchema, version);
    }
}

// Brings the schema up to date inside one write transaction.
void Migrate(TSqliteDb& aDb)
{
    if (ReadVersion(aDb) == TSqliteMessageStore::SchemaVersion) {
        return;
    }
    TSqliteTransaction tx(aDb, true);
    // Another process may have migrated it while this one waited for the lock.
    CheckVersion(aDb);
    for (std::int64_t version = ReadVersion(aDb); version < TSqliteMessageStore::SchemaVersion; ++version) {
        aDb.Exec(SchemaSteps[version]);
        aDb.Exec(SetVersionSql[version]);
    }
    tx.Commit();
}

// A device, a pipe or a folder is no store, nor is a link that leads nowhere
// (SQLite would create its target); checked before SQLite opens anything,
// so nothing is made beside such a path. Returns whether the file exists.
bool CheckRegular(const std::string& aFileName)
{
    struct stat st {};
    if (::stat(aFileName.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            throw EStoreError(aFileName, SStoreNotRegular);
        }
        return true;
    }
    if (errno == ENOENT && ::lstat(aFileName.c_str(), &st) == 0) {
        throw EStoreError(aFileName, SStoreNotRegular);
    }
    return false;
}

// A journal beside the store that is a pipe, a device, a folder or a link
// would hold up or mislead whoever opens it later (a reader of a pipe waits
// for a writer): refused when the store is opened, naming it.
void CheckJournalPlace(const std::string& aStoreName, const std::string& aFileName, const char* aKind)
{
    struct stat st {};
    if (::lstat(aFileName.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        throw EStoreError(aStoreName,
                          std::string("the ") + aKind + " \"" + aFileName + "\" cannot be used: not a regular file");
    }
}

// Sent and received texts are for this user alone, whatever the umask: a
// new store is made 0600 before SQLite opens it, and SQLite gives its -wal
// and -shm files the mode of the store. An existing file keeps its mode.
void MakePrivate(const std::string& aFileName)
{
    const int fd = ::open(aFileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        ::fchmod(fd, 0600);  // the umask may have taken bits the mode had not
        ::close(fd);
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
    std::scoped_lock lock(FWriteLock, FReadLock);
    CloseFor(aFileName);
    // A write past a file-size limit must fail as on a full disk, with an
    // error the caller sees, not end the process. Set at every open: a
    // caller may have put the default back in between.
    std::signal(SIGXFSZ, SIG_IGN);
    const bool exists = CheckRegular(aFileName);
    CheckJournalPlace(aFileName, IntakeFileName(), "intake journal");
    CheckJournalPlace(aFileName, OutboxJournalFileName(), "outbox journal");
    if (!exists) {
        MakePrivate(aFileName);
    }
    TSqliteDb db(aFileName, TSqliteDb::omReadWriteCreate);
    if (db.IsReadOnly()) {
        throw EStoreError(aFileName, SStoreReadOnly);
    }
    db.SetBusyTimeout(SqliteBusyTimeoutMs);
    // Reading the version first touches the file's header and nothing else: a
    // file that is not a database, or one from a newer program, is refused
    // here, before switching the journal rewrites that header.
    CheckVersion(db);
    {
        TSqliteStmt s = db.Prepare("PRAGMA journal_mode = WAL");
        if (!s.Step() || s.Bytes(0) != "wal") {
            throw EStoreError(aFileName, SStoreNoWal);
        }
    }
    db.Exec(aSync == TStoreSync::ssFull ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL");
    TSqliteCheckpointer::LimitWal(db);
    Migrate(db);
    auto writer = std::make_unique<TWriter>(std::move(db));
    writer->Checkpointer = std::make_unique<TSqliteCheckpointer>(writer->Db);

    TSqliteDb readDb(aFileName, TSqliteDb::omReadOnly);
    readDb.SetBusyTimeout(SqliteBusyTimeoutMs);
    FReader = std::make_unique<TReader>(std::move(readDb));
    FWriter = std::move(writer);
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
    std::error_code ignored;
    const bool wal = std::filesystem::exists(aFileName + "-wal", ignored);
    TSqliteDb db(aFileName, wal ? TSqliteDb::omReadOnly : TSqliteDb::omImmutable);
    db.SetBusyTimeout(SqliteBusyTimeoutMs);
    // The first read: SQLite looks at the file only now.
    const std::int64_t version = ReadVersion(db);
    if (version < TSqliteMessageStore::SchemaVersion) {
        RaiseVersion(db, SStoreOlderSchema, version);
    }
    if (version > TSqliteMessageStore::SchemaVersion) {
        RaiseVersion(db, SStoreNewerSchema, version);
    }
    return db;
}

}  // namespace

void TSqliteMessageStore::OpenReadOnly(const std::string& aFileName)
{
    StopCommitter();
    std::scoped_lock lock(FWriteLock, FReadLock);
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
    std::scoped_lock lock(FWriteLock, FReadLock);
    CloseIntake();
    CloseOutboxJournal();
    FOutboxSql.reset();
    FReader.reset();
    FWriter.reset();
    FReadOnly = false;
}

bool TSqliteMessageStore::Active() const
{
    std::lock_guard lock(FWriteLock);
    return FWriter != nullptr || FReadOnly;
}

bool TSqliteMessageStore::ReadOnly() const
{
    std::lock_guard lock(FWriteLock);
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

void TSqliteMessageStore::RunOne(TWriter& W, TGroupWrite& aWrite)
{
    const std::int64_t nowMs = aWrite.AtMs != 0 ? aWrite.AtMs : ToMs(std::chrono::system_clock::now());
    if (!aWrite.Item) {
        TStmtUse s(W.MarkProcessed);
        s->Bind(1, aWrite.MarkId).Bind(2, nowMs).Run();
        return;
    }
    const TInboxItem& item = *aWrite.Item;
    const std::int64_t at = item.ReceivedAt == TStoreTime{} ? nowMs : ToMs(item.ReceivedAt);
    const std::int64_t kind = static_cast<std::int64_t>(item.Kind);
    const bool isReport = IsDatedReport(item);
    const std::string& reportAccount = ReportAccountOf(item);
    const std::int64_t reportAt = ToMs(item.ReportAt);
    std::optional<std::int64_t> newId;
    {
        TStmtUse s(W.Put);
        s->Bind(1, kind).Bind(2, item.Account).Bind(3, item.MsgID).Bind(4, item.Code);
        s->Bind(5, item.From).Bind(6, item.To).BindBlob(7, item.Body).BindBlob(8, item.Serialized);
        s->Bind(9, at);
        if (isReport) {
            s->Bind(10, reportAccount).Bind(11, item.ReportType).Bind(12, reportAt);
        }
        if (!item.PartKey.empty()) {
            s->BindBlob(13, item.PartKey).Bind(14, std::int64_t{item.PartIndex}).Bind(15, std::int64_t{item.PartCount});
        }
        if (s->Step()) {
            newId = s->Int(0);
            s->Run();
        }
    }
    if (!newId) {
        TStmtUse s(W.FindKey[static_cast<std::size_t>(kind)]);
        s->Bind(2, item.Account).Bind(3, item.MsgID).Bind(4, item.Code);
        s->Bind(5, item.From).Bind(6, item.To).BindBlob(7, item.Body);
        if (!s->Step()) {
            // The insert was refused by the key, so the row is there.
            throw EStoreError(FFileName, "an item was refused as a duplicate but is not stored");
        }
        aWrite.Result = TPutResult{TPutStatus::psDuplicate, s->Int(0), !s->IsNull(1), {}, false};
        if (aWrite.Result.Processed) {
            aWrite.Result.ProcessedAt = FromMs(s->Int(1));
        }
        return;
    }
    aWrite.Result = TPutResult{TPutStatus::psNew, *newId, false, {}, false};
    if (!item.MsgID.empty()) {
        TStmtUse s(W.FindReused[static_cast<std::size_t>(kind)]);
        s->Bind(2, item.Account).Bind(3, item.MsgID).Bind(4, item.Code).Bind(5, *newId);
        aWrite.Result.ReusedId = s->Step();
    }
    ApplyNewReport(W.FindSubmissionId, W.NewestReport, W.ApplyReport, item);
}

void TSqliteMessageStore::RunGroup(const std::vector<TGroupWrite*>& aGroup)
{
    try {
        TWriter& w = Writer();
        {
            TSqliteTransaction tx(w.Db, true);
            bool failed = false;
            for (TGroupWrite* write : aGroup) {
                try {
                    RunOne(w, *write);
                } catch (...) {
                    write->Error = std::current_exception();
                    failed = true;
                    break;
                }
            }
            if (!failed) {
                // A commit that fails fails every write of the group.
                tx.Commit();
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
        for (TGroupWrite* write : aGroup) {
            write->Error = nullptr;
            write->Result = {};
            try {
                TSqliteTransaction tx(w.Db, true);
                RunOne(w, *write);
                tx.Commit();
            } catch (...) {
                write->Error = std::current_exception();
            }
        }
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        for (TGroupWrite* write : aGroup) {
            if (!write->Error) {
                write->Error = error;
            }
        }
    }
}

void TSqliteMessageStore::WriteGrouped(TGroupWrite& aWrite)
{
    FWriteGroup.Join(aWrite, [this](const std::vector<TGroupCommit::TMember*>& aGroup) {
        std::vector<TGroupWrite*> group;
        group.reserve(aGroup.size());
        for (TGroupCommit::TMember* member : aGroup) {
            group.push_back(static_cast<TGroupWrite*>(member));
        }
        const auto turn = WriterTurn();
        std::lock_guard write(FWriteLock);
        RunGroup(group);
    });
}

TPutResult TSqliteMessageStore::Put(const TInboxItem& aItem)
{
    if (FJournaling.load()) {
        return IntakePut(aItem);
    }
    TGroupWrite write;
    write.Item = &aItem;
    WriteGrouped(write);
    return write.Result;
}

void TSqliteMessageStore::MarkProcessed(std::int64_t aId)
{
    if (FJournaling.load()) {
        IntakeMark(aId);
        return;
    }
    TGroupWrite write;
    write.MarkId = aId;
    WriteGrouped(write);
}

std::vector<TInboxItem> TSqliteMessageStore::Unprocessed()
{
    std::lock_guard lock(FWriteLock);
    SettleIntake();  // marks the journal holds count
    TStmtUse s(Writer().Unprocessed);
    std::vector<TInboxItem> items;
    while (s->Step()) {
        items.push_back(ReadInbox(TSqliteRow(*s)));
    }
    return items;
}

std::vector<TInboxItem> TSqliteMessageStore::Unprocessed(std::size_t aLimit, std::int64_t aAfterId)
{
    std::lock_guard lock(FWriteLock);
    SettleIntake();
    TStmtUse s(Writer().UnprocessedPage);
    const auto limit = static_cast<std::int64_t>(std::min<std::size_t>(aLimit, INT64_MAX));
    s->Bind(1, aAfterId).Bind(2, limit);
    std::vector<TInboxItem> items;
    while (s->Step()) {
        items.push_back(ReadInbox(TSqliteRow(*s)));
    }
    return items;
}

}  // namespace sorvik
