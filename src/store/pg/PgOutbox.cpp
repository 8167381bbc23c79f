// The PostgreSQL store's outbox: rows queued, claimed by one instance at
// a time with a lease, settled by the claimer.
#include "store/pg/PgMessageStore.h"

#include <algorithm>
#include <climits>

#include "store/pg/Pg.h"
#include "store/pg/PgOutboxSql.h"
#include "store/pg/PgStoreParts.h"

namespace sorvik {

using namespace pg_store;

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
    // The claim gives the row its message id: were its commit lost in a hard
    // stop of the server, the row would go again under another id, which
    // the gateway cannot tell from a new message. So this commit waits for
    // the server's disk whatever StoreSync says.
    if (FRelaxedCommits)
        Link->Exec("SET LOCAL synchronous_commit = on");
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
        throw EStoreTakenOver(FLocation, std::string(SStoreOutboxTakenOver) + " (outbox " + std::to_string(aId) + ")");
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
