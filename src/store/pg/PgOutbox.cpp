// The PostgreSQL store's outbox: rows queued, claimed by one instance at
// a time with a lease, settled by the claimer.
#include "store/pg/PgMessageStore.h"

#include <algorithm>
#include <climits>

#include "store/OutboxParts.h"
#include "store/pg/Pg.h"
#include "store/pg/PgOutboxSql.h"
#include "store/pg/PgStoreParts.h"

namespace sorvik {

using namespace pg_store;

namespace {

TOutboxMessage ReadOutbox(const TPgResult& R, int aRow)
{
    return sorvik::ReadOutbox(TPgRow(R, aRow));
}

const TPgStatement kOutboxInsert{
    "outbox_insert",
    "INSERT INTO outbox(to_number, from_number, \"binary\", body, udh, validity, priority, report, pid, immediate, "
    "queued_at, instance, callback) VALUES($1, $2, $3 <> 0, $4, $5 <> 0, $6, $7, $8, $9, $10 <> 0, $11, $12, $13) "
    "RETURNING id"};
const TPgStatement kOutboxFind{"outbox_find", "SELECT " SORVIK_OUTBOX_COLUMNS " FROM outbox WHERE id = $1"};
const TPgStatement kOutboxFindMsg{
    "outbox_find_msg", "SELECT " SORVIK_OUTBOX_COLUMNS " FROM outbox WHERE msg_id = $1 ORDER BY id DESC LIMIT 1"};
const TPgStatement kOutboxQueuedAt{"outbox_queued_at", "SELECT queued_at FROM outbox WHERE id = $1"};
const TPgStatement kOutboxEvents{"outbox_events",
                                 "SELECT at, state, detail FROM outbox_event WHERE outbox_id = $1 ORDER BY id"};
const TPgStatement kOutboxCount{"outbox_count", "SELECT state, count(*) FROM outbox GROUP BY state"};

// A claimed row's parts: made at its first claim (the claim kept the new
// id), read back at every later one, with those accepted since.
void ClaimParts(TPgConn& aConn, TOutboxMessage& aRow, bool aFirst, std::string (*aNewMsgID)(),
                const TOutboxPartsPlan& aPlan)
{
    if (aFirst) {
        PlanOutboxParts(aRow, aNewMsgID, aPlan);
        for (std::size_t i = 0; i < aRow.Parts.size(); ++i)
            aConn.Run(pg_outbox::PartInsert, TPgParams()
                                                 .Int(aRow.Id)
                                                 .Int(static_cast<std::int64_t>(i))
                                                 .Text(aRow.Parts[i].MsgID)
                                                 .Int(aRow.Reference));
        return;
    }
    TPgResult r = aConn.Run(pg_outbox::PartRead, TPgParams().Int(aRow.Id));
    for (int i = 0; i < r.Rows(); ++i) {
        aRow.Parts.push_back(TOutboxPart{r.Bytes(i, 0), r.Int(i, 1) != 0});
        aRow.Reference = static_cast<std::uint8_t>(r.Int(i, 2));
    }
}

}  // namespace

std::vector<std::int64_t> TPgMessageStore::Enqueue(const std::vector<TOutboxMessage>& aMessages)
{
    return FEnqueueGroup.Enqueue(aMessages,
                                 [this](const std::vector<TOutboxMessage>& aRows) { return EnqueueNow(aRows); });
}

std::vector<std::int64_t> TPgMessageStore::EnqueueNow(const std::vector<TOutboxMessage>& aMessages)
{
    std::vector<std::int64_t> ids;
    ids.reserve(aMessages.size());
    const std::int64_t now = ToMs(std::chrono::system_clock::now());
    TLink link(*this);
    TPgTransaction tx(*link);
    for (const TOutboxMessage& m : aMessages) {
        TPgParams p;
        p.Text(m.To).Text(m.From).Int(m.Binary ? 1 : 0).Text(m.Body).Int(m.WithUDH ? 1 : 0).Int(m.Validity);
        p.Int(m.Priority).Int(m.Report).Int(m.PID).Int(m.Immediate ? 1 : 0).Int(now).Text(FInstance).Text(m.Callback);
        ids.push_back(link->Run(kOutboxInsert, p).Int(0, 0));
    }
    tx.Commit();
    return ids;
}

TOutboxClaim TPgMessageStore::ClaimNext(const std::string& aAccount, std::string (*aNewMsgID)(), TStoreTime aNow,
                                        std::optional<std::chrono::milliseconds> aLongestWait,
                                        const TOutboxPartsPlan& aParts)
{
    // Made before the claim: the statement keeps it only for a row that has
    // none yet, so that every attempt of a row goes with one id.
    const std::string newMsgId = aNewMsgID();
    const std::int64_t now = ToMs(aNow);
    TOutboxClaim claim;
    TLink link(*this);
    TPgTransaction tx(*link);
    TPgResult r = link->Run(pg_outbox::ClaimNext,
                            TPgParams().Text(FClaimer).Text(newMsgId).Text(aAccount).Int(FLeaseSeconds).Int(now));
    if (r.Rows() == 0) {
        // Nothing to send: the rows that wait longer than a retry ever
        // waits are brought forward, each once.
        if (aLongestWait) {
            const std::int64_t latest = ToMs(aNow + *aLongestWait);
            TPgResult late = link->Run(pg_outbox::BringForward, TPgParams().Int(latest));
            for (int row = 0; row < late.Rows(); ++row) {
                claim.BroughtForward.push_back(
                    TOutboxPostponed{late.Int(row, 0), FromMs(late.Int(row, 1)), FromMs(latest)});
            }
        }
        TPgResult next = link->Run(pg_outbox::NextRetry, TPgParams().Int(now));
        tx.Commit();
        if (next.Rows() > 0 && !next.IsNull(0, 0)) {
            claim.WaitUntil = FromMs(next.Int(0, 0));
        }
        return claim;
    }
    TOutboxMessage m = ReadOutbox(r, 0);
    // A long row's reference comes from the store's counter, in the claim's
    // transaction, unless the caller keeps its own.
    TOutboxPartsPlan plan = aParts;
    if (!plan.Reference) {
        TPgConn& conn = *link;
        plan.Reference = [&conn](const std::string& aRowAccount, const std::string& aTo) {
            return NextConcatReferenceOn(conn, aRowAccount, aTo);
        };
    }
    ClaimParts(*link, m, m.MsgID == newMsgId, aNewMsgID, plan);
    link->Run(pg_outbox::Event, TPgParams()
                                    .Int(m.Id)
                                    .Int(now)
                                    .Text("sending")
                                    .Text("attempt " + std::to_string(m.Attempts) + ", Id:\"" + m.MsgID + "\"")
                                    .Text(FInstance));
    // The claim gives the row its message id: were its commit lost in a hard
    // stop of the server, the row would go again under another id, which
    // the gateway cannot tell from a new message. So this commit waits for
    // the server's disk whatever StoreSync says.
    if (FRelaxedCommits)
        link->Exec("SET LOCAL synchronous_commit = on");
    {
        // In hand before the commit: the heartbeat renews the claim from then on.
        std::lock_guard lock(FHeldLock);
        FOutboxHeld.insert(m.Id);
    }
    try {
        tx.Commit();
    } catch (...) {
        std::lock_guard lock(FHeldLock);
        FOutboxHeld.erase(m.Id);
        throw;
    }
    claim.Message = std::move(m);
    return claim;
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
            std::lock_guard lock(Store.FHeldLock);
            Store.FOutboxHeld.erase(Id);
        }
    } release{*this, aId};
    const std::int64_t now = ToMs(std::chrono::system_clock::now());
    const char* rowState = aRetryAt ? "queued" : OutboxStateName(aState);
    TLink link(*this);
    TPgTransaction tx(*link);
    TPgParams p;
    p.Int(aId).Text(rowState).Text(aDetail).Int(aRetryAt ? ToMs(*aRetryAt) : 0).Int(now).Text(FClaimer);
    if (link->Run(pg_outbox::Settle, p).Changed() == 0) {
        throw EStoreTakenOver(FLocation, std::string(SStoreOutboxTakenOver) + " (outbox " + std::to_string(aId) + ")");
    }
    link->Run(pg_outbox::Event,
              TPgParams().Int(aId).Int(now).Text(OutboxStateName(aState)).Text(aDetail).Text(FInstance));
    tx.Commit();
}

