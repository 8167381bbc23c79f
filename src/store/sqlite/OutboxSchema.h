// The outbox's tables, as the schema step that makes them. Programs may
// insert rows themselves: every column but to_number and body has a
// default. A row's "queued" event is its queued_at; outbox_event holds the
// changes after it, so queueing writes one row alone.
#pragma once

namespace sorvik {

// Milliseconds since 1970 in SQL, for the defaults.
#define SORVIK_SQL_NOW_MS "(CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER))"

inline constexpr const char* OutboxSchemaSql = R"sql(
CREATE TABLE outbox(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  to_number TEXT NOT NULL,
  from_number TEXT NOT NULL DEFAULT '',
  binary INTEGER NOT NULL DEFAULT 0 CHECK(binary IN (0, 1)),
  body TEXT NOT NULL,
  udh INTEGER NOT NULL DEFAULT 0 CHECK(udh IN (0, 1)),
  validity INTEGER NOT NULL DEFAULT 0,
  priority INTEGER NOT NULL DEFAULT 2,
  report INTEGER NOT NULL DEFAULT 0,
  pid INTEGER NOT NULL DEFAULT 0,
  immediate INTEGER NOT NULL DEFAULT 0 CHECK(immediate IN (0, 1)),
  state TEXT NOT NULL DEFAULT 'queued'
    CHECK(state IN ('queued', 'sending', 'accepted', 'refused', 'failed')),
  msg_id TEXT NOT NULL DEFAULT '',
  account TEXT NOT NULL DEFAULT '',
  attempts INTEGER NOT NULL DEFAULT 0,
  next_at INTEGER NOT NULL DEFAULT 0,
  queued_at INTEGER NOT NULL DEFAULT )sql" SORVIK_SQL_NOW_MS R"sql(,
  updated_at INTEGER,
  detail TEXT NOT NULL DEFAULT ''
);
CREATE INDEX outbox_pending ON outbox(id) WHERE state IN ('queued', 'sending');
CREATE INDEX outbox_msg ON outbox(msg_id) WHERE msg_id <> '';
CREATE TABLE outbox_event(
  id INTEGER PRIMARY KEY,
  outbox_id INTEGER NOT NULL,
  at INTEGER NOT NULL,
  state TEXT NOT NULL,
  detail TEXT NOT NULL DEFAULT ''
);
CREATE INDEX outbox_event_row ON outbox_event(outbox_id, id);
)sql";

// The parts of a row sent as a concatenated message, made at its first
// claim (OutboxParts.h): a row with none goes as one SMS.
inline constexpr const char* OutboxPartSchemaSql = R"sql(
CREATE TABLE outbox_part(
  outbox_id INTEGER NOT NULL,
  idx INTEGER NOT NULL,
  msg_id TEXT NOT NULL,
  reference INTEGER NOT NULL,
  accepted INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(outbox_id, idx)
) WITHOUT ROWID;
)sql";

#undef SORVIK_SQL_NOW_MS

}  // namespace sorvik
