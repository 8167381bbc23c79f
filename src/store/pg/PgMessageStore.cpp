#include "store/pg/PgMessageStore.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <iterator>
#include <optional>
#include <random>

#include "store/pg/Pg.h"
#include "store/pg/PgCallbackSql.h"
#include "store/pg/PgOutboxSql.h"
#include "store/pg/PgStoreParts.h"

namespace sorvik {

using namespace pg_store;

namespace {

// Schema steps: entry N brings a database from version N to N + 1, each in
// the transaction that changes the version.
const char* const SchemaSteps[] = {
    // 0 -> 1
    R"sql(
CREATE TABLE inbox(
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  kind bigint NOT NULL,
  account bytea NOT NULL,
  msg_id bytea NOT NULL,
  code bytea NOT NULL,
  from_number bytea NOT NULL,
  to_number bytea NOT NULL,
  body bytea NOT NULL,
  serialized bytea NOT NULL,
  received_at bigint NOT NULL,
  processed_at bigint,
  report_account bytea,
  report_type bytea,
  report_at bigint,
  instance text NOT NULL,
  claimed_by text,
  claimed_until timestamptz
);
CREATE UNIQUE INDEX inbox_content_key ON inbox(kind, account, msg_id, code, from_number, to_number, sha256(body))
  WHERE msg_id <> ''::bytea;
CREATE INDEX inbox_unprocessed ON inbox(id) WHERE processed_at IS NULL;
CREATE INDEX inbox_from_time ON inbox(from_number, received_at, id) WHERE kind = 0;
CREATE INDEX inbox_time ON inbox(kind, received_at, id);
CREATE INDEX inbox_report ON inbox(report_account, msg_id, report_at) WHERE kind = 1 AND report_at IS NOT NULL;
CREATE TABLE submission(
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  msg_id bytea NOT NULL,
  account bytea NOT NULL,
  to_number bytea NOT NULL,
  from_number bytea NOT NULL,
  kind bigint NOT NULL,
  body bytea NOT NULL,
  submitted_at bigint NOT NULL,
  accepted boolean NOT NULL,
  code bytea NOT NULL,
  description bytea NOT NULL,
  report_type bytea,
  report_code bytea,
  report_description bytea,
  report_at bigint,
  instance text NOT NULL
);
CREATE INDEX submission_msg ON submission(account, msg_id);
CREATE INDEX submission_to_time ON submission(to_number, submitted_at, id);
CREATE INDEX submission_time ON submission(submitted_at, id);
)sql",
    // 1 -> 2
    pg_outbox::SchemaStep,
    // 2 -> 3: the rows' callbacks and their events
    pg_callbacks::SchemaStep,
    // 3 -> 4: the parts of a row sent as a concatenated message.
    pg_outbox::PartSchemaStep,
    // 4 -> 5: received parts of long messages, held (held_at, claimed by
    // nobody) until their message is whole, then all claimed by the one
    // instance that hands it on (held_at 0); a held part is left out of the
    // rows an open or a take-over claims.
    R"sql(
ALTER TABLE inbox ADD COLUMN part_key bytea;
ALTER TABLE inbox ADD COLUMN part_index bigint;
ALTER TABLE inbox ADD COLUMN part_count bigint;
ALTER TABLE inbox ADD COLUMN held_at bigint;
DROP INDEX inbox_unprocessed;
CREATE INDEX inbox_unprocessed ON inbox(id) WHERE processed_at IS NULL AND coalesce(held_at, 0) = 0;
CREATE INDEX inbox_parts ON inbox(part_key, part_index, id) WHERE processed_at IS NULL AND part_key IS NOT NULL;
)sql",
    // 5 -> 6: the parts of long messages, each a submission of its own
    // that names its part 1, and the reference counter per destination.
    R"sql(
ALTER TABLE submission ADD COLUMN parts_of bytea NOT NULL DEFAULT ''::bytea;
ALTER TABLE submission ADD COLUMN part_index bigint NOT NULL DEFAULT 0;
ALTER TABLE submission ADD COLUMN part_count bigint NOT NULL DEFAULT 0;
CREATE INDEX submission_parts ON submission(account, parts_of, part_index) WHERE part_count > 0;
CREATE TABLE concat_reference(
  account bytea NOT NULL,
  to_number bytea NOT NULL,
  value bigint NOT NULL,
  PRIMARY KEY(account, to_number)
);
)sql",
};
static_assert(std::size(SchemaSteps) == TPgMessageStore::SchemaVersion);

