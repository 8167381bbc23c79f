// The SQLite store's submissions: recorded with the newest report already
// stored for them, reports applied to them, and their lookup.
#include <algorithm>
#include <optional>
#include <span>
#include <string>

#include "store/ConcatReferences.h"
#include "store/StoreRows.h"
#include "store/sqlite/JournalFile.h"
#include "store/sqlite/Sqlite.h"
#include "store/sqlite/SqliteMessageStore.h"
#include "store/sqlite/SqliteReader.h"
#include "store/sqlite/SqliteWriter.h"

namespace sorvik {

namespace {

constexpr const char* kNoReference = "the reference counter gave no value";

// The report step's statements on the write connection.
class TSqliteReports : public TReportStatements {
public:
    // Keeps references only: the statements belong to the caller and must outlive this object.
    TSqliteReports(TSqliteStmt& aFind, TSqliteStmt& aNewest, TSqliteStmt& aApply)
        : FFind(aFind), FNewest(aNewest), FApply(aApply)
    {
    }

    std::optional<std::int64_t> FindSubmissionId(const std::string& aAccount, const std::string& aMsgID) override
    {
        TStmtUse s(FFind);
        s->Bind(1, aAccount).Bind(2, aMsgID);
        if (!s->Step()) {
            return std::nullopt;
        }
        return s->Int(0);
    }

    std::optional<TStoredReport> NewestReport(const std::string& aAccount, const std::string& aMsgID) override
    {
        TStmtUse s(FNewest);
        s->Bind(1, aAccount).Bind(2, aMsgID);
        if (!s->Step()) {
            return std::nullopt;
        }
        return ReadStoredReport(TSqliteRow(*s));
    }

