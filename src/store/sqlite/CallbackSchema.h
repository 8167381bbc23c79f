// The callbacks' table, as the schema step that makes it. Its rows are
// written by triggers, so that every way a row's state changes or a report
// is applied (the service, a program with SQL of its own, a journal
// committed at the next start) writes its event in the same transaction.
// A failure that is retried leaves the row queued: no event. A report
// makes one for each row with a callback that was submitted under its id.
#pragma once

namespace sorvik {

inline constexpr const char* CallbackSchemaSql = R"sql(
ALTER TABLE outbox ADD COLUMN callback TEXT NOT NULL DEFAULT '';
CREATE TABLE callback_event(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  outbox_id INTEGER NOT NULL,
  state TEXT NOT NULL,
  at INTEGER NOT NULL,
  detail TEXT NOT NULL DEFAULT '',
  report_type TEXT NOT NULL DEFAULT '',
  report_code TEXT NOT NULL DEFAULT '',
  report_description TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'pending' CHECK(status IN ('pending', 'posted', 'gave-up')),
  attempts INTEGER NOT NULL DEFAULT 0,
  next_at INTEGER NOT NULL DEFAULT 0,
  last_error TEXT NOT NULL DEFAULT '',
  posted_at INTEGER
);
CREATE INDEX callback_pending ON callback_event(outbox_id, id) WHERE status = 'pending';
CREATE INDEX callback_row ON callback_event(outbox_id, id);
CREATE TRIGGER callback_on_settle AFTER INSERT ON outbox_event
  WHEN NEW.state IN ('accepted', 'refused', 'failed')
BEGIN
  INSERT INTO callback_event(outbox_id, state, at, detail)
    SELECT id, NEW.state, NEW.at, NEW.detail FROM outbox
    WHERE id = NEW.outbox_id AND callback <> '' AND state = NEW.state;
END;
CREATE TRIGGER callback_on_report AFTER UPDATE OF report_at ON submission
  WHEN NEW.report_at IS NOT NULL AND (OLD.report_at IS NULL OR NEW.report_at <> OLD.report_at
    OR NEW.report_type IS NOT OLD.report_type OR NEW.report_code IS NOT OLD.report_code)
BEGIN
  INSERT INTO callback_event(outbox_id, state, at, report_type, report_code, report_description)
    SELECT id, 'report', NEW.report_at, coalesce(NEW.report_type, ''), coalesce(NEW.report_code, ''),
           coalesce(NEW.report_description, '') FROM outbox
    WHERE msg_id = NEW.msg_id AND msg_id <> '' AND account = NEW.account AND callback <> '';
END;
)sql";

}  // namespace sorvik