// The advisory lock that keeps two first-comers' migrations apart, in the
// two-key space (the one-key space holds the report locks below).
constexpr const char* kMigrateLock = "SELECT pg_advisory_xact_lock(1397707350, 1)";

// The program's statements. Values are always parameters.
const TPgStatement kPut{
    "put",
    "INSERT INTO inbox(kind, account, msg_id, code, from_number, to_number, body, serialized, received_at, "
    "report_account, report_type, report_at, instance, claimed_by, claimed_until, part_key, part_index, part_count) "
    "VALUES($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, clock_timestamp() + make_interval(secs => "
    "$15), $16, $17, $18) "
    "ON CONFLICT (kind, account, msg_id, code, from_number, to_number, sha256(body)) WHERE msg_id <> ''::bytea "
    "DO NOTHING RETURNING id"};
// The row a refused insert collided with, locked until the transaction ends.
const TPgStatement kFindKey{
    "find_key",
    "SELECT id, processed_at, claimed_by = $8, coalesce(held_at, 0) = 0 AND (claimed_by IS NULL OR claimed_until < "
    "clock_timestamp()) FROM inbox "
    "WHERE kind = $1 AND account = $2 AND msg_id = $3 AND code = $4 AND from_number = $5 AND to_number = $6 "
    "AND sha256(body) = sha256($7) AND msg_id <> ''::bytea FOR UPDATE"};
const TPgStatement kClaimOne{"claim_one",
                             "UPDATE inbox SET claimed_by = $2, claimed_until = clock_timestamp() + make_interval(secs "
                             "=> $3) WHERE id = $1 AND processed_at IS NULL"};
const TPgStatement kFindReused{"find_reused",
                               "SELECT 1 FROM inbox WHERE kind = $1 AND account = $2 AND msg_id = $3 AND code = $4 "
                               "AND msg_id <> ''::bytea AND id <> $5 LIMIT 1"};
const TPgStatement kRelease{"release",
                            "UPDATE inbox SET claimed_by = NULL, claimed_until = NULL "
                            "WHERE claimed_by = $1 AND processed_at IS NULL"};
const TPgStatement kRecord{
    "record",
    "INSERT INTO submission(msg_id, account, to_number, from_number, kind, body, submitted_at, accepted, code, "
    "description, instance, parts_of, part_index, part_count) "
    "VALUES($1, $2, $3, $4, $5, $6, $7, $8 <> 0, $9, $10, $11, $12, $13, $14) RETURNING id"};
const TPgStatement kFindSubmissionId{
    "find_submission_id", "SELECT id FROM submission WHERE account = $1 AND msg_id = $2 ORDER BY id DESC LIMIT 1"};
const TPgStatement kNewestReport{"newest_report", "SELECT " SORVIK_STORED_REPORT_COLUMNS
                                                  " FROM inbox WHERE kind = 1 "
                                                  "AND report_at IS NOT NULL AND report_account = $1 AND msg_id = $2 "
                                                  "ORDER BY report_at DESC, id DESC LIMIT 1"};
// A report older than the one recorded (reports may arrive out of order)
// does not overwrite it.
const TPgStatement kApply{"apply",
                          "UPDATE submission SET report_type = $2, report_code = $3, report_description = $4, "
                          "report_at = $5 WHERE id = $1 AND (report_at IS NULL OR report_at <= $5)"};
const TPgStatement kFindSubmission{"find_submission",
                                   "SELECT " SORVIK_SUBMISSION_COLUMNS SORVIK_PG_OWN_COLUMNS
                                   " FROM submission WHERE account = $1 AND msg_id = $2 ORDER BY id DESC LIMIT 1"};
// A submission and the reports on it meet under this lock, whichever
// instance stores which: without it, a report and its submission committed
// at once by two instances would each miss the other.
const TPgStatement kLockSubmission{"lock_submission", "SELECT pg_advisory_xact_lock($1)"};