void TPgMessageStore::SettleOutboxPart(std::int64_t aId, std::size_t aIndex)
{
    const std::int64_t now = ToMs(std::chrono::system_clock::now());
    TLink link(*this);
    TPgTransaction tx(*link);
    TPgParams p;
    p.Int(aId).Int(static_cast<std::int64_t>(aIndex)).Text(FClaimer);
    if (link->Run(pg_outbox::PartSettle, p).Changed() == 0) {
        throw EStoreTakenOver(FLocation, std::string(SStoreOutboxTakenOver) + " (outbox " + std::to_string(aId) + ")");
    }
    link->Run(pg_outbox::Event, TPgParams()
                                    .Int(aId)
                                    .Int(now)
                                    .Text("sending")
                                    .Text("part " + std::to_string(aIndex + 1) + " accepted")
                                    .Text(FInstance));
    // A part recorded accepted is never sent again: its commit waits for
    // the server's disk, as the claim's does.
    if (FRelaxedCommits)
        link->Exec("SET LOCAL synchronous_commit = on");
    tx.Commit();
}

std::optional<TOutboxMessage> TPgMessageStore::FindOutbox(std::int64_t aId)
{
    TLink link(*this);
    TPgResult r = Retrying(*link, [&](TPgConn& C) { return C.Run(kOutboxFind, TPgParams().Int(aId)); });
    if (r.Rows() == 0) {
        return std::nullopt;
    }
    return ReadOutbox(r, 0);
}

