// The migration steps of the conversation database, as they shipped. A step
// that has shipped is never edited: a change of the schema is a new step.

#include <kestrova/core/migrations.hpp>

#include <array>

namespace kestrova::core {
namespace {

// Lays the base schema and, as each step does, sets user_version to its own number. The CHECK on
// id holds metadata to one row, seeded with revision 0. A default workspace cannot be archived,
// and the partial unique index allows one default at a time. one_active_run indexes the constant 1
// for active rows, so two active runs collide even in different threads, until step 21 narrows
// this. A client_request_id may occur once per thread, and a run has at most one user and one
// assistant message.
constexpr std::string_view kStep1 = R"sql(
CREATE TABLE metadata(
  id INTEGER PRIMARY KEY CHECK(id=1),
  revision INTEGER NOT NULL
);
INSERT INTO metadata VALUES(1,0);
CREATE TABLE workspaces(
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  is_default INTEGER NOT NULL DEFAULT 0,
  archived INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  CHECK(is_default IN (0,1)),
  CHECK(archived IN (0,1)),
  CHECK(NOT(is_default=1 AND archived=1))
);
CREATE UNIQUE INDEX one_default_workspace ON workspaces(is_default) WHERE is_default=1;
CREATE TABLE threads(
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL REFERENCES workspaces(id),
  title TEXT NOT NULL,
  archived INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE runs(
  id TEXT PRIMARY KEY,
  thread_id TEXT NOT NULL REFERENCES threads(id),
  client_request_id TEXT NOT NULL,
  status TEXT NOT NULL CHECK(status IN ('queued','running','cancelling','succeeded','failed','cancelled','interrupted')),
  profile TEXT NOT NULL,
  prompt TEXT NOT NULL,
  error TEXT,
  retry_of TEXT REFERENCES runs(id),
  created_at INTEGER NOT NULL,
  finished_at INTEGER,
  UNIQUE(thread_id, client_request_id)
);
CREATE UNIQUE INDEX one_active_run ON runs((1)) WHERE status IN ('queued','running','cancelling');
CREATE TABLE messages(
  id TEXT PRIMARY KEY,
  thread_id TEXT NOT NULL REFERENCES threads(id),
  run_id TEXT NOT NULL REFERENCES runs(id),
  sequence INTEGER NOT NULL,
  role TEXT NOT NULL CHECK(role IN ('user','assistant')),
  content TEXT NOT NULL,
  partial INTEGER NOT NULL,
  UNIQUE(thread_id, sequence),
  UNIQUE(run_id, role)
);
CREATE TABLE engine_bindings(
  thread_id TEXT PRIMARY KEY REFERENCES threads(id),
  engine_thread_id TEXT NOT NULL,
  engine_version TEXT NOT NULL,
  state_ref TEXT NOT NULL
);
CREATE TABLE run_turns(
  run_id TEXT PRIMARY KEY REFERENCES runs(id),
  binding_id TEXT NOT NULL REFERENCES engine_bindings(thread_id),
  engine_turn_id TEXT NOT NULL,
  UNIQUE(binding_id, engine_turn_id)
);
CREATE TABLE tool_calls(
  run_id TEXT NOT NULL REFERENCES runs(id),
  call_id TEXT NOT NULL,
  name TEXT NOT NULL,
  arguments TEXT NOT NULL,
  result TEXT NOT NULL,
  error TEXT NOT NULL,
  status TEXT NOT NULL,
  PRIMARY KEY(run_id, call_id)
);
PRAGMA user_version=1;
)sql";

// The unique pair gives each call_key of a run one artifact, whatever its status. An empty
// artifact is refused by byte_count > 0, and a second schema name would need a new step to widen
// the CHECK.
constexpr std::string_view kStep2 = R"sql(
CREATE TABLE artifacts(
  id TEXT PRIMARY KEY,
  run_id TEXT NOT NULL REFERENCES runs(id),
  call_key TEXT NOT NULL,
  schema TEXT NOT NULL CHECK(schema='etf_shares.v1'),
  sha256 TEXT NOT NULL,
  byte_count INTEGER NOT NULL CHECK(byte_count > 0),
  status TEXT NOT NULL CHECK(status IN ('pending','ready','unavailable')),
  created_at INTEGER NOT NULL,
  UNIQUE(run_id, call_key)
);
PRAGMA user_version=2;
)sql";

// Changes no table but keeps its place, so that a step's position and its user_version stay in
// line: step 3 sits at index 2.
constexpr std::string_view kStep3 = R"sql(
PRAGMA user_version=3;
)sql";