// The lock key of an account and message id: FNV-1a, the same on every
// machine and build.
std::int64_t SubmissionKey(const std::string& aAccount, const std::string& aMsgID)
{
    std::uint64_t hash = 14695981039346656037ULL;
    auto add = [&hash](unsigned char C) {
        hash ^= C;
        hash *= 1099511628211ULL;
    };
    for (unsigned char c : aAccount) {
        add(c);
    }
    add(0);
    for (unsigned char c : aMsgID) {
        add(c);
    }
    return static_cast<std::int64_t>(hash);
}

void LockSubmission(TPgConn& aConn, const std::string& aAccount, const std::string& aMsgID)
{
    aConn.Run(kLockSubmission, TPgParams().Int(SubmissionKey(aAccount, aMsgID)));
}

// The report step's statements on one link.
class TPgReports : public TReportStatements {
public:
    explicit TPgReports(TPgConn& aConn) : FConn(aConn) {}

    std::optional<std::int64_t> FindSubmissionId(const std::string& aAccount, const std::string& aMsgID) override
    {
        TPgResult r = FConn.Run(kFindSubmissionId, TPgParams().Bytes(aAccount).Bytes(aMsgID));
        if (r.Rows() == 0) {
            return std::nullopt;
        }
        return r.Int(0, 0);
    }

    std::optional<TStoredReport> NewestReport(const std::string& aAccount, const std::string& aMsgID) override
    {
        TPgResult r = FConn.Run(kNewestReport, TPgParams().Bytes(aAccount).Bytes(aMsgID));
        if (r.Rows() == 0) {
            return std::nullopt;
        }
        return ReadStoredReport(TPgRow(r, 0));
    }

    void Apply(std::int64_t aSubmissionId, const TStoredReport& aReport) override
    {
        FConn.Run(kApply, TPgParams()
                              .Int(aSubmissionId)
                              .Bytes(aReport.Type)
                              .Bytes(aReport.Code)
                              .Bytes(aReport.Description)
                              .Int(aReport.AtMs));
    }

private:
    TPgConn& FConn;
};

// Records one submission and applies the newest report already stored for
// it; inside the caller's transaction, which holds its lock.
std::int64_t Record(TPgConn& aConn, const TSubmission& aSub, const std::string& aInstance)
{
    TPgParams p;
    p.Bytes(aSub.MsgID).Bytes(aSub.Account).Bytes(aSub.To).Bytes(aSub.From).Int(static_cast<std::int64_t>(aSub.Kind));
    p.Bytes(aSub.Body).Int(ToMs(aSub.SubmittedAt)).Int(aSub.Accepted ? 1 : 0).Bytes(aSub.Code);
    p.Bytes(aSub.Description).Text(aInstance).Bytes(StoredPartsOf(aSub));
    p.Int(aSub.PartCount > 0 ? aSub.PartIndex : 0).Int(std::max(aSub.PartCount, 0));
    const std::int64_t id = aConn.Run(kRecord, p).Int(0, 0);
    TPgReports reports(aConn);
    ApplyStoredReport(reports, id, aSub);
    return id;
}

// libpq knows the scheme in small letters only; the settings take any case.
std::string ConnInfo(const std::string& aLocation)
{
    std::string info = aLocation;
    for (char& c : info) {
        if (c == ':') {
            break;
        }
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return info;
}

std::string HostName()
{
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
        return "localhost";
    }
    return name;
}

// Opens of a process are told apart by a counter; processes by their id and
// a random number (a process id comes back after a restart).
std::string MakeClaimer(const std::string& aInstance)
{
    static std::atomic<unsigned> opens{0};
    std::random_device random;
    return aInstance + "/" + std::to_string(::getpid()) + "/" + std::to_string(random()) + "/" +
           std::to_string(++opens);
}

}  // namespace

TPgMessageStore::TPgMessageStore(std::string aInstance, int aLeaseSeconds)
    : FLeaseSeconds(std::max(1, aLeaseSeconds)), FInstance(aInstance.empty() ? HostName() : std::move(aInstance))
{
}

TPgMessageStore::~TPgMessageStore()
{
    try {
        Close();
    } catch (const EStoreError&) {
        // The claims run out by themselves after the lease.
    }
}

