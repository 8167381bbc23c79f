#include "store/PgMessageStore.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <iterator>
#include <optional>
#include <random>

#include "store/Pg.h"
#include "store/PgOutboxSql.h"
#include "store/RecordCodec.h"

namespace sorvik {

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

constexpr std::int64_t MsPerDay = 24LL * 60 * 60 * 1000;

std::int64_t ToMs(TStoreTime aTime)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(aTime.time_since_epoch()).count();
}

TStoreTime FromMs(std::int64_t aMs)
{
    return RecordTimeOrBound<TStoreTime>(aMs);  // a row written with SQL may hold any count
}

#define SORVIK_INBOX_COLUMNS                                                                                 \
    "id, kind, account, msg_id, code, from_number, to_number, body, serialized, received_at, processed_at, " \
    "report_account, report_type, report_at, instance"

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

#define SORVIK_SUBMISSION_COLUMNS                                                                      \
    "msg_id, account, to_number, from_number, kind, body, submitted_at, accepted, code, description, " \
    "report_type, report_code, report_description, report_at, instance"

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
const TPgStatement kMark{"mark",
                         "UPDATE inbox SET processed_at = $2, claimed_by = NULL, claimed_until = NULL "
                         "WHERE id = $1 AND processed_at IS NULL"};
// The oldest rows nobody holds: never claimed, given back, or claimed by an
// instance whose lease ran out; with $5, this open store's own as well.
// SKIP LOCKED: two instances taking at once each get rows of their own
// instead of waiting for each other.
const TPgStatement kClaim{
    "claim",
    "UPDATE inbox SET claimed_by = $1, claimed_until = clock_timestamp() + make_interval(secs => $2) "
    "WHERE id IN (SELECT id FROM inbox WHERE processed_at IS NULL AND id > $3 "
    "AND (claimed_by IS NULL OR claimed_until < clock_timestamp() OR ($5 <> 0 AND claimed_by = $1)) "
    "ORDER BY id LIMIT $4 FOR UPDATE SKIP LOCKED) "
    "RETURNING " SORVIK_INBOX_COLUMNS};
const TPgStatement kRenew{"renew",
                          "UPDATE inbox SET claimed_until = clock_timestamp() + make_interval(secs => $2) "
                          "WHERE claimed_by = $1 AND processed_at IS NULL AND id = ANY($3)"};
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

// Runs one statement that may safely run twice (a read, a claim, a mark): a
// link found dead is made again and the statement runs once more.
template <class TFunc>
auto Retrying(TPgConn& aConn, TFunc aFunc)
{
    try {
        return aFunc(aConn);
    } catch (const EStoreUnreachable&) {
        aConn.Revive();
        return aFunc(aConn);
    }
}

}  // namespace

// A connection of the pool, given back when the scope ends. A link that went
// down is made again before use.
class TPgMessageStore::TLink {
public:
    explicit TLink(TPgMessageStore& aStore) : FStore(aStore), FConn(aStore.Acquire()) {}
    ~TLink() { FStore.GiveBack(std::move(FConn)); }
    TLink(const TLink&) = delete;
    TLink& operator=(const TLink&) = delete;
    TPgConn* operator->() { return FConn.get(); }
    TPgConn& operator*() { return *FConn; }

private:
    TPgMessageStore& FStore;
    std::unique_ptr<TPgConn> FConn;
};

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

void TPgMessageStore::Held(std::int64_t aId)
{
    std::lock_guard Lock(FHeldLock);
    FHeld.insert(aId);
}

void TPgMessageStore::Released(std::int64_t aId)
{
    std::lock_guard Lock(FHeldLock);
    FHeld.erase(aId);
}

void TPgMessageStore::CommitHeld(TPgTransaction& aTx, std::int64_t aId)
{
    // Held before the commit: a redelivery on another thread waits for this
    // transaction on the row's key, and must then find the row in hand.
    Held(aId);
    try {
        aTx.Commit();
    } catch (...) {
        Released(aId);
        throw;
    }
}

