// The schema of a new conversation database, against a listing written by
// hand from the documented tables, and the constraints and triggers it holds.

#include "test_database.hpp"

#include <kestrova/core/migrations.hpp>

#include <gtest/gtest.h>

#include <sqlite3.h>

namespace kestrova::core {
namespace {

using testing::ok;
using testing::query_int;
using testing::query_text;

// Columns: position, name, type, NOT NULL, DEFAULT, primary-key position.
// "unique" lines are UNIQUE constraints, "index" lines the named indexes.
constexpr std::string_view kSchemaV29 = R"(
table metadata
  0 id INTEGER pk=1
  1 revision INTEGER NOT NULL
  CHECK(id=1)

table workspaces
  0 id TEXT pk=1
  1 name TEXT NOT NULL
  2 is_default INTEGER NOT NULL DEFAULT 0
  3 archived INTEGER NOT NULL DEFAULT 0
  4 created_at INTEGER NOT NULL
  5 archived_at INTEGER
  CHECK(is_default IN (0,1))
  CHECK(archived IN (0,1))
  CHECK(NOT(is_default=1 AND archived=1))
  index one_default_workspace UNIQUE (is_default) WHERE is_default=1

table threads
  0 id TEXT pk=1
  1 workspace_id TEXT NOT NULL
  2 title TEXT NOT NULL
  3 archived INTEGER NOT NULL DEFAULT 0
  4 created_at INTEGER NOT NULL
  5 updated_at INTEGER NOT NULL
  6 title_state TEXT NOT NULL DEFAULT 'pending'
  7 archived_at INTEGER
  8 deleted_at INTEGER
  fk (workspace_id) -> workspaces(id)

table runs
  0 id TEXT pk=1
  1 thread_id TEXT NOT NULL
  2 client_request_id TEXT NOT NULL
  3 status TEXT NOT NULL
  4 profile TEXT NOT NULL
  5 prompt TEXT NOT NULL
  6 error TEXT
  7 retry_of TEXT
  8 created_at INTEGER NOT NULL
  9 finished_at INTEGER
  10 content_schema INTEGER NOT NULL DEFAULT 0
  CHECK(status IN ('queued','running','cancelling','succeeded','failed','cancelled','interrupted'))
  unique (thread_id,client_request_id)
  index one_active_run_per_thread UNIQUE (thread_id) WHERE status IN ('queued','running','cancelling')
  fk (thread_id) -> threads(id)
  fk (retry_of) -> runs(id)

table messages
  0 id TEXT pk=1
  1 thread_id TEXT NOT NULL
  2 run_id TEXT NOT NULL
  3 sequence INTEGER NOT NULL
  4 role TEXT NOT NULL
  5 content TEXT NOT NULL
  6 partial INTEGER NOT NULL
  CHECK(role IN ('user','assistant'))
  unique (thread_id,sequence)
  unique (run_id,role)
  index messages_reading_run (run_id,sequence)
  fk (thread_id) -> threads(id)
  fk (run_id) -> runs(id)

table engine_bindings
  0 thread_id TEXT pk=1
  1 engine_thread_id TEXT NOT NULL
  2 engine_version TEXT NOT NULL
  3 state_ref TEXT NOT NULL
  fk (thread_id) -> threads(id)

table run_turns
  0 run_id TEXT pk=1
  1 binding_id TEXT NOT NULL
  2 engine_turn_id TEXT NOT NULL
  unique (binding_id,engine_turn_id)
  fk (run_id) -> runs(id)
  fk (binding_id) -> engine_bindings(thread_id)

table tool_calls
  0 run_id TEXT NOT NULL pk=1
  1 call_id TEXT NOT NULL pk=2
  2 name TEXT NOT NULL
  3 arguments TEXT NOT NULL
  4 result TEXT NOT NULL
  5 error TEXT NOT NULL
  6 status TEXT NOT NULL
  fk (run_id) -> runs(id)

table conversation_items
  0 id TEXT pk=1
  1 run_id TEXT NOT NULL
  2 source_id TEXT NOT NULL
  3 sequence INTEGER NOT NULL
  4 kind TEXT NOT NULL
  5 phase TEXT
  6 content TEXT NOT NULL
  7 status TEXT
  8 tool_call_id TEXT
  9 revision INTEGER NOT NULL
  CHECK(kind IN ('summary','message','tool','user'))
  CHECK(status IN ('streaming','completed','interrupted'))
  CHECK((kind='tool' AND tool_call_id IS NOT NULL AND status IS NULL) OR (kind!='tool' AND tool_call_id IS NULL AND status IS NOT NULL))
  unique (run_id,source_id)
  unique (run_id,sequence)
  index items_reading_run (run_id,sequence)
  fk (run_id) -> runs(id)
  fk (run_id,tool_call_id) -> tool_calls(run_id,call_id)

table thread_forks
  0 thread_id TEXT pk=1
  1 parent_id TEXT NOT NULL
  2 parent_title TEXT NOT NULL
  3 history TEXT NOT NULL
  fk (thread_id) -> threads(id)
  fk (parent_id) -> threads(id)

table thread_edits
  0 request_id TEXT pk=1
  1 thread_id TEXT NOT NULL
  2 old_run_id TEXT NOT NULL
  3 new_run_id TEXT NOT NULL
  4 payload TEXT NOT NULL
  unique (thread_id,old_run_id)
  fk (thread_id) -> threads(id)
  fk (old_run_id) -> runs(id)
  fk (new_run_id) -> runs(id)

table workspace_directories
  0 workspace_id TEXT pk=1
  1 directories TEXT NOT NULL
  fk (workspace_id) -> workspaces(id)

table thread_projects
  0 thread_id TEXT pk=1
  fk (thread_id) -> threads(id)

table run_directories
  0 run_id TEXT pk=1
  1 directories TEXT NOT NULL
  fk (run_id) -> runs(id)

table thread_workdirs
  0 thread_id TEXT pk=1
  1 path TEXT NOT NULL
  fk (thread_id) -> threads(id)

table archive_deletions
  0 thread_id TEXT pk=1
  1 engine_id TEXT
  2 engine_home TEXT
  3 error TEXT
  4 attempted_at INTEGER NOT NULL DEFAULT 0
  fk (thread_id) -> threads(id)

table topics
  0 id TEXT pk=1
  1 name TEXT NOT NULL
  2 created_at INTEGER NOT NULL

table thread_topics
  0 thread_id TEXT pk=1
  1 topic_id TEXT NOT NULL
  index thread_topics_by_topic (topic_id)
  fk (thread_id) -> threads(id) ON DELETE CASCADE
  fk (topic_id) -> topics(id) ON DELETE CASCADE

table run_continuations
  0 run_id TEXT pk=1
  1 turn_id TEXT NOT NULL
  fk (run_id) -> runs(id) ON DELETE CASCADE

table thread_read_receipts
  0 thread_id TEXT pk=1
  1 run_id TEXT NOT NULL
  fk (thread_id) -> threads(id) ON DELETE CASCADE
  fk (run_id) -> runs(id) ON DELETE CASCADE

table reading_versions
  0 run_id TEXT pk=1
  1 version INTEGER NOT NULL
  fk (run_id) -> runs(id) ON DELETE CASCADE

table reading_frozen
  0 thread_id TEXT NOT NULL pk=1
  1 run_id TEXT NOT NULL pk=2
  2 ordinal INTEGER NOT NULL
  3 outline TEXT NOT NULL
  4 body TEXT NOT NULL
  5 detail TEXT NOT NULL
  index reading_frozen_order (thread_id,ordinal)
  fk (thread_id) -> threads(id) ON DELETE CASCADE

table reading_frozen_meta
  0 thread_id TEXT pk=1
  1 goals TEXT NOT NULL
  fk (thread_id) -> threads(id) ON DELETE CASCADE

trigger reading_run_insert ON runs: CREATE TRIGGER reading_run_insert AFTER INSERT ON runs BEGIN INSERT INTO reading_versions VALUES(NEW.id,1); END
trigger reading_run_update ON runs: CREATE TRIGGER reading_run_update AFTER UPDATE ON runs BEGIN UPDATE reading_versions SET version=version+1 WHERE run_id=NEW.id; END
trigger reading_message_insert ON messages: CREATE TRIGGER reading_message_insert AFTER INSERT ON messages BEGIN UPDATE reading_versions SET version=version+1 WHERE run_id=NEW.run_id; END
trigger reading_message_update ON messages: CREATE TRIGGER reading_message_update AFTER UPDATE ON messages BEGIN UPDATE reading_versions SET version=version+1 WHERE run_id=NEW.run_id; END
trigger reading_message_delete ON messages: CREATE TRIGGER reading_message_delete AFTER DELETE ON messages BEGIN UPDATE reading_versions SET version=version+1 WHERE run_id=OLD.run_id; END
trigger reading_item_insert ON conversation_items: CREATE TRIGGER reading_item_insert AFTER INSERT ON conversation_items BEGIN UPDATE reading_versions SET version=version+1 WHERE run_id=NEW.run_id; END
trigger reading_item_update ON conversation_items: CREATE TRIGGER reading_item_update AFTER UPDATE ON conversation_items BEGIN UPDATE reading_versions SET version=version+1 WHERE run_id=NEW.run_id; END
trigger reading_item_delete ON conversation_items: CREATE TRIGGER reading_item_delete AFTER DELETE ON conversation_items BEGIN UPDATE reading_versions SET version=version+1 WHERE run_id=OLD.run_id; END
trigger reading_tool_insert ON tool_calls: CREATE TRIGGER reading_tool_insert AFTER INSERT ON tool_calls BEGIN UPDATE reading_versions SET version=version+1 WHERE run_id=NEW.run_id; END
trigger reading_tool_update ON tool_calls: CREATE TRIGGER reading_tool_update AFTER UPDATE ON tool_calls BEGIN UPDATE reading_versions SET version=version+1 WHERE run_id=NEW.run_id; END
trigger reading_tool_delete ON tool_calls: CREATE TRIGGER reading_tool_delete AFTER DELETE ON tool_calls BEGIN UPDATE reading_versions SET version=version+1 WHERE run_id=OLD.run_id; END
trigger reading_followup_insert ON followups: CREATE TRIGGER reading_followup_insert AFTER INSERT ON followups BEGIN UPDATE reading_versions SET version=version+1 WHERE run_id=NEW.anchor_run_id; END
trigger reading_followup_update ON followups: CREATE TRIGGER reading_followup_update AFTER UPDATE ON followups BEGIN UPDATE reading_versions SET version=version+1 WHERE run_id=NEW.anchor_run_id; END

table artifacts
  0 id TEXT pk=1
  1 run_id TEXT NOT NULL
  2 call_key TEXT NOT NULL
  3 schema TEXT NOT NULL
  4 sha256 TEXT NOT NULL
  5 byte_count INTEGER NOT NULL
  6 status TEXT NOT NULL
  7 created_at INTEGER NOT NULL
  CHECK(schema='etf_shares.v1')
  CHECK(byte_count > 0)
  CHECK(status IN ('pending','ready','unavailable'))
  unique (run_id,call_key)
  fk (run_id) -> runs(id)

table submissions
  0 request_id TEXT pk=1
  1 payload TEXT NOT NULL
  2 run_id TEXT NOT NULL
  unique (run_id)
  fk (run_id) -> runs(id)

table abandoned_submissions
  0 request_id TEXT pk=1

table model_versions
  0 id TEXT NOT NULL pk=1
  1 version TEXT NOT NULL pk=2
  2 config TEXT NOT NULL
  3 secret_ref TEXT

table model_heads
  0 id TEXT pk=1
  1 version TEXT NOT NULL
  2 deleted INTEGER NOT NULL DEFAULT 0
  fk (id,version) -> model_versions(id,version)

table model_tests
  0 id TEXT NOT NULL pk=1
  1 version TEXT NOT NULL pk=2
  2 result TEXT NOT NULL
  fk (id,version) -> model_versions(id,version)

table draft_attachments
  0 id TEXT pk=1
  1 draft_key TEXT NOT NULL
  2 name TEXT NOT NULL
  3 kind TEXT NOT NULL
  4 mime TEXT NOT NULL
  5 size INTEGER NOT NULL
  6 path TEXT NOT NULL
  7 digest TEXT NOT NULL
  8 created_at INTEGER NOT NULL

table run_attachments
  0 run_id TEXT NOT NULL pk=1
  1 attachment_id TEXT NOT NULL
  2 position INTEGER NOT NULL pk=2
  unique (run_id,attachment_id)
  fk (run_id) -> runs(id)
  fk (attachment_id) -> draft_attachments(id)

table general_settings
  0 id INTEGER pk=1
  1 value TEXT NOT NULL
  CHECK(id=1)

table context_usage
  0 run_id TEXT pk=1
  1 value TEXT NOT NULL
  fk (run_id) -> runs(id)

table followups
  0 id TEXT pk=1
  1 thread_id TEXT NOT NULL
  2 anchor_run_id TEXT NOT NULL
  3 original TEXT NOT NULL
  4 request TEXT NOT NULL
  5 profile TEXT NOT NULL
  6 mode TEXT NOT NULL
  7 status TEXT NOT NULL
  8 error TEXT
  9 run_id TEXT
  10 revision INTEGER NOT NULL DEFAULT 1
  11 created_at INTEGER
  CHECK(mode IN ('queue','steer'))
  CHECK(status IN ('pending','paused','sending','uncertain','delivered','dispatched','cancelled'))
  index followups_thread (thread_id,status)
  fk (thread_id) -> threads(id)
  fk (anchor_run_id) -> runs(id)
  fk (run_id) -> runs(id)

table followup_inputs
  0 followup_id TEXT NOT NULL pk=1
  1 attachment_id TEXT NOT NULL pk=2
  2 position INTEGER NOT NULL
  fk (followup_id) -> followups(id)
  fk (attachment_id) -> draft_attachments(id)

table sources
  0 id TEXT pk=1
  1 kind TEXT NOT NULL
  2 location TEXT NOT NULL
  3 identity TEXT NOT NULL
  4 name TEXT NOT NULL
  5 origin_run_id TEXT
  unique (kind,location,identity)
  fk (origin_run_id) -> runs(id)

table attachment_references
  0 attachment_id TEXT pk=1
  1 source_id TEXT NOT NULL
  2 path TEXT NOT NULL
  3 kind TEXT NOT NULL
  fk (attachment_id) -> draft_attachments(id) ON DELETE CASCADE
  fk (source_id) -> sources(id)

table source_versions
  0 id TEXT pk=1
  1 source_id TEXT NOT NULL
  2 path TEXT NOT NULL
  3 sha256 TEXT NOT NULL
  4 byte_count INTEGER NOT NULL
  5 created_at INTEGER NOT NULL
  unique (source_id,path,sha256)
  fk (source_id) -> sources(id)

table run_source_reads
  0 run_id TEXT NOT NULL pk=1
  1 source_id TEXT NOT NULL pk=2
  2 path TEXT NOT NULL pk=3
  3 version_id TEXT NOT NULL
  fk (run_id) -> runs(id)
  fk (source_id) -> sources(id)
  fk (version_id) -> source_versions(id)

table memory_settings
  0 id INTEGER pk=1
  1 enabled INTEGER NOT NULL DEFAULT 1
  2 reset_pending INTEGER NOT NULL DEFAULT 0
  CHECK(id=1)
  CHECK(enabled IN (0,1))
  CHECK(reset_pending IN (0,1))

table search_settings
  0 id INTEGER pk=1
  1 mode TEXT NOT NULL
  CHECK(id=1)
  CHECK(mode IN ('disabled','cached','fresh'))

table web_search_results
  0 run_id TEXT NOT NULL pk=1
  1 call_key TEXT NOT NULL pk=2
  2 request_id TEXT NOT NULL
  3 arguments TEXT NOT NULL
  4 result TEXT
  unique (request_id)
  fk (run_id) -> runs(id)

table goals
  0 id TEXT pk=1
  1 thread_id TEXT NOT NULL
  2 objective TEXT NOT NULL
  3 status TEXT NOT NULL
  4 source_run_id TEXT NOT NULL
  5 completed_run_id TEXT
  6 revision INTEGER NOT NULL DEFAULT 1
  7 elapsed_ms INTEGER NOT NULL DEFAULT 0
  8 idle_turns INTEGER NOT NULL DEFAULT 0
  9 reason TEXT
  10 created_at INTEGER NOT NULL
  CHECK(status IN ('active','paused','blocked','complete','cleared'))
  index one_current_goal UNIQUE (thread_id) WHERE status IN ('active','paused','blocked')
  fk (thread_id) -> threads(id)
  fk (source_run_id) -> runs(id)
  fk (completed_run_id) -> runs(id)

table goal_runs
  0 run_id TEXT pk=1
  1 goal_id TEXT NOT NULL
  2 continuation INTEGER NOT NULL DEFAULT 0
  3 started_at INTEGER NOT NULL
  4 accounted INTEGER NOT NULL DEFAULT 0
  5 progressed INTEGER NOT NULL DEFAULT 0
  fk (run_id) -> runs(id)
  fk (goal_id) -> goals(id)

table discarded_drafts
  0 id TEXT pk=1

table reply_feedback_drafts
  0 id TEXT pk=1
  1 thread_id TEXT NOT NULL
  2 payload TEXT NOT NULL
  3 submitted INTEGER NOT NULL
  4 created_at INTEGER NOT NULL
  CHECK (submitted IN (0,1))
  fk (thread_id) -> threads(id) ON DELETE CASCADE

table reply_ratings
  0 thread_id TEXT NOT NULL pk=1
  1 reply_id TEXT NOT NULL pk=2
  2 rating TEXT NOT NULL
  CHECK (rating IN ('positive','negative'))
  fk (thread_id) -> threads(id) ON DELETE CASCADE

table desktop_notifications
  0 id TEXT pk=1
  1 kind TEXT NOT NULL
  2 run_id TEXT NOT NULL
  3 source TEXT NOT NULL
  4 created_at INTEGER NOT NULL
  5 delivery TEXT NOT NULL DEFAULT 'pending'
  6 error TEXT
  CHECK(kind IN ('turn','question'))
  CHECK(delivery IN ('pending','submitted','suppressed','expired','failed'))
  unique (kind,run_id,source)
  index desktop_notifications_delivery (delivery,created_at)
  fk (run_id) -> runs(id) ON DELETE CASCADE

table message_predictions
  0 run_id TEXT pk=1
  1 suggestion TEXT
  2 token_usage TEXT
  fk (run_id) -> runs(id) ON DELETE CASCADE

table ui_state
  0 key TEXT pk=1
  1 value TEXT NOT NULL
)";

// GoogleTest builds a new fixture object for each test, so every test here starts from its own
// newly migrated file and rows written by one test cannot be seen by another.
class SchemaTest : public ::testing::Test {
 protected:
  // Must stay declared before db. Members are initialised in declaration order and db's
  // initialiser calls dir.path(). Destruction runs in reverse, so the connection is gone before
  // the directory object is.
  testing::TempDir dir;
  // The foreign-key expectations below need enforcement switched on for this connection. SQLite
  // keeps that setting per connection and normally leaves it off, in which case rows with missing
  // parents would be accepted and ON DELETE CASCADE would do nothing.
  Connection db = testing::open_migrated(dir.path() / "client.sqlite");
};

// Compares the hand-written listing with what the database itself reports, then checks two facts
// the table blocks do not carry. A schema change has to be written into the listing by hand, and
// the numbers below have to follow it.
TEST_F(SchemaTest, NewDatabaseMatchesTheDocumentedSchema) {
  const auto expected = testing::parse_listing(kSchemaV29);
  const auto actual = testing::schema_listing(db);
  // Comparing the difference text with an empty string, rather than testing for equality, makes a
  // failure print what differs between the two listings instead of a bare false.
  EXPECT_EQ(testing::listing_difference(expected, actual), "");
  // user_version is a number in the database file header, not an entry in sqlite_schema, so the
  // listing has no line for it. A migration that raises it has to change the 29 here.
  EXPECT_EQ(query_int(db, "PRAGMA user_version"), 29);
  // The listing has 50 table blocks. This count comes straight from sqlite_schema, without the
  // listing helper, and would also include internal tables such as sqlite_sequence or the shadow
  // tables of a virtual table, so an extra table of that sort in the main schema fails here.
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM sqlite_schema WHERE type='table'"), 50);
}

// Checks the rows that exist before any caller writes. Columns are joined with || so that one
// string covers the row; in SQL a NULL operand turns the whole string into NULL, so an unexpected
// NULL cannot pass as a match.
TEST_F(SchemaTest, NewDatabaseHoldsItsInitialRows) {
  // The 0 is metadata.revision, a counter separate from user_version: a new database stands at
  // schema 29 and revision 0.
  EXPECT_EQ(query_text(db, "SELECT id||','||revision FROM metadata"), "1,0");
  // Reads as is_default=1 and archived=0. Because this row already holds the single place in
  // one_default_workspace, other tests must insert their workspaces with is_default left at its
  // default of 0, as kBaseRows does for 'ws'.
  EXPECT_EQ(query_text(db, "SELECT id||','||name||','||is_default||','||archived FROM workspaces"),
            "workspace-default,我的研究,1,0");
  // The values equal the column defaults, but the row itself has to exist: an empty table would
  // give no row to read, since defaults apply on insert.
  EXPECT_EQ(query_text(db, "SELECT enabled||','||reset_pending FROM memory_settings WHERE id=1"),
            "1,0");
  // mode is NOT NULL and has no default, so 'cached' must have been written explicitly when the
  // database was created. The update case in ConstraintsRefuseInvalidRows also depends on this
  // row, because an UPDATE that matches no row breaks no constraint.
  EXPECT_EQ(query_text(db, "SELECT mode FROM search_settings WHERE id=1"), "cached");
}

// A workspace, a thread with one finished run and a tool call, and a second
// thread; the cases add to it.
constexpr std::string_view kBaseRows = R"sql(
INSERT INTO workspaces(id,name,created_at) VALUES('ws','工作区',1);
INSERT INTO threads(id,workspace_id,title,created_at,updated_at) VALUES('t1','ws','一',1,1),('t2','ws','二',1,1);
INSERT INTO runs(id,thread_id,client_request_id,status,profile,prompt,created_at)
  VALUES('r1','t1','c1','succeeded','{}','问',1);
INSERT INTO tool_calls VALUES('r1','call','tool','{}','{}','null','completed');
)sql";