void TPgMessageStore::CheckLocation(const std::string& aLocation)
{
    // Named in errors without what may be a password: the user part of a
    // URL is left out, and libpq's explanation too when it may repeat it.
    const std::size_t scheme = aLocation.find("://");
    const std::size_t at = aLocation.find('@');
    const bool userPart = at != std::string::npos;
    const std::string shown = userPart && scheme != std::string::npos && at > scheme
                                  ? aLocation.substr(0, scheme + 3) + "..." + aLocation.substr(at)
                                  : aLocation;
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(ConnInfo(aLocation).c_str(), &error);
    if (!options) {
        std::string detail = error ? error : "";
        PQfreemem(error);
        while (!detail.empty() && detail.back() == '\n') {
            detail.pop_back();
        }
        const bool tell = !detail.empty() && !userPart && detail.find(aLocation) == std::string::npos;
        throw EStoreError(shown, std::string(SStoreBadLocation) + (tell ? " (" + detail + ")" : ""));
    }
    bool password = false;
    for (PQconninfoOption* o = options; o->keyword; ++o) {
        if (std::string_view(o->keyword) == "password" && o->val) {
            password = true;
        }
    }
    PQconninfoFree(options);
    if (password) {
        // Named by its kind alone: wherever the password sits, it is not shown.
        throw EStoreError("postgresql:", SStorePasswordGiven);
    }
}

void TPgMessageStore::OpenAs(const std::string& aLocation, bool aReadOnly, TStoreSync aSync)
{
    Close();
    CheckLocation(aLocation);
    FLocation = aLocation;
    FClaimer = MakeClaimer(FInstance);
    // A reader's sessions cannot write. A writer's commit waits for the
    // server's disk only with StoreSync=full: as on SQLite, "normal" survives
    // the program's crash (the server holds what was committed) and may
    // lose the last commits only when the server itself goes down hard.
    FSetup = aReadOnly                       ? "SET default_transaction_read_only = on"
             : aSync == TStoreSync::ssNormal ? "SET synchronous_commit = off"
                                             : "";
    FRelaxedCommits = !aReadOnly && aSync == TStoreSync::ssNormal;
    auto conn = std::make_unique<TPgConn>(ConnInfo(aLocation), aLocation, FSetup);
    {
        TPgTransaction tx(*conn);
        std::int64_t version = 0;
        if (aReadOnly) {
            // A reader neither makes nor changes the schema.
            TPgResult exists = conn->RunText("SELECT to_regclass('message_store_version') IS NOT NULL", TPgParams());
            if (exists.Int(0, 0) == 0) {
                throw EStoreError(aLocation, SStoreNoStoreInDatabase);
            }
            TPgResult r = conn->RunText("SELECT version FROM message_store_version", TPgParams());
            version = r.Rows() > 0 ? r.Int(0, 0) : 0;
            if (version < SchemaVersion) {
                throw EStoreError(aLocation, SStoreDbOlderSchema);
            }
        } else {
            conn->Exec(kMigrateLock);
            conn->Exec("CREATE TABLE IF NOT EXISTS message_store_version(version bigint NOT NULL)");
            TPgResult r = conn->RunText("SELECT version FROM message_store_version", TPgParams());
            if (r.Rows() == 0) {
                conn->Exec("INSERT INTO message_store_version VALUES(0)");
            } else {
                version = r.Int(0, 0);
            }
        }
        if (version > SchemaVersion) {
            throw EStoreError(aLocation, std::string(SStoreDbNewerSchema) + " (schema " + std::to_string(version) +
                                             ", this program knows " + std::to_string(SchemaVersion) + ")");
        }
        for (; version < SchemaVersion; ++version) {
            conn->Exec(SchemaSteps[version]);
            conn->Run({"set_version", "UPDATE message_store_version SET version = $1"}, TPgParams().Int(version + 1));
        }
        tx.Commit();
    }
    {
        std::lock_guard lock(FPoolLock);
        FIdle.push_back(std::move(conn));
        FCount = 1;
        FOpen = true;
        FReadOnly = aReadOnly;
    }
    if (!aReadOnly) {
        std::lock_guard lock(FBeatLock);
        FBeatStop = false;
        FBeat = std::thread([this] { Beat(); });
    }
}

void TPgMessageStore::Open(const std::string& aLocation, TStoreSync aSync)
{
    OpenAs(aLocation, false, aSync);
}

void TPgMessageStore::OpenReadOnly(const std::string& aLocation)
{
    OpenAs(aLocation, true, TStoreSync::ssFull);
}