void TPgMessageStore::Beat()
{
    // A third of the lease: two beats may fail before a claim runs out.
    const auto Period = std::chrono::milliseconds(FLeaseSeconds * 1000 / 3);
    std::unique_lock Lock(FBeatLock);
    while (!FBeatWake.wait_for(Lock, Period, [this] { return FBeatStop; })) {
        Lock.unlock();
        std::vector<std::int64_t> Ids;
        std::vector<std::int64_t> OutboxIds;
        {
            std::lock_guard Held(FHeldLock);
            Ids.assign(FHeld.begin(), FHeld.end());
            OutboxIds.assign(FOutboxHeld.begin(), FOutboxHeld.end());
        }
        if (!Ids.empty() || !OutboxIds.empty()) {
            try {
                TLink Link(*this);
                if (!Ids.empty()) {
                    Retrying(*Link, [&](TPgConn& C) {
                        return C.Run(kRenew, TPgParams().Text(FClaimer).Int(FLeaseSeconds).Ints(Ids));
                    });
                }
                if (!OutboxIds.empty()) {
                    Retrying(*Link, [&](TPgConn& C) {
                        return C.Run(pg_outbox::Renew, TPgParams().Text(FClaimer).Int(FLeaseSeconds).Ints(OutboxIds));
                    });
                }
            } catch (const EStoreError&) {
                // The next beat tries again; a lease that runs out meanwhile
                // lets another instance hand the item on (or send the row)
                // as well, which the lease's length is chosen to make rare.
            }
        }
        Lock.lock();
    }
}

TPutResult TPgMessageStore::Put(const TInboxItem& aItem)
{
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
            CommitHeld(Tx, Result.Id);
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
    CommitHeld(Tx, Result.Id);
    return Result;
}