// Existing runs get content_schema 0, the value for which reply_qualifies_for_prediction falls
// back to the messages table. The last CHECK splits items in two: a tool item names a call and has
// no status, while the others have a status and no call. A tool item with status 'completed' is
// therefore refused. The two-column foreign key also ties a tool item to a call of its own run.
constexpr std::string_view kStep4 = R"sql(
ALTER TABLE runs ADD COLUMN content_schema INTEGER NOT NULL DEFAULT 0;
CREATE TABLE conversation_items(
  id TEXT PRIMARY KEY,
  run_id TEXT NOT NULL REFERENCES runs(id),
  source_id TEXT NOT NULL,
  sequence INTEGER NOT NULL,
  kind TEXT NOT NULL CHECK(kind IN ('summary','message','tool')),
  phase TEXT,
  content TEXT NOT NULL,
  status TEXT CHECK(status IN ('streaming','completed','interrupted')),
  tool_call_id TEXT,
  revision INTEGER NOT NULL,
  UNIQUE(run_id, source_id),
  UNIQUE(run_id, sequence),
  FOREIGN KEY(run_id, tool_call_id) REFERENCES tool_calls(run_id, call_id),
  CHECK((kind='tool' AND tool_call_id IS NOT NULL AND status IS NULL) OR (kind!='tool' AND tool_call_id IS NULL AND status IS NOT NULL))
);
PRAGMA user_version=4;
)sql";

// A run belongs to at most one submission, and a request_id can be submitted once. A model head
// refers to an existing (id, version) pair, so the version row has to be written before the head
// that points to it. Deletion is a flag on the head and leaves the versions in place. In
// run_attachments both the position and the attachment are unique within a run, so one file cannot
// be attached twice to it.
constexpr std::string_view kStep5 = R"sql(
CREATE TABLE submissions(
  request_id TEXT PRIMARY KEY,
  payload TEXT NOT NULL,
  run_id TEXT NOT NULL UNIQUE REFERENCES runs(id)
);
CREATE TABLE abandoned_submissions(
  request_id TEXT PRIMARY KEY
);
CREATE TABLE model_versions(
  id TEXT NOT NULL,
  version TEXT NOT NULL,
  config TEXT NOT NULL,
  secret_ref TEXT,
  PRIMARY KEY(id, version)
);
CREATE TABLE model_heads(
  id TEXT PRIMARY KEY,
  version TEXT NOT NULL,
  deleted INTEGER NOT NULL DEFAULT 0,
  FOREIGN KEY(id, version) REFERENCES model_versions(id, version)
);
CREATE TABLE model_tests(
  id TEXT NOT NULL,
  version TEXT NOT NULL,
  result TEXT NOT NULL,
  PRIMARY KEY(id, version),
  FOREIGN KEY(id, version) REFERENCES model_versions(id, version)
);
CREATE TABLE draft_attachments(
  id TEXT PRIMARY KEY,
  draft_key TEXT NOT NULL,
  name TEXT NOT NULL,
  kind TEXT NOT NULL,
  mime TEXT NOT NULL,
  size INTEGER NOT NULL,
  path TEXT NOT NULL,
  digest TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE run_attachments(
  run_id TEXT NOT NULL REFERENCES runs(id),
  attachment_id TEXT NOT NULL REFERENCES draft_attachments(id),
  position INTEGER NOT NULL,
  PRIMARY KEY(run_id, position),
  UNIQUE(run_id, attachment_id)
);
PRAGMA user_version=5;
)sql";