void TPgMessageStore::StopBeat()
{
    {
        std::lock_guard lock(FBeatLock);
        FBeatStop = true;
    }
    FBeatWake.notify_all();
    if (FBeat.joinable()) {
        FBeat.join();
    }
}

void TPgMessageStore::Close()
{
    StopBeat();
    bool wasWriting = false;
    {
        std::lock_guard lock(FPoolLock);
        wasWriting = FOpen && !FReadOnly;
    }
    if (wasWriting) {
        try {
            TLink link(*this);
            Retrying(*link, [this](TPgConn& C) { return C.Run(kRelease, TPgParams().Text(FClaimer)); });
            Retrying(*link, [this](TPgConn& C) { return C.Run(pg_outbox::Release, TPgParams().Text(FClaimer)); });
        } catch (const EStoreError&) {
            // Nothing to tell a closing caller: the claims are given back
            // when their lease runs out instead.
        }
    }
    {
        std::unique_lock lock(FPoolLock);
        FOpen = false;
        FReadOnly = false;
        // A connection still in use is dropped when it comes back.
        FIdle.clear();
        FCount = 0;
    }
    FPoolFree.notify_all();
    std::lock_guard lock(FHeldLock);
    FHeld.clear();
    FOutboxHeld.clear();
}

bool TPgMessageStore::Active() const
{
    std::lock_guard lock(FPoolLock);
    return FOpen;
}

bool TPgMessageStore::ReadOnly() const
{
    std::lock_guard lock(FPoolLock);
    return FReadOnly;
}

std::unique_ptr<TPgConn> TPgMessageStore::Acquire()
{
    std::unique_ptr<TPgConn> conn;
    {
        std::unique_lock lock(FPoolLock);
        FPoolFree.wait(lock, [this] { return !FOpen || !FIdle.empty() || FCount < PoolSize; });
        if (!FOpen) {
            throw EStoreError(FLocation, SStoreClosed);
        }
        if (!FIdle.empty()) {
            conn = std::move(FIdle.back());
            FIdle.pop_back();
        } else {
            ++FCount;
        }
    }
    try {
        if (!conn) {
            conn = std::make_unique<TPgConn>(ConnInfo(FLocation), FLocation, FSetup);
        } else {
            conn->Revive();
        }
    } catch (...) {
        // Kept for the next call, which tries to connect again.
        GiveBack(std::move(conn));
        throw;
    }
    return conn;
}

void TPgMessageStore::GiveBack(std::unique_ptr<TPgConn> aConn)
{
    {
        std::lock_guard lock(FPoolLock);
        if (!FOpen) {
            aConn.reset();
        } else if (aConn) {
            FIdle.push_back(std::move(aConn));
        } else if (FCount > 0) {
            --FCount;
        }
    }
    FPoolFree.notify_one();
}