// One refusal to prove. The views point at string literals, which live for the whole program, so
// the struct needs no storage of its own.
struct ConstraintCase {
  std::string_view name;
  // Runs after kBaseRows and must succeed. It is empty when the base rows are enough to provoke
  // the refusal, and then runs as an empty batch.
  std::string_view setup;
  // A single statement that must fail with a constraint error. It should break just the rule its
  // name describes, because the assertions cannot tell one kind of constraint from another.
  std::string_view refused;
};

// Runs one bad statement per case against a database where everything else about the row is
// acceptable. The ids t1, r1 and 'call' come from kBaseRows, so changing those rows can make a
// case fail for a different reason without the test noticing.
TEST_F(SchemaTest, ConstraintsRefuseInvalidRows) {
  // Setups and values keep neighbouring rules out of the way. Clearing is_default first leaves the
  // CHECK as the reason an archived default is refused, not the unique index. The repeated client
  // request is 'failed', so the active-run index does not apply. A message with NULL status passes
  // the status IN list, since a CHECK accepts NULL; it is refused by the combined kind rule, where
  // both halves come out false.
  const ConstraintCase cases[] = {
      {"second default workspace", "",
       "INSERT INTO workspaces(id,name,is_default,created_at) VALUES('w2','二',1,1)"},
      {"archived default workspace", "UPDATE workspaces SET is_default=0",
       "INSERT INTO workspaces(id,name,is_default,archived,created_at) VALUES('w2','二',1,1,1)"},
      {"second active run in one thread",
       "INSERT INTO runs(id,thread_id,client_request_id,status,profile,prompt,created_at) "
       "VALUES('r2','t1','c2','running','{}','问',1)",
       "INSERT INTO runs(id,thread_id,client_request_id,status,profile,prompt,created_at) "
       "VALUES('r3','t1','c3','cancelling','{}','问',1)"},
      {"run status outside the list", "",
       "INSERT INTO runs(id,thread_id,client_request_id,status,profile,prompt,created_at) "
       "VALUES('r2','t1','c2','done','{}','问',1)"},
      {"same client request twice in a thread", "",
       "INSERT INTO runs(id,thread_id,client_request_id,status,profile,prompt,created_at) "
       "VALUES('r2','t1','c1','failed','{}','问',1)"},
      {"item kind outside the list", "",
       "INSERT INTO conversation_items VALUES('i1','r1','s1',1,'note',NULL,'x','completed',NULL,1)"},
      {"item status outside the list", "",
       "INSERT INTO conversation_items VALUES('i1','r1','s1',1,'message',NULL,'x','done',NULL,1)"},
      {"tool item with a status", "",
       "INSERT INTO conversation_items VALUES('i1','r1','s1',1,'tool',NULL,'','completed','call',1)"},
      {"message item without a status", "",
       "INSERT INTO conversation_items VALUES('i1','r1','s1',1,'message',NULL,'x',NULL,NULL,1)"},
      {"tool item of an unknown call", "",
       "INSERT INTO conversation_items VALUES('i1','r1','s1',1,'tool',NULL,'',NULL,'other',1)"},
      {"thread of a missing workspace", "",
       "INSERT INTO threads(id,workspace_id,title,created_at,updated_at) VALUES('t3','none','三',1,1)"},
      {"artifact of another schema", "",
       "INSERT INTO artifacts VALUES('a1','r1','k','etf_shares.v2','h',1,'ready',1)"},
      {"empty artifact", "", "INSERT INTO artifacts VALUES('a1','r1','k','etf_shares.v1','h',0,'ready',1)"},
      {"artifact status outside the list", "",
       "INSERT INTO artifacts VALUES('a1','r1','k','etf_shares.v1','h',1,'gone',1)"},
      {"second submission of a run", "INSERT INTO submissions VALUES('q1','{}','r1')",
       "INSERT INTO submissions VALUES('q2','{}','r1')"},
      {"second current goal in a thread",
       "INSERT INTO goals(id,thread_id,objective,status,source_run_id,created_at) "
       "VALUES('g1','t1','目标','paused','r1',1)",
       "INSERT INTO goals(id,thread_id,objective,status,source_run_id,created_at) "
       "VALUES('g2','t1','目标','blocked','r1',1)"},
      {"follow-up mode outside the list", "",
       "INSERT INTO followups(id,thread_id,anchor_run_id,original,request,profile,mode,status) "
       "VALUES('f1','t1','r1','','{}','{}','later','pending')"},
      {"second metadata row", "", "INSERT INTO metadata VALUES(2,0)"},
      {"search mode outside the list", "", "UPDATE search_settings SET mode='always'"},
      {"notification delivery outside the list", "",
       "INSERT INTO desktop_notifications(id,kind,run_id,source,created_at,delivery) "
       "VALUES('n1','turn','r1','s',1,'lost')"},
      {"rating outside the list", "", "INSERT INTO reply_ratings VALUES('t1','reply','neutral')"},
  };
  for (const auto& c : cases) {
    // Adds the case name to failures reported until the end of this iteration; without it they
    // would all point at the same assertion lines.
    SCOPED_TRACE(std::string(c.name));
    // A database per case lets cases reuse ids such as 'i1', 'r2' and 'w2', and keeps a setup that
    // clears the default workspace from affecting the next case. The fixture's db is not used in
    // this test. case_dir comes before fresh so that the connection is destroyed first.
    testing::TempDir case_dir;
    auto fresh = testing::open_migrated(case_dir.path() / "client.sqlite");
    ok(fresh.execute_batch(kBaseRows));
    // Wrapped in ok because a setup that failed would leave the next statement with nothing to
    // conflict with, or make it fail for the wrong reason.
    ok(fresh.execute_batch(c.setup));
    // Kept as a plain result, unlike the two calls above, because here the error is the expected
    // outcome and is examined below.
    auto refused = fresh.execute(c.refused);
    // ASSERT rather than EXPECT: if the row was accepted there is no error to read in the next
    // lines. It returns from the whole test, so the cases after an accepted row are not run.
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), StoreError::Kind::Sqlite);
    // The low byte of an extended SQLite code is its primary code. A CHECK failure is 275, a
    // foreign key 787 and a unique index 2067; masked with 0xff all three give 19,
    // SQLITE_CONSTRAINT. The comparison therefore holds whether or not extended codes are enabled
    // on the connection.
    EXPECT_EQ(refused.error().sqlite_code() & 0xff, SQLITE_CONSTRAINT) << refused.error().text();
  }
}