// The order matters: ADD COLUMN fills every existing row with 'pending', and the UPDATE then turns
// exactly those rows into 'manual'. Threads inserted later without a title_state start as
// 'pending'. A fork stores the parent's title itself, so renaming the parent does not change it.
constexpr std::string_view kStep6 = R"sql(
ALTER TABLE threads ADD COLUMN title_state TEXT NOT NULL DEFAULT 'pending';
UPDATE threads SET title_state='manual';
CREATE TABLE thread_forks(
  thread_id TEXT PRIMARY KEY REFERENCES threads(id),
  parent_id TEXT NOT NULL REFERENCES threads(id),
  parent_title TEXT NOT NULL,
  history TEXT NOT NULL
);
PRAGMA user_version=6;
)sql";

// Within a thread a run can be replaced once. The replacement may be edited in turn, which forms a
// chain: A to B, then B to C, leaves A and B as old runs. Step 26 relies on old_run_id to pass
// over replaced runs.
constexpr std::string_view kStep7 = R"sql(
CREATE TABLE thread_edits(
  request_id TEXT PRIMARY KEY,
  thread_id TEXT NOT NULL REFERENCES threads(id),
  old_run_id TEXT NOT NULL REFERENCES runs(id),
  new_run_id TEXT NOT NULL REFERENCES runs(id),
  payload TEXT NOT NULL,
  UNIQUE(thread_id, old_run_id)
);
PRAGMA user_version=7;
)sql";

// Directories are stored separately for the workspace and for the run, so changing the workspace
// row leaves the rows of earlier runs as they were. thread_projects has no column besides its key:
// the presence of a row is the information.
constexpr std::string_view kStep8 = R"sql(
CREATE TABLE workspace_directories(
  workspace_id TEXT PRIMARY KEY REFERENCES workspaces(id),
  directories TEXT NOT NULL
);
CREATE TABLE thread_projects(
  thread_id TEXT PRIMARY KEY REFERENCES threads(id)
);
CREATE TABLE run_directories(
  run_id TEXT PRIMARY KEY REFERENCES runs(id),
  directories TEXT NOT NULL
);
PRAGMA user_version=8;
)sql";

// The CHECK allows one general_settings row but none is inserted here, so a reader has to cope
// with an empty table, unlike memory_settings in step 12.
constexpr std::string_view kStep9 = R"sql(
CREATE TABLE general_settings(
  id INTEGER PRIMARY KEY CHECK(id=1),
  value TEXT NOT NULL
);
CREATE TABLE thread_workdirs(
  thread_id TEXT PRIMARY KEY REFERENCES threads(id),
  path TEXT NOT NULL
);
CREATE TABLE context_usage(
  run_id TEXT PRIMARY KEY REFERENCES runs(id),
  value TEXT NOT NULL
);
PRAGMA user_version=9;
)sql";

// Besides adding follow-ups, this rebuilds conversation_items so that its kind CHECK also admits
// 'user'. The old table is renamed first to free the name, then copied and dropped. SELECT *
// copies by position, so the new table must list the same columns in the same order. No table
// refers to conversation_items by foreign key, so the rename and the drop leave no reference
// behind.
constexpr std::string_view kStep10 = R"sql(
CREATE TABLE followups(
  id TEXT PRIMARY KEY,
  thread_id TEXT NOT NULL REFERENCES threads(id),
  anchor_run_id TEXT NOT NULL REFERENCES runs(id),
  original TEXT NOT NULL,
  request TEXT NOT NULL,
  profile TEXT NOT NULL,
  mode TEXT NOT NULL CHECK(mode IN ('queue','steer')),
  status TEXT NOT NULL CHECK(status IN ('pending','paused','sending','uncertain','delivered','dispatched','cancelled')),
  error TEXT,
  run_id TEXT REFERENCES runs(id),
  revision INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX followups_thread ON followups(thread_id, status);
CREATE TABLE followup_inputs(
  followup_id TEXT NOT NULL REFERENCES followups(id),
  attachment_id TEXT NOT NULL REFERENCES draft_attachments(id),
  position INTEGER NOT NULL,
  PRIMARY KEY(followup_id, attachment_id)
);
ALTER TABLE conversation_items RENAME TO old_conversation_items;
CREATE TABLE conversation_items(
  id TEXT PRIMARY KEY,
  run_id TEXT NOT NULL REFERENCES runs(id),
  source_id TEXT NOT NULL,
  sequence INTEGER NOT NULL,
  kind TEXT NOT NULL CHECK(kind IN ('summary','message','tool','user')),
  phase TEXT,
  content TEXT NOT NULL,
  status TEXT CHECK(status IN ('streaming','completed','interrupted')),
  tool_call_id TEXT,
  revision INTEGER NOT NULL,
  UNIQUE(run_id, source_id),
  UNIQUE(run_id, sequence),
  FOREIGN KEY(run_id, tool_call_id) REFERENCES tool_calls(run_id, call_id),
  CHECK((kind='tool' AND tool_call_id IS NOT NULL AND status IS NULL) OR (kind!='tool' AND tool_call_id IS NULL AND status IS NOT NULL))
);
INSERT INTO conversation_items SELECT * FROM old_conversation_items;
DROP TABLE old_conversation_items;
PRAGMA user_version=10;
)sql";