TPutResult TPgMessageStore::Put(const TInboxItem& aItem)
{
    // A claim this makes runs from a moment after this at the database.
    const auto sent = std::chrono::steady_clock::now();
    TLink link(*this);
    TPgConn& c = *link;
    const TStoreTime now = std::chrono::system_clock::now();
    const std::int64_t at = ToMs(aItem.ReceivedAt == TStoreTime{} ? now : aItem.ReceivedAt);
    const auto kind = static_cast<std::int64_t>(aItem.Kind);
    const bool isReport = IsDatedReport(aItem);
    const std::string& reportAccount = ReportAccountOf(aItem);
    const std::int64_t reportAt = ToMs(aItem.ReportAt);

    TPgTransaction tx(c);
    if (isReport && !aItem.MsgID.empty()) {
        LockSubmission(c, reportAccount, aItem.MsgID);
    }
    TPgParams p;
    p.Int(kind).Bytes(aItem.Account).Bytes(aItem.MsgID).Bytes(aItem.Code).Bytes(aItem.From).Bytes(aItem.To);
    p.Bytes(aItem.Body).Bytes(aItem.Serialized).Int(at);
    if (isReport) {
        p.Bytes(reportAccount).Bytes(aItem.ReportType).Int(reportAt);
    } else {
        p.Null().Null().Null();
    }
    p.Text(FInstance).Text(FClaimer).Int(FLeaseSeconds);
    if (aItem.PartKey.empty()) {
        p.Null().Null().Null();
    } else {
        p.Bytes(aItem.PartKey).Int(aItem.PartIndex).Int(aItem.PartCount);
    }
    TPgResult inserted = c.Run(kPut, p);
    TPutResult result;
    if (inserted.Rows() == 0) {
        TPgParams k;
        k.Int(kind).Bytes(aItem.Account).Bytes(aItem.MsgID).Bytes(aItem.Code).Bytes(aItem.From).Bytes(aItem.To);
        k.Bytes(aItem.Body).Text(FClaimer);
        TPgResult found = c.Run(kFindKey, k);
        if (found.Rows() == 0) {
            throw EStoreError(FLocation, "an item was refused as a duplicate but is not stored");
        }
        result = TPutResult{TPutStatus::psDuplicate, found.Int(0, 0), !found.IsNull(0, 1), {}, false};
        if (result.Processed) {
            result.ProcessedAt = FromMs(found.Int(0, 1));
            tx.Commit();
            return result;
        }
        const bool mine = found.Int(0, 2) != 0;
        const bool free = found.Int(0, 3) != 0;
        bool inHand = false;
        {
            std::lock_guard lock(FHeldLock);
            inHand = FHeld.count(result.Id) > 0;
        }
        // Nobody's, or claimed by an instance that died, or this instance's
        // own from a store whose answer was lost: this instance takes it
        // and hands it on, as a new item.
        if (!inHand && (free || mine)) {
            c.Run(kClaimOne, TPgParams().Int(result.Id).Text(FClaimer).Int(FLeaseSeconds));
            CommitHeld(tx, result.Id, sent);
            result.Status = TPutStatus::psNew;
            return result;
        }
        tx.Commit();
        return result;
    }
    result = TPutResult{TPutStatus::psNew, inserted.Int(0, 0), false, {}, false};
    if (!aItem.MsgID.empty()) {
        TPgResult reused =
            c.Run(kFindReused,
                  TPgParams().Int(kind).Bytes(aItem.Account).Bytes(aItem.MsgID).Bytes(aItem.Code).Int(result.Id));
        result.ReusedId = reused.Rows() > 0;
    }
    TPgReports reports(c);
    ApplyNewReport(reports, aItem);
    CommitHeld(tx, result.Id, sent);
    return result;
}

std::int64_t TPgMessageStore::RecordSubmission(const TSubmission& aSub)
{
    TLink link(*this);
    TPgTransaction tx(*link);
    if (!aSub.MsgID.empty()) {
        LockSubmission(*link, aSub.Account, aSub.MsgID);
    }
    const std::int64_t id = Record(*link, aSub, FInstance);
    tx.Commit();
    return id;
}

void TPgMessageStore::RecordSubmissions(std::span<const TSubmission> aSubs)
{
    // The locks in one order, so that two batches never wait on each other
    // in a circle.
    std::vector<std::int64_t> keys;
    for (const TSubmission& sub : aSubs) {
        if (!sub.MsgID.empty()) {
            keys.push_back(SubmissionKey(sub.Account, sub.MsgID));
        }
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    TLink link(*this);
    TPgTransaction tx(*link);
    for (std::int64_t key : keys) {
        link->Run(kLockSubmission, TPgParams().Int(key));
    }
    for (const TSubmission& sub : aSubs) {
        Record(*link, sub, FInstance);
    }
    tx.Commit();
}

bool TPgMessageStore::ApplyReport(const std::string& aAccount, const std::string& aRefMsgID, const std::string& aType,
                                  const std::string& aCode, const std::string& aDescription, TStoreTime aTime)
{
    TLink link(*this);
    TPgTransaction tx(*link);
    LockSubmission(*link, aAccount, aRefMsgID);
    TPgReports reports(*link);
    if (!ApplyReportById(reports, aAccount, aRefMsgID, TStoredReport{aType, aCode, aDescription, ToMs(aTime)})) {
        return false;
    }
    tx.Commit();
    return true;
}

std::optional<TSubmission> TPgMessageStore::FindSubmission(const std::string& aAccount, const std::string& aMsgID)
{
    TLink link(*this);
    TPgResult r =
        Retrying(*link, [&](TPgConn& C) { return C.Run(kFindSubmission, TPgParams().Bytes(aAccount).Bytes(aMsgID)); });
    if (r.Rows() == 0) {
        return std::nullopt;
    }
    return ReadSubmission(r, 0);
}

}  // namespace sorvik
