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
};
static_assert(std::size(SchemaSteps) == TPgMessageStore::SchemaVersion);

// The advisory lock that keeps two first-comers' migrations apart, in the
// two-key space (the one-key space holds the report locks below).
constexpr const char* kMigrateLock = "SELECT pg_advisory_xact_lock(1397707350, 1)";

// The program's statements. Values are always parameters.
const TPgStatement kPut{
    "put",
    "INSERT INTO inbox(kind, account, msg_id, code, from_number, to_number, body, serialized, received_at, "
    "report_account, report_type, report_at, instance, claimed_by, claimed_until) "
    "VALUES($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, clock_timestamp() + make_interval(secs => "
    "$15)) "
    "ON CONFLICT (kind, account, msg_id, code, from_number, to_number, sha256(body)) WHERE msg_id <> ''::bytea "
    "DO NOTHING RETURNING id"};
// The row a refused insert collided with, locked until the transaction ends.
const TPgStatement kFindKey{
    "find_key",
    "SELECT id, processed_at, claimed_by = $8, claimed_by IS NULL OR claimed_until < clock_timestamp() FROM inbox "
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
    "description, instance) VALUES($1, $2, $3, $4, $5, $6, $7, $8 <> 0, $9, $10, $11) RETURNING id"};
const TPgStatement kFindSubmissionId{
    "find_submission_id", "SELECT id FROM submission WHERE account = $1 AND msg_id = $2 ORDER BY id DESC LIMIT 1"};
const TPgStatement kNewestReport{"newest_report",
                                 "SELECT report_type, code, body, report_at FROM inbox WHERE kind = 1 "
                                 "AND report_at IS NOT NULL AND report_account = $1 AND msg_id = $2 "
                                 "ORDER BY report_at DESC, id DESC LIMIT 1"};
// A report older than the one recorded (reports may arrive out of order)
// does not overwrite it.
const TPgStatement kApply{"apply",
                          "UPDATE submission SET report_type = $2, report_code = $3, report_description = $4, "
                          "report_at = $5 WHERE id = $1 AND (report_at IS NULL OR report_at <= $5)"};
const TPgStatement kFindSubmission{"find_submission",
                                   "SELECT " SORVIK_SUBMISSION_COLUMNS
                                   " FROM submission WHERE account = $1 AND msg_id = $2 ORDER BY id DESC LIMIT 1"};
// A submission and the reports on it meet under this lock, whichever
// instance stores which: without it, a report and its submission committed
// at once by two instances would each miss the other.
const TPgStatement kLockSubmission{"lock_submission", "SELECT pg_advisory_xact_lock($1)"};

// The lock key of an account and message id: FNV-1a, the same on every
// machine and build.
std::int64_t SubmissionKey(const std::string& aAccount, const std::string& aMsgID)
{
    std::uint64_t Hash = 14695981039346656037ULL;
    auto Add = [&Hash](unsigned char C) {
        Hash ^= C;
        Hash *= 1099511628211ULL;
    };
    for (unsigned char C : aAccount) {
        Add(C);
    }
    Add(0);
    for (unsigned char C : aMsgID) {
        Add(C);
    }
    return static_cast<std::int64_t>(Hash);
}

void LockSubmission(TPgConn& aConn, const std::string& aAccount, const std::string& aMsgID)
{
    aConn.Run(kLockSubmission, TPgParams().Int(SubmissionKey(aAccount, aMsgID)));
}

std::optional<std::int64_t> FindSubmissionId(TPgConn& aConn, const std::string& aAccount, const std::string& aMsgID)
{
    TPgResult R = aConn.Run(kFindSubmissionId, TPgParams().Bytes(aAccount).Bytes(aMsgID));
    if (R.Rows() == 0) {
        return std::nullopt;
    }
    return R.Int(0, 0);
}

void Apply(TPgConn& aConn, std::int64_t aId, std::string_view aType, std::string_view aCode,
           std::string_view aDescription, std::int64_t aAtMs)
{
    aConn.Run(kApply, TPgParams().Int(aId).Bytes(aType).Bytes(aCode).Bytes(aDescription).Int(aAtMs));
}