// A source is identified by kind, location and identity together. A file version is identified by
// its source, path and digest: unchanged content at the same path reuses its row, while a new
// digest needs another. The key of run_source_reads leaves room for one version of each path per
// run. Deleting a draft attachment takes its reference along but leaves the source.
constexpr std::string_view kStep11 = R"sql(
CREATE TABLE sources(
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  location TEXT NOT NULL,
  identity TEXT NOT NULL,
  name TEXT NOT NULL,
  origin_run_id TEXT REFERENCES runs(id),
  UNIQUE(kind, location, identity)
);
CREATE TABLE attachment_references(
  attachment_id TEXT PRIMARY KEY REFERENCES draft_attachments(id) ON DELETE CASCADE,
  source_id TEXT NOT NULL REFERENCES sources(id),
  path TEXT NOT NULL,
  kind TEXT NOT NULL
);
CREATE TABLE source_versions(
  id TEXT PRIMARY KEY,
  source_id TEXT NOT NULL REFERENCES sources(id),
  path TEXT NOT NULL,
  sha256 TEXT NOT NULL,
  byte_count INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  UNIQUE(source_id, path, sha256)
);
CREATE TABLE run_source_reads(
  run_id TEXT NOT NULL REFERENCES runs(id),
  source_id TEXT NOT NULL REFERENCES sources(id),
  path TEXT NOT NULL,
  version_id TEXT NOT NULL REFERENCES source_versions(id),
  PRIMARY KEY(run_id, source_id, path)
);
PRAGMA user_version=11;
)sql";

// The insert relies on the column defaults, giving enabled=1 and reset_pending=0. The row has to
// exist from here on: memory_settings::load expects it, and the setters use UPDATE, which would
// change nothing without it.
constexpr std::string_view kStep12 = R"sql(
CREATE TABLE memory_settings(
  id INTEGER PRIMARY KEY CHECK(id=1),
  enabled INTEGER NOT NULL DEFAULT 1 CHECK(enabled IN (0,1)),
  reset_pending INTEGER NOT NULL DEFAULT 0 CHECK(reset_pending IN (0,1))
);
INSERT INTO memory_settings(id) VALUES(1);
PRAGMA user_version=12;
)sql";

// Search mode starts as 'cached'. In web_search_results the result may be NULL, so a request can
// be recorded before its answer is known. call_key is unique within a run, request_id across all
// runs.
constexpr std::string_view kStep13 = R"sql(
CREATE TABLE search_settings(
  id INTEGER PRIMARY KEY CHECK(id=1),
  mode TEXT NOT NULL CHECK(mode IN ('disabled','cached','fresh'))
);
INSERT INTO search_settings VALUES(1,'cached');
CREATE TABLE web_search_results(
  run_id TEXT NOT NULL REFERENCES runs(id),
  call_key TEXT NOT NULL,
  request_id TEXT NOT NULL UNIQUE,
  arguments TEXT NOT NULL,
  result TEXT,
  PRIMARY KEY(run_id, call_key)
);
PRAGMA user_version=13;
)sql";

