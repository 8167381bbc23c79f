// The callbacks on a PostgreSQL store: the SQLite store's table (see
// sqlite/CallbackSchema.h), written by triggers in the transaction of the
// change they report, with a claim (claimed_by, claimed_until) so that
// several instances never post one event at once: an event is claimed
// under FOR UPDATE SKIP LOCKED for a lease, and one whose instance died is
// claimed again once the lease ran out. A submission's account and id are
// bytes, the outbox's text: they are compared as text in the escape form,
// which is the text itself for the ids this service makes; a report's
// texts are kept as the bytes they are.
#pragma once

#include "store/CallbackRows.h"
#include "store/pg/Pg.h"

namespace sorvik::pg_callbacks {

// A schema step, run in the migration's transaction.
inline constexpr const char* SchemaStep = R"sql(
ALTER TABLE outbox ADD COLUMN callback text NOT NULL DEFAULT '';
CREATE TABLE callback_event(
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  outbox_id bigint NOT NULL,
  state text NOT NULL,
  at bigint NOT NULL,
  detail text NOT NULL DEFAULT '',
  report_type bytea NOT NULL DEFAULT ''::bytea,
  report_code bytea NOT NULL DEFAULT ''::bytea,
  report_description bytea NOT NULL DEFAULT ''::bytea,
  status text NOT NULL DEFAULT 'pending' CHECK(status IN ('pending', 'posted', 'gave-up')),
  attempts bigint NOT NULL DEFAULT 0,
  next_at bigint NOT NULL DEFAULT 0,
  last_error text NOT NULL DEFAULT '',
  posted_at bigint,
  claimed_by text,
  claimed_until timestamptz
);
CREATE INDEX callback_pending ON callback_event(outbox_id, id) WHERE status = 'pending';
CREATE INDEX callback_row ON callback_event(outbox_id, id);
CREATE FUNCTION callback_on_settle() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  INSERT INTO callback_event(outbox_id, state, at, detail)
    SELECT id, NEW.state, NEW.at, NEW.detail FROM outbox
    WHERE id = NEW.outbox_id AND callback <> '' AND state = NEW.state;
  RETURN NULL;
END $$;
CREATE TRIGGER callback_on_settle AFTER INSERT ON outbox_event FOR EACH ROW
  WHEN (NEW.state IN ('accepted', 'refused', 'failed')) EXECUTE FUNCTION callback_on_settle();
CREATE FUNCTION callback_on_report() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  INSERT INTO callback_event(outbox_id, state, at, report_type, report_code, report_description)
    SELECT id, 'report', NEW.report_at, coalesce(NEW.report_type, ''::bytea), coalesce(NEW.report_code, ''::bytea),
           coalesce(NEW.report_description, ''::bytea) FROM outbox WHERE msg_id = encode(NEW.msg_id, 'escape') AND msg_id <> ''
      AND account = encode(NEW.account, 'escape') AND callback <> '';
  RETURN NULL;
END $$;
CREATE TRIGGER callback_on_report AFTER UPDATE OF report_at ON submission FOR EACH ROW
  WHEN (NEW.report_at IS NOT NULL AND (OLD.report_at IS DISTINCT FROM NEW.report_at
    OR OLD.report_type IS DISTINCT FROM NEW.report_type OR OLD.report_code IS DISTINCT FROM NEW.report_code))
  EXECUTE FUNCTION callback_on_report();
)sql";

// Claims the events to post now: $1 claimer, $2 lease in seconds, $3 now
// (ms), $4 at most. Of each row its first pending event only, and none
// another instance holds; a report that came before the row's state was
// recorded waits for it and goes after it.
inline const TPgStatement Claim{
    "callback_claim",
    "WITH claimed AS (UPDATE callback_event SET claimed_by = $1, "
    "claimed_until = clock_timestamp() + make_interval(secs => $2) "
    "WHERE id IN (SELECT c.id FROM callback_event c WHERE c.status = 'pending' AND c.next_at <= $3 "
    "AND (c.claimed_by IS NULL OR c.claimed_by = $1 OR c.claimed_until < clock_timestamp()) "
    "AND EXISTS (SELECT 1 FROM outbox r WHERE r.id = c.outbox_id AND r.state IN ('accepted', 'refused', 'failed')) "
    "AND NOT EXISTS (SELECT 1 FROM callback_event e WHERE e.outbox_id = c.outbox_id AND e.status = 'pending' "
    "AND ((e.state = 'report') < (c.state = 'report') OR ((e.state = 'report') = (c.state = 'report') "
    "AND e.id < c.id))) ORDER BY c.id LIMIT $4 FOR UPDATE SKIP LOCKED) RETURNING *) "
    "SELECT " SORVIK_CALLBACK_COLUMNS " FROM claimed c JOIN outbox o ON o.id = c.outbox_id ORDER BY c.id"};

// A post ended: $1 event, $2 status, $3 error, $4 next_at, $5 now (ms),
// $6 claimer. Only the claimer settles.
inline const TPgStatement Settle{
    "callback_settle",
    "UPDATE callback_event SET status = $2, attempts = attempts + 1, last_error = $3, next_at = $4, "
    "posted_at = CASE WHEN $2 = 'posted' THEN $5::bigint END, claimed_by = NULL, claimed_until = NULL "
    "WHERE id = $1 AND status = 'pending' AND claimed_by = $6"};

inline const TPgStatement Events{
    "callback_events", "SELECT " SORVIK_CALLBACK_COLUMNS SORVIK_CALLBACK_FROM "WHERE c.outbox_id = $1 ORDER BY c.id"};

inline const TPgStatement Oldest{"callback_oldest", "SELECT min(at) FROM callback_event WHERE status = 'pending'"};

}  // namespace sorvik::pg_callbacks