    void Apply(std::int64_t aSubmissionId, const TStoredReport& aReport) override
    {
        TStmtUse s(FApply);
        s->Bind(1, aSubmissionId).Bind(2, aReport.Type).Bind(3, aReport.Code).Bind(4, aReport.Description);
        s->Bind(5, aReport.AtMs).Run();
    }

private:
    TSqliteStmt& FFind;
    TSqliteStmt& FNewest;
    TSqliteStmt& FApply;
};

}  // namespace

// Wraps the three statements and passes them to the overload that takes the report step's
// interface, so this is no recursion.
void ApplyNewReport(TSqliteStmt& aFind, TSqliteStmt& aNewest, TSqliteStmt& aApply, const TInboxItem& aItem)
{
    TSqliteReports reports(aFind, aNewest, aApply);
    ApplyNewReport(reports, aItem);
}

namespace {

// Records one submission and applies to it the newest report already
// stored for it; inside the caller's transaction.
std::int64_t Record(TSqliteStmt& aRecord, TSqliteReports& aReports, const TSubmission& aSub)
{
    // Declared outside the block because the id is needed after the insert's use has ended.
    std::int64_t id = 0;
    {
        TStmtUse s(aRecord);
        s->Bind(1, aSub.MsgID).Bind(2, aSub.Account).Bind(3, aSub.To).Bind(4, aSub.From);
        s->Bind(5, static_cast<std::int64_t>(aSub.Kind)).Bind(6, aSub.Body).Bind(7, ToMs(aSub.SubmittedAt));
        s->Bind(8, aSub.Accepted ? 1 : 0).Bind(9, aSub.Code).Bind(10, aSub.Description);
        // A submission without a positive PartCount is stored with index 0 and count 0, whatever
        // its PartIndex says: count -1 with index 3 becomes 0 and 0. The lookup of parts relies on
        // this, as it selects part_count > 0.
        s->Bind(11, StoredPartsOf(aSub)).Bind(12, static_cast<std::int64_t>(aSub.PartCount > 0 ? aSub.PartIndex : 0));
        s->Bind(13, static_cast<std::int64_t>(std::max(aSub.PartCount, 0)));
        s->Step();
        // The id is read while the statement stands on its row, before Run takes it to its end.
        id = s->Int(0);
        s->Run();
    }
    // A report can be stored before its submission is recorded; it is applied now that there is a
    // row id to apply it to.
    ApplyStoredReport(aReports, id, aSub);
    return id;
}

}  // namespace

std::int64_t TSqliteMessageStore::RecordSubmission(const TSubmission& aSub)
{
    // The turn is taken before FWriteLock, as in the other writing methods here; keep that order,
    // since taking the two in opposite orders could deadlock.
    const auto turn = WriterTurn();
    std::lock_guard lock(FWriteLock);
    // Messages taken in may still wait for their commit, and a report among them would not be
    // found by the NewestReport statement. So this comes before the transaction that looks for it.
    SettleIntake();
    TWriter& w = Writer();
    TSqliteTransaction tx(w.Db, true);
    TSqliteReports reports(w.FindSubmissionId, w.NewestReport, w.ApplyReport);
    const std::int64_t id = Record(w.Record, reports, aSub);
    tx.Commit();
    return id;
}

void TSqliteMessageStore::RecordSubmissions(std::span<const TSubmission> aSubs)
{
    const auto turn = WriterTurn();
    std::lock_guard lock(FWriteLock);
    SettleIntake();
    TWriter& w = Writer();
    // A single transaction covers the whole batch, so its submissions become permanent together at
    // the commit, each with any report already stored for it.
    TSqliteTransaction tx(w.Db, true);
    TSqliteReports reports(w.FindSubmissionId, w.NewestReport, w.ApplyReport);
    for (const TSubmission& sub : aSubs) {
        Record(w.Record, reports, sub);
    }
    tx.Commit();
}

bool TSqliteMessageStore::ApplyReport(const std::string& aAccount, const std::string& aRefMsgID,
                                      const std::string& aType, const std::string& aCode,
                                      const std::string& aDescription, TStoreTime aTime)
{
    const auto turn = WriterTurn();
    std::lock_guard lock(FWriteLock);
    SettleIntake();
    TWriter& w = Writer();
    TSqliteTransaction tx(w.Db, true);
    TSqliteReports reports(w.FindSubmissionId, w.NewestReport, w.ApplyReport);
    // On false the method leaves without a commit, so the transaction ends with nothing made
    // permanent.
    if (!ApplyReportById(reports, aAccount, aRefMsgID, TStoredReport{aType, aCode, aDescription, ToMs(aTime)})) {
        return false;
    }
    tx.Commit();
    return true;
}

// If a message id was recorded more than once for the account, the row with the highest id is the
// one returned, by the statement's ORDER BY id DESC LIMIT 1.
std::optional<TSubmission> TSqliteMessageStore::FindSubmission(const std::string& aAccount, const std::string& aMsgID)
{
    // The read connection sees only what has been committed, so the intake is settled first, and
    // before FReadLock is taken.
    SettleIntakeForRead();
    std::lock_guard lock(FReadLock);
    TStmtUse s(Reader().FindSubmission);
    s->Bind(1, aAccount).Bind(2, aMsgID);
    if (!s->Step()) {
        return std::nullopt;
    }
    return ReadSubmission(TSqliteRow(*s));
}

// Single messages are left out by the statement's part_count > 0. Rows come in the order they were
// recorded, which need not be that of the parts, so InPartOrder arranges them at the end.
std::vector<TSubmission> TSqliteMessageStore::SubmissionParts(const std::string& aAccount, const std::string& aPartsOf)
{
    SettleIntakeForRead();
    std::lock_guard lock(FReadLock);
    std::vector<TSubmission> parts;
    {
        TStmtUse s(Reader().SubmissionParts);
        s->Bind(1, aAccount).Bind(2, aPartsOf);
        while (s->Step()) {
            parts.push_back(ReadSubmission(TSqliteRow(*s)));
        }
    }
    return InPartOrder(std::move(parts));
}

// Runs inside the caller's transaction. The first call for an account and number stores a random
// start; later ones hit the conflict and add one to the stored value, wrapping at 256: 254 gives
// 255, then 0.
std::uint8_t TSqliteMessageStore::NextConcatReferenceIn(TSqliteDb& aDb, const std::string& aAccount,
                                                        const std::string& aTo)
{
    // Rare (once a long message): prepared when needed.
    TSqliteStmt s = aDb.Prepare(
        "INSERT INTO concat_reference(account, to_number, value) VALUES(?1, ?2, ?3) "
        "ON CONFLICT(account, to_number) DO UPDATE SET value = (value + 1) % 256 RETURNING value");
    // The random value is bound on every call but counts only when the row is new; on a conflict
    // the update ignores it.
    s.Bind(1, aAccount).Bind(2, aTo).Bind(3, static_cast<std::int64_t>(RandomConcatReference()));
    // RETURNING gives a row for the insert and the update alike, so having none is an error; the
    // throw also keeps the caller from committing.
    if (!s.Step()) {
        throw EStoreError(FileName(), kNoReference);
    }
    const auto value = static_cast<std::uint8_t>(s.Int(0) & 0xFF);
    s.Run();
    return value;
}

std::uint8_t TSqliteMessageStore::NextConcatReference(const std::string& aAccount, const std::string& aTo)
{
    const auto turn = WriterTurn();
    std::lock_guard lock(FWriteLock);
    SettleIntake();
    TWriter& w = Writer();
    TSqliteTransaction tx(w.Db, true);
    const std::uint8_t value = NextConcatReferenceIn(w.Db, aAccount, aTo);
    // Committed before the value is handed out, so a reference in use is already in the file and
    // the next call continues after it, even after a restart.
    tx.Commit();
    return value;
}

}  // namespace sorvik