// Step 1 kept just a flag for archiving, so rows already archived get the time of this migration
// instead. strftime yields whole seconds, and the factor 1000 turns them into milliseconds:
// 1700000000 becomes 1700000000000. Rows that are not archived keep NULL. archive_deletions holds
// one entry per thread, with attempted_at 0 until a time is written.
constexpr std::string_view kStep14 = R"sql(
ALTER TABLE threads ADD COLUMN archived_at INTEGER;
ALTER TABLE threads ADD COLUMN deleted_at INTEGER;
ALTER TABLE workspaces ADD COLUMN archived_at INTEGER;
UPDATE threads SET archived_at=CAST(strftime('%s','now') AS INTEGER)*1000 WHERE archived=1;
UPDATE workspaces SET archived_at=CAST(strftime('%s','now') AS INTEGER)*1000 WHERE archived=1;
CREATE TABLE archive_deletions(
  thread_id TEXT PRIMARY KEY REFERENCES threads(id),
  engine_id TEXT,
  engine_home TEXT,
  error TEXT,
  attempted_at INTEGER NOT NULL DEFAULT 0
);
PRAGMA user_version=14;
)sql";

// The partial index allows one active, paused or blocked goal per thread. Complete and cleared
// goals fall outside it and can pile up, but the current goal must reach one of those states
// before another is inserted. run_id is the key of goal_runs, so a run counts towards at most one
// goal.
constexpr std::string_view kStep15 = R"sql(
CREATE TABLE goals(
  id TEXT PRIMARY KEY,
  thread_id TEXT NOT NULL REFERENCES threads(id),
  objective TEXT NOT NULL,
  status TEXT NOT NULL CHECK(status IN ('active','paused','blocked','complete','cleared')),
  source_run_id TEXT NOT NULL REFERENCES runs(id),
  completed_run_id TEXT REFERENCES runs(id),
  revision INTEGER NOT NULL DEFAULT 1,
  elapsed_ms INTEGER NOT NULL DEFAULT 0,
  idle_turns INTEGER NOT NULL DEFAULT 0,
  reason TEXT,
  created_at INTEGER NOT NULL
);
CREATE UNIQUE INDEX one_current_goal ON goals(thread_id) WHERE status IN ('active','paused','blocked');
CREATE TABLE goal_runs(
  run_id TEXT PRIMARY KEY REFERENCES runs(id),
  goal_id TEXT NOT NULL REFERENCES goals(id),
  continuation INTEGER NOT NULL DEFAULT 0,
  started_at INTEGER NOT NULL,
  accounted INTEGER NOT NULL DEFAULT 0,
  progressed INTEGER NOT NULL DEFAULT 0
);
PRAGMA user_version=15;
)sql";

// With thread_id as the key, a thread is in at most one topic, and moving it means replacing its
// row. Deleting a topic cascades to these links and not to the threads. The extra index serves
// lookups by topic, which the primary key cannot help with. SQLite carries out such cascades only
// on connections that have foreign keys switched on.
constexpr std::string_view kStep16 = R"sql(
CREATE TABLE topics(
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE thread_topics(
  thread_id TEXT PRIMARY KEY REFERENCES threads(id) ON DELETE CASCADE,
  topic_id TEXT NOT NULL REFERENCES topics(id) ON DELETE CASCADE
);
CREATE INDEX thread_topics_by_topic ON thread_topics(topic_id);
PRAGMA user_version=16;
)sql";

// A plain set of ids: a row's presence is the information, and the key refuses duplicates. It has
// no foreign key, so an id can be recorded whether or not a draft with that id exists elsewhere.
constexpr std::string_view kStep17 = R"sql(
CREATE TABLE discarded_drafts(
  id TEXT PRIMARY KEY
);
PRAGMA user_version = 17;
)sql";

// Versions start at 1 and are unique per artifact. The index stores them in descending order, so
// for an artifact with versions 1, 2 and 3 the first entry is 3. Step 24 drops this table again.
constexpr std::string_view kStep18 = R"sql(
CREATE TABLE publications(
  request_id TEXT PRIMARY KEY,
  fingerprint TEXT NOT NULL,
  artifact_id TEXT NOT NULL,
  version INTEGER NOT NULL CHECK (version > 0),
  kind TEXT NOT NULL,
  package TEXT NOT NULL,
  search_text TEXT NOT NULL,
  agent_run_id TEXT NOT NULL,
  registered_at INTEGER NOT NULL,
  UNIQUE(artifact_id, version)
);
CREATE INDEX publications_latest ON publications(artifact_id, version DESC);
PRAGMA user_version=18;
)sql";