void TPgMessageStore::MarkProcessed(std::int64_t aId)
{
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(MarkPatienceMs);
    for (;;) {
        try {
            TLink Link(*this);
            Retrying(*Link, [aId](TPgConn& C) {
                return C.Run(kMark, TPgParams().Int(aId).Int(ToMs(std::chrono::system_clock::now())));
            });
            break;
        } catch (const EStoreUnreachable&) {
            // Only a database that went away is waited for: marking twice
            // changes nothing, so the mark runs again once it is back.
            if (std::chrono::steady_clock::now() >= Deadline) {
                throw;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    }
    Released(aId);
}

std::vector<TInboxItem> TPgMessageStore::Claim(std::size_t aLimit, std::int64_t aAfterId, bool aOwn)
{
    if (aLimit == 0) {
        return {};
    }
    const auto Limit = static_cast<std::int64_t>(std::min<std::size_t>(aLimit, INT64_MAX));
    std::vector<TInboxItem> Items;
    {
        TLink Link(*this);
        TPgResult R = Retrying(*Link, [&](TPgConn& C) {
            return C.Run(kClaim, TPgParams().Text(FClaimer).Int(FLeaseSeconds).Int(aAfterId).Int(Limit).Int(aOwn));
        });
        for (int Row = 0; Row < R.Rows(); ++Row) {
            Items.push_back(ReadInbox(R, Row));
        }
    }
    // RETURNING keeps no order: in the order received.
    std::sort(Items.begin(), Items.end(), [](const TInboxItem& A, const TInboxItem& B) { return A.Id < B.Id; });
    std::lock_guard Lock(FHeldLock);
    if (!aOwn) {
        // A claim of this store's own that ran out while its item waited
        // here: it is in hand already.
        std::erase_if(Items, [this](const TInboxItem& aItem) { return FHeld.count(aItem.Id) > 0; });
    }
    for (const TInboxItem& Item : Items) {
        FHeld.insert(Item.Id);
    }
    return Items;
}

std::vector<TInboxItem> TPgMessageStore::Unprocessed()
{
    return Claim(SIZE_MAX, 0, true);
}

std::vector<TInboxItem> TPgMessageStore::Unprocessed(std::size_t aLimit, std::int64_t aAfterId)
{
    return Claim(aLimit, aAfterId, true);
}

std::vector<TInboxItem> TPgMessageStore::TakeOver(std::size_t aLimit)
{
    return Claim(aLimit, 0, false);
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

namespace {

// The history's statements: for each half, one for each of the filter's
// four shapes (with or without a number, with or without a time), made of
// fixed fragments once and prepared on each connection at first use, so a
// query is one round trip without parsing or planning.
struct THistoryStatements {
    std::string Names[2][4];
    std::string Sql[2][4];
    THistoryStatements()
    {
        struct THalf {
            const char* Name;
            const char* Columns;
            const char* Table;
            const char* Where;
            const char* Number;
            const char* Time;
        };
        const THalf Halves[2] = {
            {"history_sent_", SORVIK_SUBMISSION_COLUMNS, "submission", "TRUE", "to_number", "submitted_at"},
            {"history_received_", SORVIK_INBOX_COLUMNS, "inbox", "kind = 0", "from_number", "received_at"}};
        for (int Half = 0; Half < 2; ++Half) {
            const THalf& H = Halves[Half];
            for (int Shape = 0; Shape < 4; ++Shape) {
                std::string Text = std::string("SELECT ") + H.Columns + " FROM " + H.Table + " WHERE " + H.Where;
                int N = 0;
                if (Shape & 1) {
                    Text += std::string(" AND ") + H.Number + " = $" + std::to_string(++N);
                }
                if (Shape & 2) {
                    Text += std::string(" AND ") + H.Time + " >= $" + std::to_string(++N);
                }
                Text += std::string(" ORDER BY ") + H.Time + " DESC, id DESC LIMIT $" + std::to_string(++N);
                Names[Half][Shape] = H.Name + std::to_string(Shape);
                Sql[Half][Shape] = std::move(Text);
            }
        }
    }
};

const THistoryStatements& HistoryStatements()
{
    static const THistoryStatements Statements;
    return Statements;
}

}  // namespace

std::vector<THistoryRow> TPgMessageStore::History(const THistoryFilter& aFilter)
{
    std::vector<THistoryRow> Rows;
    if (aFilter.Limit <= 0) {
        return Rows;
    }
    const int Shape = (aFilter.Number ? 1 : 0) | (aFilter.Since ? 2 : 0);
    TPgParams P;
    if (aFilter.Number) {
        P.Bytes(*aFilter.Number);
    }
    if (aFilter.Since) {
        P.Int(ToMs(*aFilter.Since));
    }
    P.Int(aFilter.Limit);
    auto Run = [&](TPgConn& C, int aHalf) {
        const THistoryStatements& S = HistoryStatements();
        return C.Run({S.Names[aHalf][Shape].c_str(), S.Sql[aHalf][Shape].c_str()}, P);
    };
    TLink Link(*this);
    const bool Both = aFilter.Direction == THistoryDirection::hdBoth;
    // Both halves in one snapshot, so that they see the same commit; one
    // half alone is one statement, one snapshot already.
    std::optional<TPgTransaction> Tx;
    if (Both) {
        Tx.emplace(*Link, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
    }
    if (aFilter.Direction != THistoryDirection::hdReceived) {
        TPgResult R = Both ? Run(*Link, 0) : Retrying(*Link, [&](TPgConn& C) { return Run(C, 0); });
        for (int Row = 0; Row < R.Rows(); ++Row) {
            THistoryRow H;
            H.Sent = true;
            H.Submission = ReadSubmission(R, Row);
            H.Time = H.Submission.SubmittedAt;
            Rows.push_back(std::move(H));
        }
    }
    if (aFilter.Direction != THistoryDirection::hdSent) {
        TPgResult R = Both ? Run(*Link, 1) : Retrying(*Link, [&](TPgConn& C) { return Run(C, 1); });
        for (int Row = 0; Row < R.Rows(); ++Row) {
            THistoryRow H;
            H.Sent = false;
            H.Received = ReadInbox(R, Row);
            H.Time = H.Received.ReceivedAt;
            Rows.push_back(std::move(H));
        }
    }
    if (Tx) {
        Tx->Commit();
    }
    MergeHistory(Rows, aFilter.Limit);
    return Rows;
}

std::int64_t TPgMessageStore::PurgeSlice(int aKeepDays, int aMaxRows, TStoreTime aNow)
{
    if (aKeepDays < 1 || aMaxRows < 1) {
        return 0;
    }
    const std::int64_t Cutoff = ToMs(aNow) - aKeepDays * MsPerDay;
    TLink Link(*this);
    TPgTransaction Tx(*Link);
    std::int64_t Removed = 0;
    // DELETE ... RETURNING would carry every row back; the count suffices.
    TPgResult S = Link->RunText(
        "WITH d AS (DELETE FROM submission WHERE id IN (SELECT id FROM submission "
        "WHERE submitted_at < $1 LIMIT $2) RETURNING 1) SELECT count(*) FROM d",
        TPgParams().Int(Cutoff).Int(aMaxRows));
    Removed += S.Int(0, 0);
    if (Removed < aMaxRows) {
        TPgResult I = Link->RunText(
            "WITH d AS (DELETE FROM inbox WHERE id IN (SELECT id FROM inbox WHERE kind IN "
            "(0, 1) AND received_at < $1 AND processed_at IS NOT NULL LIMIT $2) RETURNING 1) "
            "SELECT count(*) FROM d",
            TPgParams().Int(Cutoff).Int(aMaxRows - Removed));
        Removed += I.Int(0, 0);
    }
    Tx.Commit();
    return Removed;
}

// ---- the outbox ----

namespace {

// Values of the int columns a program may have written anything into are
// kept as they are; the sender checks them before it submits.
int SmallInt(std::int64_t aValue)
{
    return static_cast<int>(std::clamp<std::int64_t>(aValue, -1000000, 1000000));
}

// The columns are typed (bigint), but may hold what no int holds: read
// as -1, which no column allows, and named in Unreadable.
int ColumnInt(const TPgResult& R, int aRow, int aColumn, const char* aName, TOutboxMessage& aMessage)
{
    const std::int64_t Value = R.Int(aRow, aColumn);
    if (Value < INT_MIN || Value > INT_MAX) {
        if (aMessage.Unreadable.empty()) {
            aMessage.Unreadable = aName;
        }
        return -1;
    }
    return static_cast<int>(Value);
}

TOutboxMessage ReadOutbox(const TPgResult& R, int aRow)
{
    TOutboxMessage M;
    M.Id = R.Int(aRow, 0);
    M.To = R.Bytes(aRow, 1);
    M.From = R.Bytes(aRow, 2);
    M.Binary = R.Int(aRow, 3) != 0;
    M.Body = R.Bytes(aRow, 4);
    M.WithUDH = R.Int(aRow, 5) != 0;
    M.Validity = ColumnInt(R, aRow, 6, "validity", M);
    M.Priority = ColumnInt(R, aRow, 7, "priority", M);
    M.Report = ColumnInt(R, aRow, 8, "report", M);
    M.PID = ColumnInt(R, aRow, 9, "pid", M);
    M.Immediate = R.Int(aRow, 10) != 0;
    M.State = OutboxStateFromName(R.Bytes(aRow, 11)).value_or(TOutboxState::osQueued);
    M.MsgID = R.Bytes(aRow, 12);
    M.Account = R.Bytes(aRow, 13);
    M.Attempts = SmallInt(R.Int(aRow, 14));
    M.QueuedAt = FromMs(R.Int(aRow, 15));
    M.NextAt = FromMs(R.Int(aRow, 16));
    M.Detail = R.Bytes(aRow, 17);
    return M;
}

const TPgStatement kOutboxInsert{
    "outbox_insert",
    "INSERT INTO outbox(to_number, from_number, \"binary\", body, udh, validity, priority, report, pid, immediate, "
    "queued_at, instance) VALUES($1, $2, $3 <> 0, $4, $5 <> 0, $6, $7, $8, $9, $10 <> 0, $11, $12) RETURNING id"};
const TPgStatement kOutboxFind{"outbox_find", "SELECT " SORVIK_OUTBOX_COLUMNS " FROM outbox WHERE id = $1"};
const TPgStatement kOutboxFindMsg{
    "outbox_find_msg", "SELECT " SORVIK_OUTBOX_COLUMNS " FROM outbox WHERE msg_id = $1 ORDER BY id DESC LIMIT 1"};
const TPgStatement kOutboxQueuedAt{"outbox_queued_at", "SELECT queued_at FROM outbox WHERE id = $1"};
const TPgStatement kOutboxEvents{"outbox_events",
                                 "SELECT at, state, detail FROM outbox_event WHERE outbox_id = $1 ORDER BY id"};
const TPgStatement kOutboxCount{"outbox_count", "SELECT state, count(*) FROM outbox GROUP BY state"};

}  // namespace

std::vector<std::int64_t> TPgMessageStore::Enqueue(const std::vector<TOutboxMessage>& aMessages)
{
    std::vector<std::int64_t> Ids;
    Ids.reserve(aMessages.size());
    const std::int64_t Now = ToMs(std::chrono::system_clock::now());
    TLink Link(*this);
    TPgTransaction Tx(*Link);
    for (const TOutboxMessage& M : aMessages) {
        TPgParams P;
        P.Text(M.To).Text(M.From).Int(M.Binary ? 1 : 0).Text(M.Body).Int(M.WithUDH ? 1 : 0).Int(M.Validity);
        P.Int(M.Priority).Int(M.Report).Int(M.PID).Int(M.Immediate ? 1 : 0).Int(Now).Text(FInstance);
        Ids.push_back(Link->Run(kOutboxInsert, P).Int(0, 0));
    }
    Tx.Commit();
    return Ids;
}

TOutboxClaim TPgMessageStore::ClaimNext(const std::string& aAccount, std::string (*aNewMsgID)(), TStoreTime aNow,
                                        std::optional<std::chrono::milliseconds> aLongestWait)
{
    // Made before the claim: the statement keeps it only for a row that has
    // none yet, so that every attempt of a row goes with one id.
    const std::string NewMsgID = aNewMsgID();
    const std::int64_t Now = ToMs(aNow);
    TOutboxClaim Claim;
    TLink Link(*this);
    TPgTransaction Tx(*Link);
    TPgResult R = Link->Run(pg_outbox::ClaimNext,
                            TPgParams().Text(FClaimer).Text(NewMsgID).Text(aAccount).Int(FLeaseSeconds).Int(Now));
    if (R.Rows() == 0) {
        // Nothing to send: the rows that wait longer than a retry ever
        // waits are brought forward, each once.
        if (aLongestWait) {
            const std::int64_t Latest = ToMs(aNow + *aLongestWait);
            TPgResult Late = Link->Run(pg_outbox::BringForward, TPgParams().Int(Latest));
            for (int Row = 0; Row < Late.Rows(); ++Row) {
                Claim.BroughtForward.push_back(
                    TOutboxPostponed{Late.Int(Row, 0), FromMs(Late.Int(Row, 1)), FromMs(Latest)});
            }
        }
        TPgResult Next = Link->Run(pg_outbox::NextRetry, TPgParams().Int(Now));
        Tx.Commit();
        if (Next.Rows() > 0 && !Next.IsNull(0, 0)) {
            Claim.WaitUntil = FromMs(Next.Int(0, 0));
        }
        return Claim;
    }
    TOutboxMessage M = ReadOutbox(R, 0);
    Link->Run(pg_outbox::Event, TPgParams()
                                    .Int(M.Id)
                                    .Int(Now)
                                    .Text("sending")
                                    .Text("attempt " + std::to_string(M.Attempts) + ", Id:\"" + M.MsgID + "\"")
                                    .Text(FInstance));
    {
        // In hand before the commit: the heartbeat renews the claim from then on.
        std::lock_guard Lock(FHeldLock);
        FOutboxHeld.insert(M.Id);
    }
    try {
        Tx.Commit();
    } catch (...) {
        std::lock_guard Lock(FHeldLock);
        FOutboxHeld.erase(M.Id);
        throw;
    }
    Claim.Message = std::move(M);
    return Claim;
}

void TPgMessageStore::SettleOutbox(std::int64_t aId, TOutboxState aState, const std::string& aDetail,
                                   std::optional<TStoreTime> aRetryAt)
{
    // Out of hand whatever happens: a settle that failed leaves the row in
    // state sending, and its claim runs out for another attempt, with its id.
    struct TRelease {
        TPgMessageStore& Store;
        std::int64_t Id;
        ~TRelease()
        {
            std::lock_guard Lock(Store.FHeldLock);
            Store.FOutboxHeld.erase(Id);
        }
    } Release{*this, aId};
    const std::int64_t Now = ToMs(std::chrono::system_clock::now());
    const char* RowState = aRetryAt ? "queued" : OutboxStateName(aState);
    TLink Link(*this);
    TPgTransaction Tx(*Link);
    TPgParams P;
    P.Int(aId).Text(RowState).Text(aDetail).Int(aRetryAt ? ToMs(*aRetryAt) : 0).Int(Now).Text(FClaimer);
    if (Link->Run(pg_outbox::Settle, P).Changed() == 0) {
        throw EStoreError(FLocation, std::string(SStoreOutboxTakenOver) + " (outbox " + std::to_string(aId) + ")");
    }
    Link->Run(pg_outbox::Event,
              TPgParams().Int(aId).Int(Now).Text(OutboxStateName(aState)).Text(aDetail).Text(FInstance));
    Tx.Commit();
}

std::optional<TOutboxMessage> TPgMessageStore::FindOutbox(std::int64_t aId)
{
    TLink Link(*this);
    TPgResult R = Retrying(*Link, [&](TPgConn& C) { return C.Run(kOutboxFind, TPgParams().Int(aId)); });
    if (R.Rows() == 0) {
        return std::nullopt;
    }
    return ReadOutbox(R, 0);
}

std::optional<TOutboxMessage> TPgMessageStore::FindOutboxByMsgID(const std::string& aMsgID)
{
    if (aMsgID.empty()) {
        return std::nullopt;
    }
    TLink Link(*this);
    TPgResult R = Retrying(*Link, [&](TPgConn& C) { return C.Run(kOutboxFindMsg, TPgParams().Text(aMsgID)); });
    if (R.Rows() == 0) {
        return std::nullopt;
    }
    return ReadOutbox(R, 0);
}

std::vector<TOutboxEvent> TPgMessageStore::OutboxEvents(std::int64_t aId)
{
    TLink Link(*this);
    // One snapshot: the row and its events as of one commit.
    TPgTransaction Tx(*Link, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
    std::vector<TOutboxEvent> Events;
    TPgResult Row = Link->Run(kOutboxQueuedAt, TPgParams().Int(aId));
    if (Row.Rows() == 0) {
        return Events;
    }
    Events.push_back(TOutboxEvent{FromMs(Row.Int(0, 0)), "queued", ""});
    TPgResult R = Link->Run(kOutboxEvents, TPgParams().Int(aId));
    for (int I = 0; I < R.Rows(); ++I) {
        Events.push_back(TOutboxEvent{FromMs(R.Int(I, 0)), R.Bytes(I, 1), R.Bytes(I, 2)});
    }
    Tx.Commit();
    return Events;
}

TOutboxCounts TPgMessageStore::CountOutbox()
{
    TLink Link(*this);
    TPgResult R = Retrying(*Link, [](TPgConn& C) { return C.Run(kOutboxCount, TPgParams()); });
    TOutboxCounts Counts;
    for (int I = 0; I < R.Rows(); ++I) {
        Counts.Add(R.Bytes(I, 0), R.Int(I, 1));
    }
    return Counts;
}

}  // namespace sorvik