// Records one submission and applies the newest report already stored for
// it; inside the caller's transaction, which holds its lock.
std::int64_t Record(TPgConn& aConn, const TSubmission& aSub, const std::string& aInstance)
{
    TPgParams P;
    P.Bytes(aSub.MsgID).Bytes(aSub.Account).Bytes(aSub.To).Bytes(aSub.From).Int(static_cast<std::int64_t>(aSub.Kind));
    P.Bytes(aSub.Body).Int(ToMs(aSub.SubmittedAt)).Int(aSub.Accepted ? 1 : 0).Bytes(aSub.Code);
    P.Bytes(aSub.Description).Text(aInstance);
    const std::int64_t Id = aConn.Run(kRecord, P).Int(0, 0);
    if (aSub.MsgID.empty()) {
        return Id;
    }
    TPgResult R = aConn.Run(kNewestReport, TPgParams().Bytes(aSub.Account).Bytes(aSub.MsgID));
    if (R.Rows() > 0) {
        Apply(aConn, Id, R.Bytes(0, 0), R.Bytes(0, 1), R.Bytes(0, 2), R.Int(0, 3));
    }
    return Id;
}

// libpq knows the scheme in small letters only; the settings take any case.
std::string ConnInfo(const std::string& aLocation)
{
    std::string Info = aLocation;
    for (char& C : Info) {
        if (C == ':') {
            break;
        }
        C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
    }
    return Info;
}

std::string HostName()
{
    char Name[256] = {};
    if (::gethostname(Name, sizeof Name - 1) != 0 || Name[0] == '\0') {
        return "localhost";
    }
    return Name;
}

// Opens of a process are told apart by a counter; processes by their id and
// a random number (a process id comes back after a restart).
std::string MakeClaimer(const std::string& aInstance)
{
    static std::atomic<unsigned> Opens{0};
    std::random_device Random;
    return aInstance + "/" + std::to_string(::getpid()) + "/" + std::to_string(Random()) + "/" +
           std::to_string(++Opens);
}

}  // namespace