// The key allows one rating per reply in a thread, so changing 'positive' to 'negative' has to
// replace the row instead of adding one. Drafts and ratings go with their thread through the
// cascade.
constexpr std::string_view kStep19 = R"sql(
CREATE TABLE reply_feedback_drafts(
  id TEXT PRIMARY KEY,
  thread_id TEXT NOT NULL REFERENCES threads(id) ON DELETE CASCADE,
  payload TEXT NOT NULL,
  submitted INTEGER NOT NULL CHECK (submitted IN (0,1)),
  created_at INTEGER NOT NULL
);
CREATE TABLE reply_ratings(
  thread_id TEXT NOT NULL REFERENCES threads(id) ON DELETE CASCADE,
  reply_id TEXT NOT NULL,
  rating TEXT NOT NULL CHECK (rating IN ('positive','negative')),
  PRIMARY KEY(thread_id, reply_id)
);
PRAGMA user_version=19;
)sql";

// IF EXISTS is needed because the earlier steps do not create this table: a database built from
// step 1 arrives here without it.
constexpr std::string_view kStep20 = R"sql(
DROP TABLE IF EXISTS research_bundles;
PRAGMA user_version=20;
)sql";

// Moves the limit from one active run in the database to one in each thread. The old index has to
// go, or a second thread's active run would still be refused. Existing rows cannot break the new
// index, since the old rule was stricter.
constexpr std::string_view kStep21 = R"sql(
DROP INDEX IF EXISTS one_active_run;
CREATE UNIQUE INDEX IF NOT EXISTS one_active_run_per_thread ON runs(thread_id) WHERE status IN ('queued','running','cancelling');
PRAGMA user_version=21;
)sql";

// The lifecycle is kept per artifact and the tombstones per version, so an artifact with three
// versions has one lifecycle row and up to three tombstones. IF NOT EXISTS accepts a table of that
// name as it stands, without comparing columns. Step 24 removes all three tables.
constexpr std::string_view kStep22 = R"sql(
CREATE TABLE IF NOT EXISTS publication_lifecycle(
  artifact_id TEXT PRIMARY KEY,
  archived_at INTEGER,
  deleted_at INTEGER
);
CREATE TABLE IF NOT EXISTS publication_tombstones(
  request_id TEXT NOT NULL UNIQUE,
  artifact_id TEXT NOT NULL,
  version TEXT NOT NULL,
  kind TEXT NOT NULL,
  title TEXT NOT NULL,
  summary TEXT NOT NULL,
  deleted_at INTEGER NOT NULL,
  PRIMARY KEY(artifact_id, version)
);
CREATE TABLE IF NOT EXISTS publication_deletions(
  request_id TEXT PRIMARY KEY,
  artifact_id TEXT NOT NULL,
  attempted_at INTEGER NOT NULL DEFAULT 0,
  error TEXT
);
PRAGMA user_version=22;
)sql";

// Holds at most one turn_id per run, and the row goes when its run is deleted.
constexpr std::string_view kStep23 = R"sql(
CREATE TABLE IF NOT EXISTS run_continuations(
  run_id TEXT PRIMARY KEY REFERENCES runs(id) ON DELETE CASCADE,
  turn_id TEXT NOT NULL
);
PRAGMA user_version=23;
)sql";

// Drops the tables of steps 18 and 22 with their contents; the publications_latest index goes with
// its table. None of the four refers to another by foreign key, so the order of the drops is free.
// The two earlier steps stay in the list, so a new database creates these tables and loses them
// here.
constexpr std::string_view kStep24 = R"sql(
DROP TABLE IF EXISTS publication_deletions;
DROP TABLE IF EXISTS publication_tombstones;
DROP TABLE IF EXISTS publication_lifecycle;
DROP TABLE IF EXISTS publications;
PRAGMA user_version=24;
)sql";