std::optional<TOutboxMessage> TPgMessageStore::FindOutboxByMsgID(const std::string& aMsgID)
{
    if (aMsgID.empty()) {
        return std::nullopt;
    }
    TLink link(*this);
    TPgResult r = Retrying(*link, [&](TPgConn& C) { return C.Run(kOutboxFindMsg, TPgParams().Text(aMsgID)); });
    if (r.Rows() == 0) {
        return std::nullopt;
    }
    return ReadOutbox(r, 0);
}

std::vector<TOutboxEvent> TPgMessageStore::OutboxEvents(std::int64_t aId)
{
    TLink link(*this);
    // One snapshot: the row and its events as of one commit.
    TPgTransaction tx(*link, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
    std::vector<TOutboxEvent> events;
    TPgResult row = link->Run(kOutboxQueuedAt, TPgParams().Int(aId));
    if (row.Rows() == 0) {
        return events;
    }
    events.push_back(TOutboxEvent{FromMs(row.Int(0, 0)), "queued", ""});
    TPgResult r = link->Run(kOutboxEvents, TPgParams().Int(aId));
    for (int i = 0; i < r.Rows(); ++i) {
        events.push_back(TOutboxEvent{FromMs(r.Int(i, 0)), r.Bytes(i, 1), r.Bytes(i, 2)});
    }
    tx.Commit();
    return events;
}

TOutboxCounts TPgMessageStore::CountOutbox()
{
    TLink link(*this);
    TPgResult r = Retrying(*link, [](TPgConn& C) { return C.Run(kOutboxCount, TPgParams()); });
    TOutboxCounts counts;
    for (int i = 0; i < r.Rows(); ++i) {
        counts.Add(r.Bytes(i, 0), r.Int(i, 1));
    }
    return counts;
}

}  // namespace sorvik