// The counterpart of the refusals: rows close to the limits that must still be accepted, so that a
// constraint made too strict is noticed as well as one made too loose.
TEST_F(SchemaTest, ConstraintsLetValidRowsThrough) {
  // The base run r1 is 'succeeded' and so lies outside one_active_run_per_thread. That leaves t1
  // free to take the queued run r2 below, while r3 is the active run of t2.
  ok(db.execute_batch(kBaseRows));
  // Active runs in different threads, and any number of ended goals.
  ok(db.execute_batch(R"sql(
    INSERT INTO runs(id,thread_id,client_request_id,status,profile,prompt,created_at)
      VALUES('r2','t1','c2','queued','{}','问',1),('r3','t2','c3','running','{}','问',1);
    INSERT INTO goals(id,thread_id,objective,status,source_run_id,created_at)
      VALUES('g1','t1','目标','complete','r1',1),('g2','t1','目标','cleared','r1',1),
            ('g3','t1','目标','active','r1',1);
    INSERT INTO conversation_items VALUES('i1','r1','tool/call',1,'tool',NULL,'',NULL,'call',1);
    INSERT INTO conversation_items VALUES('i2','r1','turn/item',2,'user',NULL,'问','completed',NULL,1);
  )sql"));
  // Counts r2 in t1 and r3 in t2; r1 has ended and is left out. Of the three goals on t1,
  // 'complete' and 'cleared' fall outside one_current_goal, which leaves g3 as its single entry.
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM runs WHERE status IN ('queued','running')"), 2);
}

// Follows the foreign keys in both directions: runs refer to their thread without a cascade and so
// hold it in place, while the side tables filled here disappear with their parent. The order of
// the deletions is part of what is tested.
TEST_F(SchemaTest, DeletingAThreadOrRunCascadesOnlyWhereDeclared) {
  ok(db.execute_batch(kBaseRows));
  // Every row here hangs on t2 or on its run r2, so t1 and r1 stay out of the deletions. Inserting
  // r2 also fires reading_run_insert, which creates a reading_versions row that no statement here
  // mentions.
  ok(db.execute_batch(R"sql(
    INSERT INTO topics VALUES('topic','主题',1);
    INSERT INTO thread_topics VALUES('t2','topic');
    INSERT INTO reading_frozen_meta VALUES('t2','[]');
    INSERT INTO reply_ratings VALUES('t2','reply','positive');
    INSERT INTO runs(id,thread_id,client_request_id,status,profile,prompt,created_at)
      VALUES('r2','t2','c2','failed','{}','问',1);
    INSERT INTO thread_read_receipts VALUES('t2','r2');
    INSERT INTO run_continuations VALUES('r2','turn');
    INSERT INTO message_predictions VALUES('r2',NULL,NULL);
  )sql"));
  // A run still referenced by the thread blocks the thread's deletion.
  EXPECT_FALSE(db.execute("DELETE FROM threads WHERE id='t2'").has_value());
  // Succeeds because the rows that point at r2 (its version, receipt, continuation and prediction)
  // are all declared ON DELETE CASCADE. Had r2 been given messages or tool calls, their plain
  // foreign keys would have refused this deletion.
  ok(db.execute("DELETE FROM runs WHERE id='r2'"));
  // Filtered by run because r1 still has its own version row from the insert trigger. The next
  // three tables were filled for r2 alone, so they can be counted whole.
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM reading_versions WHERE run_id='r2'"), 0);
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM run_continuations"), 0);
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM message_predictions"), 0);
  // A receipt has two cascading parents, the thread and the run. t2 still exists at this point, so
  // an empty table shows that the run's foreign key removed the row; checked after the thread's
  // deletion, it could not tell the two apart.
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM thread_read_receipts"), 0);
  // The statement refused earlier, unchanged. It goes through now because r2 was the only run of
  // t2, and the remaining rows that refer to the thread all cascade.
  ok(db.execute("DELETE FROM threads WHERE id='t2'"));
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM thread_topics"), 0);
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM reading_frozen_meta"), 0);
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM reply_ratings"), 0);
  // Cascades run from parent to child. Losing the thread removes its thread_topics link, but the
  // topic is the other parent of that link and stays.
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM topics"), 1);
}

TEST_F(SchemaTest, EachReadingTriggerRaisesTheRunsVersionOncePerRow) {
  // Written out instead of reusing kBaseRows, whose tool call would fire reading_tool_insert and
  // bring r1 to version 2 before the first check.
  ok(db.execute_batch(R"sql(
    INSERT INTO workspaces(id,name,created_at) VALUES('ws','工作区',1);
    INSERT INTO threads(id,workspace_id,title,created_at,updated_at) VALUES('t1','ws','一',1,1);
    INSERT INTO runs(id,thread_id,client_request_id,status,profile,prompt,created_at)
      VALUES('r1','t1','c1','succeeded','{}','问',1);
  )sql"));
  // The 1 comes from reading_run_insert, which creates the row. The other triggers only UPDATE
  // that row, so without it their writes would match nothing and the version would never move.
  EXPECT_EQ(query_int(db, "SELECT version FROM reading_versions WHERE run_id='r1'"), 1);
  struct Change {
    // Serves as the label in failure output and is not looked up in the schema, which is why the
    // last entry can hold a plain phrase instead of a trigger name.
    std::string_view trigger;
    std::string_view sql;
    // How many times the triggers should fire for sql, that is, the number of affected rows with a
    // matching trigger.
    std::int64_t raise;
  };
  // The order matters, as later entries use rows left by earlier ones. When content is updated for
  // the whole run, m0 and m1 both exist, hence 2; m1 is deleted only after that. The raises add up
  // to 15, taking r1 from version 1 to 16. The follow-up counts towards r1 through anchor_run_id,
  // its run_id being NULL, and its deletion adds 0 because the triggers on followups cover insert
  // and update alone.
  const Change changes[] = {
      {"reading_run_update", "UPDATE runs SET error='x' WHERE id='r1'", 1},
      {"reading_message_insert", "INSERT INTO messages VALUES('m0','t1','r1',1,'user','问',0)", 1},
      {"reading_message_insert", "INSERT INTO messages VALUES('m1','t1','r1',2,'assistant','答',1)", 1},
      {"reading_message_update", "UPDATE messages SET partial=0 WHERE id='m1'", 1},
      {"reading_message_update", "UPDATE messages SET content=content||'.' WHERE run_id='r1'", 2},
      {"reading_message_delete", "DELETE FROM messages WHERE id='m1'", 1},
      {"reading_item_insert",
       "INSERT INTO conversation_items VALUES('i1','r1','s1',1,'message',NULL,'x','streaming',NULL,1)", 1},
      {"reading_item_update", "UPDATE conversation_items SET status='completed' WHERE id='i1'", 1},
      {"reading_item_delete", "DELETE FROM conversation_items WHERE id='i1'", 1},
      {"reading_tool_insert", "INSERT INTO tool_calls VALUES('r1','c2','tool','{}','{}','null','running')", 1},
      {"reading_tool_update", "UPDATE tool_calls SET status='completed' WHERE call_id='c2'", 1},
      {"reading_tool_delete", "DELETE FROM tool_calls WHERE call_id='c2'", 1},
      {"reading_followup_insert",
       "INSERT INTO followups(id,thread_id,anchor_run_id,original,request,profile,mode,status) "
       "VALUES('f1','t1','r1','','{}','{}','queue','pending')", 1},
      {"reading_followup_update", "UPDATE followups SET status='paused' WHERE id='f1'", 1},
      {"no trigger on follow-up deletion", "DELETE FROM followups WHERE id='f1'", 0},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(std::string(change.trigger));
    // Read again for every change, so that one wrong raise is reported once and does not shift the
    // expected value of all later entries.
    const auto before = query_int(db, "SELECT version FROM reading_versions WHERE run_id='r1'");
    ok(db.execute(change.sql));
    // An exact comparison, so it catches a trigger that fires twice, or a second trigger on the
    // same write, as well as one that is missing.
    EXPECT_EQ(query_int(db, "SELECT version FROM reading_versions WHERE run_id='r1'"),
              before + change.raise);
  }
}

}  // namespace
}  // namespace kestrova::core