// The unique triple means that the same event, told by kind, run and source, can be queued once; a
// repeat collides whatever the delivery state of the first. The index leads with delivery and then
// created_at, so pending rows can be read oldest first without a sort.
constexpr std::string_view kStep25 = R"sql(
CREATE TABLE IF NOT EXISTS desktop_notifications(
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL CHECK(kind IN ('turn','question')),
  run_id TEXT NOT NULL REFERENCES runs(id) ON DELETE CASCADE,
  source TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  delivery TEXT NOT NULL DEFAULT 'pending' CHECK(delivery IN ('pending','submitted','suppressed','expired','failed')),
  error TEXT,
  UNIQUE(kind, run_id, source)
);
CREATE INDEX IF NOT EXISTS desktop_notifications_delivery ON desktop_notifications(delivery, created_at);
PRAGMA user_version=25;
)sql";

// Completed history starts out read: the latest run of each thread that no
// edit replaced becomes its read receipt, unless it is still active.
constexpr std::string_view kStep26 = R"sql(
ALTER TABLE followups ADD COLUMN created_at INTEGER;
CREATE TABLE thread_read_receipts(
  thread_id TEXT PRIMARY KEY REFERENCES threads(id) ON DELETE CASCADE,
  run_id TEXT NOT NULL REFERENCES runs(id) ON DELETE CASCADE
);
INSERT INTO thread_read_receipts(thread_id, run_id)
  SELECT latest.thread_id, latest.id FROM runs AS latest
  WHERE latest.rowid = (
      SELECT r.rowid FROM runs AS r
      WHERE r.thread_id = latest.thread_id
        AND NOT EXISTS (SELECT 1 FROM thread_edits AS e WHERE e.old_run_id = r.id)
      ORDER BY r.rowid DESC LIMIT 1)
    AND latest.status NOT IN ('queued','running','cancelling');
PRAGMA user_version=26;
)sql";