namespace pg_store {

TInboxItem ReadInbox(const TPgResult& R, int aRow)
{
    TInboxItem Item;
    Item.Id = R.Int(aRow, 0);
    Item.Kind = R.Int(aRow, 1) == 1 ? TInboxKind::ikReport : TInboxKind::ikMessage;
    Item.Account = R.Bytes(aRow, 2);
    Item.MsgID = R.Bytes(aRow, 3);
    Item.Code = R.Bytes(aRow, 4);
    Item.From = R.Bytes(aRow, 5);
    Item.To = R.Bytes(aRow, 6);
    Item.Body = R.Bytes(aRow, 7);
    Item.Serialized = R.Bytes(aRow, 8);
    Item.ReceivedAt = FromMs(R.Int(aRow, 9));
    Item.Processed = !R.IsNull(aRow, 10);
    Item.ReportAccount = R.Bytes(aRow, 11);
    Item.ReportType = R.Bytes(aRow, 12);
    if (!R.IsNull(aRow, 13)) {
        Item.ReportAt = FromMs(R.Int(aRow, 13));
    }
    Item.Instance = R.Bytes(aRow, 14);
    return Item;
}

TSubmission ReadSubmission(const TPgResult& R, int aRow)
{
    TSubmission Sub;
    Sub.MsgID = R.Bytes(aRow, 0);
    Sub.Account = R.Bytes(aRow, 1);
    Sub.To = R.Bytes(aRow, 2);
    Sub.From = R.Bytes(aRow, 3);
    switch (R.Int(aRow, 4)) {
    case 1: Sub.Kind = TSubmitKind::skBinary; break;
    case 2: Sub.Kind = TSubmitKind::skSimple; break;
    default: Sub.Kind = TSubmitKind::skText; break;
    }
    Sub.Body = R.Bytes(aRow, 5);
    Sub.SubmittedAt = FromMs(R.Int(aRow, 6));
    Sub.Accepted = R.Int(aRow, 7) != 0;
    Sub.Code = R.Bytes(aRow, 8);
    Sub.Description = R.Bytes(aRow, 9);
    Sub.HasReport = !R.IsNull(aRow, 13);
    if (Sub.HasReport) {
        Sub.ReportType = R.Bytes(aRow, 10);
        Sub.ReportCode = R.Bytes(aRow, 11);
        Sub.ReportDescription = R.Bytes(aRow, 12);
        Sub.ReportAt = FromMs(R.Int(aRow, 13));
    }
    Sub.Instance = R.Bytes(aRow, 14);
    return Sub;
}

}  // namespace pg_store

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
    const std::size_t Scheme = aLocation.find("://");
    const std::size_t At = aLocation.find('@');
    const bool UserPart = At != std::string::npos;
    const std::string Shown = UserPart && Scheme != std::string::npos && At > Scheme
                                  ? aLocation.substr(0, Scheme + 3) + "..." + aLocation.substr(At)
                                  : aLocation;
    char* Error = nullptr;
    PQconninfoOption* Options = PQconninfoParse(ConnInfo(aLocation).c_str(), &Error);
    if (!Options) {
        std::string Detail = Error ? Error : "";
        PQfreemem(Error);
        while (!Detail.empty() && Detail.back() == '\n') {
            Detail.pop_back();
        }
        const bool Tell = !Detail.empty() && !UserPart && Detail.find(aLocation) == std::string::npos;
        throw EStoreError(Shown, std::string(SStoreBadLocation) + (Tell ? " (" + Detail + ")" : ""));
    }
    bool Password = false;
    for (PQconninfoOption* O = Options; O->keyword; ++O) {
        if (std::string_view(O->keyword) == "password" && O->val) {
            Password = true;
        }
    }
    PQconninfoFree(Options);
    if (Password) {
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
    auto Conn = std::make_unique<TPgConn>(ConnInfo(aLocation), aLocation, FSetup);
    {
        TPgTransaction Tx(*Conn);
        std::int64_t Version = 0;
        if (aReadOnly) {
            // A reader neither makes nor changes the schema.
            TPgResult Exists = Conn->RunText("SELECT to_regclass('message_store_version') IS NOT NULL", TPgParams());
            if (Exists.Int(0, 0) == 0) {
                throw EStoreError(aLocation, SStoreNoStoreInDatabase);
            }
            TPgResult R = Conn->RunText("SELECT version FROM message_store_version", TPgParams());
            Version = R.Rows() > 0 ? R.Int(0, 0) : 0;
            if (Version < SchemaVersion) {
                throw EStoreError(aLocation, SStoreDbOlderSchema);
            }
        } else {
            Conn->Exec(kMigrateLock);
            Conn->Exec("CREATE TABLE IF NOT EXISTS message_store_version(version bigint NOT NULL)");
            TPgResult R = Conn->RunText("SELECT version FROM message_store_version", TPgParams());
            if (R.Rows() == 0) {
                Conn->Exec("INSERT INTO message_store_version VALUES(0)");
            } else {
                Version = R.Int(0, 0);
            }
        }
        if (Version > SchemaVersion) {
            throw EStoreError(aLocation, std::string(SStoreDbNewerSchema) + " (schema " + std::to_string(Version) +
                                             ", this program knows " + std::to_string(SchemaVersion) + ")");
        }
        for (; Version < SchemaVersion; ++Version) {
            Conn->Exec(SchemaSteps[Version]);
            Conn->Run({"set_version", "UPDATE message_store_version SET version = $1"}, TPgParams().Int(Version + 1));
        }
        Tx.Commit();
    }
    {
        std::lock_guard Lock(FPoolLock);
        FIdle.push_back(std::move(Conn));
        FCount = 1;
        FOpen = true;
        FReadOnly = aReadOnly;
    }
    if (!aReadOnly) {
        std::lock_guard Lock(FBeatLock);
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
        std::lock_guard Lock(FBeatLock);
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
    bool WasWriting = false;
    {
        std::lock_guard Lock(FPoolLock);
        WasWriting = FOpen && !FReadOnly;
    }
    if (WasWriting) {
        try {
            TLink Link(*this);
            Retrying(*Link, [this](TPgConn& C) { return C.Run(kRelease, TPgParams().Text(FClaimer)); });
            Retrying(*Link, [this](TPgConn& C) { return C.Run(pg_outbox::Release, TPgParams().Text(FClaimer)); });
        } catch (const EStoreError&) {
            // Nothing to tell a closing caller: the claims are given back
            // when their lease runs out instead.
        }
    }
    {
        std::unique_lock Lock(FPoolLock);
        FOpen = false;
        FReadOnly = false;
        // A connection still in use is dropped when it comes back.
        FIdle.clear();
        FCount = 0;
    }
    FPoolFree.notify_all();
    std::lock_guard Lock(FHeldLock);
    FHeld.clear();
    FOutboxHeld.clear();
}

bool TPgMessageStore::Active() const
{
    std::lock_guard Lock(FPoolLock);
    return FOpen;
}

bool TPgMessageStore::ReadOnly() const
{
    std::lock_guard Lock(FPoolLock);
    return FReadOnly;
}

std::unique_ptr<TPgConn> TPgMessageStore::Acquire()
{
    std::unique_ptr<TPgConn> Conn;
    {
        std::unique_lock Lock(FPoolLock);
        FPoolFree.wait(Lock, [this] { return !FOpen || !FIdle.empty() || FCount < PoolSize; });
        if (!FOpen) {
            throw EStoreError(FLocation, SStoreClosed);
        }
        if (!FIdle.empty()) {
            Conn = std::move(FIdle.back());
            FIdle.pop_back();
        } else {
            ++FCount;
        }
    }
    try {
        if (!Conn) {
            Conn = std::make_unique<TPgConn>(ConnInfo(FLocation), FLocation, FSetup);
        } else {
            Conn->Revive();
        }
    } catch (...) {
        // Kept for the next call, which tries to connect again.
        GiveBack(std::move(Conn));
        throw;
    }
    return Conn;
}

void TPgMessageStore::GiveBack(std::unique_ptr<TPgConn> aConn)
{
    {
        std::lock_guard Lock(FPoolLock);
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
    const auto Sent = std::chrono::steady_clock::now();
    TLink Link(*this);
    TPgConn& C = *Link;
    const TStoreTime Now = std::chrono::system_clock::now();
    const std::int64_t At = ToMs(aItem.ReceivedAt == TStoreTime{} ? Now : aItem.ReceivedAt);
    const auto Kind = static_cast<std::int64_t>(aItem.Kind);
    const bool IsReport = aItem.Kind == TInboxKind::ikReport && aItem.ReportAt != TStoreTime{};
    const std::string& ReportAccount = aItem.ReportAccount.empty() ? aItem.Account : aItem.ReportAccount;
    const std::int64_t ReportAt = ToMs(aItem.ReportAt);

    TPgTransaction Tx(C);
    if (IsReport && !aItem.MsgID.empty()) {
        LockSubmission(C, ReportAccount, aItem.MsgID);
    }
    TPgParams P;
    P.Int(Kind).Bytes(aItem.Account).Bytes(aItem.MsgID).Bytes(aItem.Code).Bytes(aItem.From).Bytes(aItem.To);
    P.Bytes(aItem.Body).Bytes(aItem.Serialized).Int(At);
    if (IsReport) {
        P.Bytes(ReportAccount).Bytes(aItem.ReportType).Int(ReportAt);
    } else {
        P.Null().Null().Null();
    }
    P.Text(FInstance).Text(FClaimer).Int(FLeaseSeconds);
    TPgResult Inserted = C.Run(kPut, P);
    TPutResult Result;
    if (Inserted.Rows() == 0) {
        TPgParams K;
        K.Int(Kind).Bytes(aItem.Account).Bytes(aItem.MsgID).Bytes(aItem.Code).Bytes(aItem.From).Bytes(aItem.To);
        K.Bytes(aItem.Body).Text(FClaimer);
        TPgResult Found = C.Run(kFindKey, K);
        if (Found.Rows() == 0) {
            throw EStoreError(FLocation, "an item was refused as a duplicate but is not stored");
        }
        Result = TPutResult{TPutStatus::psDuplicate, Found.Int(0, 0), !Found.IsNull(0, 1), {}, false};
        if (Result.Processed) {
            Result.ProcessedAt = FromMs(Found.Int(0, 1));
            Tx.Commit();
            return Result;
        }
        const bool Mine = Found.Int(0, 2) != 0;
        const bool Free = Found.Int(0, 3) != 0;
        bool InHand = false;
        {
            std::lock_guard Lock(FHeldLock);
            InHand = FHeld.count(Result.Id) > 0;
        }
        // Nobody's, or claimed by an instance that died, or this instance's
        // own from a store whose answer was lost: this instance takes it
        // and hands it on, as a new item.
        if (!InHand && (Free || Mine)) {
            C.Run(kClaimOne, TPgParams().Int(Result.Id).Text(FClaimer).Int(FLeaseSeconds));
            CommitHeld(Tx, Result.Id, Sent);
            Result.Status = TPutStatus::psNew;
            return Result;
        }
        Tx.Commit();
        return Result;
    }
    Result = TPutResult{TPutStatus::psNew, Inserted.Int(0, 0), false, {}, false};
    if (!aItem.MsgID.empty()) {
        TPgResult Reused =
            C.Run(kFindReused,
                  TPgParams().Int(Kind).Bytes(aItem.Account).Bytes(aItem.MsgID).Bytes(aItem.Code).Int(Result.Id));
        Result.ReusedId = Reused.Rows() > 0;
    }
    if (IsReport && !aItem.MsgID.empty()) {
        if (auto Sub = FindSubmissionId(C, ReportAccount, aItem.MsgID)) {
            Apply(C, *Sub, aItem.ReportType, aItem.Code, aItem.Body, ReportAt);
        }
    }
    CommitHeld(Tx, Result.Id, Sent);
    return Result;
}

std::int64_t TPgMessageStore::RecordSubmission(const TSubmission& aSub)
{
    TLink Link(*this);
    TPgTransaction Tx(*Link);
    if (!aSub.MsgID.empty()) {
        LockSubmission(*Link, aSub.Account, aSub.MsgID);
    }
    const std::int64_t Id = Record(*Link, aSub, FInstance);
    Tx.Commit();
    return Id;
}

void TPgMessageStore::RecordSubmissions(std::span<const TSubmission> aSubs)
{
    // The locks in one order, so that two batches never wait on each other
    // in a circle.
    std::vector<std::int64_t> Keys;
    for (const TSubmission& Sub : aSubs) {
        if (!Sub.MsgID.empty()) {
            Keys.push_back(SubmissionKey(Sub.Account, Sub.MsgID));
        }
    }
    std::sort(Keys.begin(), Keys.end());
    Keys.erase(std::unique(Keys.begin(), Keys.end()), Keys.end());
    TLink Link(*this);
    TPgTransaction Tx(*Link);
    for (std::int64_t Key : Keys) {
        Link->Run(kLockSubmission, TPgParams().Int(Key));
    }
    for (const TSubmission& Sub : aSubs) {
        Record(*Link, Sub, FInstance);
    }
    Tx.Commit();
}

bool TPgMessageStore::ApplyReport(const std::string& aAccount, const std::string& aRefMsgID, const std::string& aType,
                                  const std::string& aCode, const std::string& aDescription, TStoreTime aTime)
{
    TLink Link(*this);
    TPgTransaction Tx(*Link);
    LockSubmission(*Link, aAccount, aRefMsgID);
    const std::optional<std::int64_t> Id = FindSubmissionId(*Link, aAccount, aRefMsgID);
    if (!Id) {
        return false;
    }
    Apply(*Link, *Id, aType, aCode, aDescription, ToMs(aTime));
    Tx.Commit();
    return true;
}

std::optional<TSubmission> TPgMessageStore::FindSubmission(const std::string& aAccount, const std::string& aMsgID)
{
    TLink Link(*this);
    TPgResult R =
        Retrying(*Link, [&](TPgConn& C) { return C.Run(kFindSubmission, TPgParams().Bytes(aAccount).Bytes(aMsgID)); });
    if (R.Rows() == 0) {
        return std::nullopt;
    }
    return ReadSubmission(R, 0);
}

}  // namespace sorvik