// Gives each run a change counter, kept by triggers so that writers need not touch it. Existing
// runs are seeded with 1, because the triggers' UPDATE does nothing for a missing row. Inserting a
// run gives 1, adding its user message 2, and updating its status 3. Follow-ups count towards
// their anchor run, and delete triggers read OLD, as there is no NEW row. SQLite drops triggers
// and indexes with their table, so a later step that rebuilds conversation_items as step 10 did
// must create them again.
constexpr std::string_view kStep27 = R"sql(
CREATE TABLE IF NOT EXISTS reading_versions(
  run_id TEXT PRIMARY KEY REFERENCES runs(id) ON DELETE CASCADE,
  version INTEGER NOT NULL
);
INSERT OR IGNORE INTO reading_versions SELECT id,1 FROM runs;
CREATE TABLE IF NOT EXISTS reading_frozen(
  thread_id TEXT NOT NULL REFERENCES threads(id) ON DELETE CASCADE,
  run_id TEXT NOT NULL,
  ordinal INTEGER NOT NULL,
  outline TEXT NOT NULL,
  body TEXT NOT NULL,
  detail TEXT NOT NULL,
  PRIMARY KEY(thread_id, run_id)
);
CREATE INDEX IF NOT EXISTS reading_frozen_order ON reading_frozen(thread_id, ordinal);
CREATE TABLE IF NOT EXISTS reading_frozen_meta(
  thread_id TEXT PRIMARY KEY REFERENCES threads(id) ON DELETE CASCADE,
  goals TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS messages_reading_run ON messages(run_id, sequence);
CREATE INDEX IF NOT EXISTS items_reading_run ON conversation_items(run_id, sequence);
CREATE TRIGGER IF NOT EXISTS reading_run_insert AFTER INSERT ON runs BEGIN
  INSERT INTO reading_versions VALUES(NEW.id,1);
END;
CREATE TRIGGER IF NOT EXISTS reading_run_update AFTER UPDATE ON runs BEGIN
  UPDATE reading_versions SET version=version+1 WHERE run_id=NEW.id;
END;
CREATE TRIGGER IF NOT EXISTS reading_message_insert AFTER INSERT ON messages BEGIN
  UPDATE reading_versions SET version=version+1 WHERE run_id=NEW.run_id;
END;
CREATE TRIGGER IF NOT EXISTS reading_message_update AFTER UPDATE ON messages BEGIN
  UPDATE reading_versions SET version=version+1 WHERE run_id=NEW.run_id;
END;
CREATE TRIGGER IF NOT EXISTS reading_message_delete AFTER DELETE ON messages BEGIN
  UPDATE reading_versions SET version=version+1 WHERE run_id=OLD.run_id;
END;
CREATE TRIGGER IF NOT EXISTS reading_item_insert AFTER INSERT ON conversation_items BEGIN
  UPDATE reading_versions SET version=version+1 WHERE run_id=NEW.run_id;
END;
CREATE TRIGGER IF NOT EXISTS reading_item_update AFTER UPDATE ON conversation_items BEGIN
  UPDATE reading_versions SET version=version+1 WHERE run_id=NEW.run_id;
END;
CREATE TRIGGER IF NOT EXISTS reading_item_delete AFTER DELETE ON conversation_items BEGIN
  UPDATE reading_versions SET version=version+1 WHERE run_id=OLD.run_id;
END;
PRAGMA user_version=27;
CREATE TRIGGER IF NOT EXISTS reading_tool_insert AFTER INSERT ON tool_calls BEGIN
  UPDATE reading_versions SET version=version+1 WHERE run_id=NEW.run_id;
END;
CREATE TRIGGER IF NOT EXISTS reading_tool_update AFTER UPDATE ON tool_calls BEGIN
  UPDATE reading_versions SET version=version+1 WHERE run_id=NEW.run_id;
END;
CREATE TRIGGER IF NOT EXISTS reading_tool_delete AFTER DELETE ON tool_calls BEGIN
  UPDATE reading_versions SET version=version+1 WHERE run_id=OLD.run_id;
END;
CREATE TRIGGER IF NOT EXISTS reading_followup_insert AFTER INSERT ON followups BEGIN
  UPDATE reading_versions SET version=version+1 WHERE run_id=NEW.anchor_run_id;
END;
CREATE TRIGGER IF NOT EXISTS reading_followup_update AFTER UPDATE ON followups BEGIN
  UPDATE reading_versions SET version=version+1 WHERE run_id=NEW.anchor_run_id;
END;
)sql";

// Both value columns may be NULL because message_predictions::create inserts the run_id alone. A
// row with a NULL suggestion is what the lookup reports as without_suggestion, so giving the
// column a default text would change that answer. The primary key is what lets a second create be
// ignored.
constexpr std::string_view kStep28 = R"sql(
CREATE TABLE IF NOT EXISTS message_predictions(
  run_id TEXT PRIMARY KEY REFERENCES runs(id) ON DELETE CASCADE,
  suggestion TEXT,
  token_usage TEXT
);
PRAGMA user_version=28;
)sql";

// A key has at most one value, and since NULL is refused, an unset key shows as a missing row.
// Nothing is seeded.
constexpr std::string_view kStep29 = R"sql(
CREATE TABLE ui_state(
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
PRAGMA user_version=29;
)sql";

// Step n stands at index n-1, so new steps go at the end and the order must not change.
// kSchemaVersion has to grow together with the list: one entry too many does not compile, but one
// too few does, and leaves an empty step at the end. With 30 as the size and 29 entries, index 29
// would be an empty string.
constexpr std::array<std::string_view, kSchemaVersion> kSteps = {
    kStep1,  kStep2,  kStep3,  kStep4,  kStep5,  kStep6,  kStep7,  kStep8,  kStep9,  kStep10,
    kStep11, kStep12, kStep13, kStep14, kStep15, kStep16, kStep17, kStep18, kStep19, kStep20,
    kStep21, kStep22, kStep23, kStep24, kStep25, kStep26, kStep27, kStep28, kStep29,
};

}  // namespace

// The span views a constant with static storage, so callers may keep it for the life of the
// program.
std::span<const std::string_view> migration_steps() { return kSteps; }

}  // namespace kestrova::core
