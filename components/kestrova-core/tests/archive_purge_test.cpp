/*
 * Tests the way of a thread from archived to gone: its deletion is requested, taken in batches,
 * marked as failed or completed, and the purge then removes its rows and snapshot files.
 * ArchiveDeletionTest gives each test its own store with helpers that write rows by plain SQL, and
 * PurgeTest adds a thread that is named throughout the schema. Many tests read the store's
 * revision before and after a call, because whether it rises is part of what the call promises.
 * Small PurgeLimits make the bounds of a purge call visible with a handful of threads.
 */
#include <kestrova/core/archive_purge.hpp>

#include <kestrova/core/archive_records.hpp>
#include <kestrova/core/input_attachments.hpp>

#include "archive_fixtures.hpp"
#include "conversation_fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace kestrova::core {
namespace {

using testing::ArchiveRows;
using testing::failure_text;
using testing::ok;
using testing::query_int;
using testing::query_text;

namespace fs = std::filesystem;

class ArchiveDeletionTest : public ::testing::Test {
 protected:
  // Works for any query that yields one integer, so the tests also read times such as attempted_at
  // with it.
  std::int64_t count(std::string_view sql) { return query_int(db, sql); }

  // The members are initialised in the order they are declared and each refers to the one before
  // it, so this order must stay.
  testing::OpenedStore opened;
  Store& store = opened.store;
  Connection& db = store.connection();
  ArchiveRows rows{db};
};

// The engine id follows from the thread id, "a" giving "engine-a", so that one SQL condition can
// check it for a whole set of rows.
std::vector<ArchiveDeletion> deletions_of(const std::vector<std::string>& ids) {
  std::vector<ArchiveDeletion> items;
  for (const std::string& id : ids) items.push_back({id, "engine-" + id, "/engine/home"});
  return items;
}

// Zero-padding to four digits makes text order equal number order: 7 with prefix "t" gives
// "t0007". Keep n at 10000 or below, because a fifth digit would make the unsigned padding length
// wrap around.
std::vector<std::string> numbered(std::string_view prefix, int n) {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) {
    const std::string digits = std::to_string(i);
    ids.push_back(std::string(prefix) + std::string(4 - digits.size(), '0') + digits);
  }
  return ids;
}

TEST_F(ArchiveDeletionTest, RequestsOutsideOneToAThousandAreRefused) {
  rows.archived_thread("a", 1);
  const std::int64_t before = rows.revision();
  EXPECT_EQ(failure_text(request_archive_deletion(store, {})), "请选择 1–1000 条归档对话");
  // None of these 1001 threads exists. Getting the message about the count, not the one about
  // archived threads, shows that the size is checked before the items are.
  EXPECT_EQ(failure_text(request_archive_deletion(store, deletions_of(numbered("t", 1001)))),
            "请选择 1–1000 条归档对话");
  EXPECT_EQ(rows.revision(), before);
}

TEST_F(ArchiveDeletionTest, AThousandArchivedThreadsAreQueuedInOneTransaction) {
  const auto ids = numbered("t", 1000);
  // One commit for all two thousand setup statements, instead of one for each, keeps the test
  // quick.
  ok(db.execute_batch("BEGIN"));
  for (const std::string& id : ids) rows.archived_thread(id, 1);
  ok(db.execute_batch("COMMIT"));
  const std::int64_t before = rows.revision();
  ok(request_archive_deletion(store, deletions_of(ids)));
  // The revision rises once for the request, not once for each thread.
  EXPECT_EQ(rows.revision(), before + 1);
  // The conditions sit in the count itself, so a single row with a wrong engine id, home, error or
  // attempt time would bring it below 1000.
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_deletions WHERE engine_id='engine-'||thread_id "
                  "AND engine_home='/engine/home' AND error IS NULL AND attempted_at=0"),
            1000);
}

TEST_F(ArchiveDeletionTest, OneBadItemQueuesNothing) {
  // This thread is fit for deletion and comes first in each pair below, so an empty queue at the
  // end shows that a good item is not kept when a later one is refused.
  rows.archived_thread("a", 1);
  rows.thread("live");
  // Archived as well as deleted, so that the deletion alone is the ground for refusal.
  rows.archived_thread("deleted", 1);
  rows.delete_thread("deleted");
  rows.archived_thread("busy", 1);
  // A run that is still queued already makes the thread busy; it need not have started.
  testing::insert_run(db, "r", "busy", "queued");
  struct Case {
    std::vector<std::string> ids;
    std::string expected;
  };
  const Case cases[] = {
      {{"a", "live"}, "只能删除已归档对话"},
      {{"a", "deleted"}, "只能删除已归档对话"},
      {{"a", "missing"}, "只能删除已归档对话"},
      {{"a", "busy"}, "请先停止对话"},
  };
  const std::int64_t before = rows.revision();
  // The bad item is the last of each pair, so its id labels a failed case.
  for (const Case& c : cases) {
    EXPECT_EQ(failure_text(request_archive_deletion(store, deletions_of(c.ids))), c.expected)
        << c.ids.back();
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_deletions"), 0);
  EXPECT_EQ(rows.revision(), before);
}

TEST_F(ArchiveDeletionTest, AThreadArchivedThroughItsWorkspaceCanBeQueued) {
  rows.workspace("ws");
  // The thread's own archive flag stays unset; only its workspace is archived, and that has to be
  // enough.
  rows.thread("w1", "ws");
  rows.archive_workspace("ws", 9);
  ok(request_archive_deletion(store, deletions_of({"w1"})));
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_deletions"), 1);
}

TEST_F(ArchiveDeletionTest, ARepeatedRequestClearsTheErrorAndKeepsItsPlace) {
  rows.archived_thread("a", 1);
  rows.archived_thread("b", 1);
  ok(request_archive_deletion(store, deletions_of({"a"})));
  ok(request_archive_deletion(store, deletions_of({"b"})));
  // Taking the batch is what stamps attempted_at on both rows; the value read next must survive
  // the repeated request.
  ASSERT_EQ(ok(pending_archive_deletions(store)).size(), 2u);
  const std::int64_t attempted = count("SELECT attempted_at FROM archive_deletions WHERE thread_id='a'");
  EXPECT_GT(attempted, 0);

  const std::int64_t before = rows.revision();
  ok(fail_archive_deletion(store, "a"));
  EXPECT_EQ(query_text(db, "SELECT error FROM archive_deletions WHERE thread_id='a'"),
            "删除未完成，将自动重试");
  // The failure text also has to reach the list of archived threads, not just the queue row.
  EXPECT_EQ(ok(archived_threads(db))[0].error, std::optional<std::string>("删除未完成，将自动重试"));
  ok(fail_archive_deletion(store, "nothing-queued"));  // raises the revision all the same
  EXPECT_EQ(rows.revision(), before + 2);

  // The repeat brings another engine id and no home. The result below shows that it clears the
  // error but leaves the first engine id, home and attempt time as they were.
  ok(request_archive_deletion(store, std::vector{ArchiveDeletion{"a", "other", std::nullopt}}));
  EXPECT_EQ(query_text(db, "SELECT COALESCE(error,'null')||'|'||engine_id||'|'||engine_home||'|'||"
                           "attempted_at FROM archive_deletions WHERE thread_id='a'"),
            "null|engine-a|/engine/home|" + std::to_string(attempted));
  // Still in queueing order behind nothing: "a" was queued first.
  ok(db.execute("UPDATE archive_deletions SET attempted_at=0"));
  // With all attempt times equal, queueing order alone decides. Had the repeat deleted and
  // inserted the row again, "a" would now come after "b".
  EXPECT_EQ(ok(pending_archive_deletions(store))[0].thread_id, "a");
}

TEST_F(ArchiveDeletionTest, BatchesTakeFiftyNeverTakenFirstAndMoveTakenOnesBehind) {
  // Sixty is ten more than a batch holds, so the second batch has to mix threads never taken with
  // ones taken before.
  const auto ids = numbered("t", 60);
  for (const std::string& id : ids) rows.archived_thread(id, 1);
  ok(request_archive_deletion(store, deletions_of(ids)));
  const std::int64_t before = rows.revision();

  const auto ids_of = [](const std::vector<ArchiveDeletion>& batch) {
    std::vector<std::string> out;
    for (const ArchiveDeletion& d : batch) out.push_back(d.thread_id);
    return out;
  };
  const auto first = ok(pending_archive_deletions(store));
  EXPECT_EQ(ids_of(first), std::vector<std::string>(ids.begin(), ids.begin() + 50));
  // Compares a whole item, so the engine id and home are checked along with the thread id.
  EXPECT_EQ(first[0], (ArchiveDeletion{ids[0], "engine-" + ids[0], "/engine/home"}));

  // Never-taken rows first, then the taken ones in queueing order.
  std::vector<std::string> expected(ids.begin() + 50, ids.end());
  // The ten never taken, t0050 to t0059, are followed by the first forty of the earlier batch,
  // t0000 to t0039, which makes fifty again.
  expected.insert(expected.end(), ids.begin(), ids.begin() + 40);
  EXPECT_EQ(ids_of(ok(pending_archive_deletions(store))), expected);
  // Taking a batch writes attempt times, yet it must not count as a change of the store's
  // revision.
  EXPECT_EQ(rows.revision(), before);
}

TEST_F(ArchiveDeletionTest, MarkingDeletedTouchesOnlyQueuedLiveThreads) {
  rows.archived_thread("a", 1);
  rows.archived_thread("unqueued", 1);
  rows.queue_deletion("a");
  std::int64_t before = rows.revision();
  // A thread that is not queued is left alone, and the call still succeeds without raising the
  // revision.
  ok(mark_thread_deleted(store, "unqueued"));
  EXPECT_EQ(rows.revision(), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM threads WHERE deleted_at IS NOT NULL"), 0);

  ok(mark_thread_deleted(store, "a"));
  EXPECT_EQ(rows.revision(), before + 1);
  const std::int64_t deleted_at = count("SELECT deleted_at FROM threads WHERE id='a'");
  EXPECT_GT(deleted_at, 0);
  EXPECT_TRUE(ok(archived_threads(db)).size() == 1);  // only "unqueued" is listed now
  // Marking a second time must do nothing: a new deleted_at or another rise of the revision would
  // show up below.
  ok(mark_thread_deleted(store, "a"));
  EXPECT_EQ(rows.revision(), before + 1);
  EXPECT_EQ(count("SELECT deleted_at FROM threads WHERE id='a'"), deleted_at);
}

TEST_F(ArchiveDeletionTest, CompletingAnUnqueuedDeletionChangesNothing) {
  rows.archived_thread("a", 1);
  const std::int64_t before = rows.revision();
  EXPECT_EQ(failure_text(complete_archive_deletion(store, "a")), "没有待完成的删除");
  EXPECT_EQ(rows.revision(), before);
  // The refusal must come before any write, so the thread has to be still there and live.
  EXPECT_EQ(count("SELECT COUNT(*) FROM threads WHERE id='a' AND deleted_at IS NULL"), 1);
}

TEST_F(ArchiveDeletionTest, ThreadBatchesTakeTheFiftyNewestDueThreads) {
  // The current time is passed in, so the ages below are exact and do not depend on the clock.
  constexpr std::int64_t kNow = 1'800'000'000'000;
  const auto old = numbered("old", 60);
  // Eight days in the archive is due, while the six days of "fresh" are not. The test pins the
  // limit no closer than between those two.
  for (const std::string& id : old) rows.archived_thread(id, kNow - 8 * testing::kArchiveDayMs);
  rows.archived_thread("fresh", kNow - 6 * testing::kArchiveDayMs);
  // Long past due, but its deletion is already queued, so it must not be offered again.
  rows.archived_thread("queued", kNow - 30 * testing::kArchiveDayMs);
  rows.queue_deletion("queued");
  rows.workspace("ws");
  rows.thread("in-workspace", "ws");
  // The thread has no archive time of its own, so the nine days of its workspace have to count.
  rows.archive_workspace("ws", kNow - 9 * testing::kArchiveDayMs);

  const std::int64_t before = rows.revision();
  // All sixty share one archive time, so their ids settle the order. The workspace's thread was
  // archived a day earlier, comes after them and falls outside the fifty.
  EXPECT_EQ(ok(thread_batches(store, kNow)), std::vector<std::string>(old.begin(), old.begin() + 50));

  // With twenty of them queued, the rest and the workspace's thread are due.
  for (int i = 0; i < 20; ++i) rows.queue_deletion(old[i]);
  // Sixty less the twenty queued leaves forty, and the older workspace thread makes forty-one, so
  // now all that are due fit into one batch.
  std::vector<std::string> expected(old.begin() + 20, old.end());
  expected.push_back("in-workspace");
  EXPECT_EQ(ok(thread_batches(store, kNow)), expected);
  EXPECT_EQ(rows.revision(), before);
}

// These three ids are written out again in the fixture's SQL and must stay equal to the text
// there, or the file and attachment checks would look for the wrong things.
constexpr std::string_view kSnapshot1 = "11111111-1111-4111-8111-111111111111";
constexpr std::string_view kSnapshot2 = "22222222-2222-4222-8222-222222222222";
constexpr std::string_view kStagedAttachment = "33333333-3333-4333-8333-333333333333";

// The thread "t" (a fork of the live thread "p") with two runs ("r2" retries
// "r1") and a row in every table that refers to a thread, a run, a
// follow-up or a goal; "p" has its own run, source and rows that must stay.
class PurgeTest : public ArchiveDeletionTest {
 protected:
  void SetUp() override {
    testing::ConversationRows conversation(db);
    conversation.thread("p", "父");
    conversation.run("p1", "p");
    conversation.thread("t", "子");
    rows.archive_thread("t", 1);
    conversation.run("r1", "t");
    conversation.run("r2", "t", "failed");
    // A run that refers to another run of the same thread makes the purge deal with references
    // inside the set of rows it deletes.
    ok(db.execute("UPDATE runs SET retry_of='r1' WHERE id='r2'"));
    // Rows come after the rows they refer to, as foreign keys demand. Most of the inserts name no
    // columns, so adding a column to one of those tables makes the fixture fail until it is given
    // a value here.
    ok(db.execute_batch(R"sql(
      INSERT INTO thread_forks VALUES('t','p','父','{}');
      INSERT INTO engine_bindings VALUES('t','engine-t','0.1','state');
      INSERT INTO run_turns VALUES('r1','t','turn-1');
      INSERT INTO tool_calls VALUES('r1','call-1','shell','{}','null','null','completed');
      INSERT INTO conversation_items(id,run_id,source_id,sequence,kind,content,tool_call_id,revision)
        VALUES('r1/tool','r1','tool/call-1',1,'tool','',  'call-1',1);
      INSERT INTO conversation_items(id,run_id,source_id,sequence,kind,content,status,revision)
        VALUES('r1/user','r1','followup/f1',2,'user','补充','completed',1);
      INSERT INTO submissions VALUES('req-r1','{}','r1');
      INSERT INTO draft_attachments VALUES('att-run','','a.txt','file','text/plain',1,'a','00',1);
      INSERT INTO draft_attachments VALUES('att-followup','','b.txt','file','text/plain',1,'b','00',1);
      INSERT INTO draft_attachments VALUES('33333333-3333-4333-8333-333333333333','t','c.txt','file','text/plain',1,'c','00',1);
      INSERT INTO run_attachments VALUES('r1','att-run',0);
      INSERT INTO run_directories VALUES('r1','[]');
      INSERT INTO context_usage VALUES('r1','{}');
      INSERT INTO thread_projects VALUES('t');
      INSERT INTO thread_workdirs VALUES('t','conversations/t');
      INSERT INTO sources VALUES('s1','file','/data/a','id-1','a','r1');
      INSERT INTO sources VALUES('s-parent','file','/data/b','id-2','b','p1');
      INSERT INTO source_versions VALUES('v1','s1','a','00',1,1);
      INSERT INTO run_source_reads VALUES('r1','s1','a','v1');
      INSERT INTO web_search_results VALUES('r2','k','ws-1','{}',NULL);
      INSERT INTO artifacts VALUES('11111111-1111-4111-8111-111111111111','r1','call-1','etf_shares.v1','00',10,'ready',1);
      INSERT INTO artifacts VALUES('22222222-2222-4222-8222-222222222222','r2','call-2','etf_shares.v1','00',10,'pending',1);
      INSERT INTO topics VALUES('topic','主题',1);
      INSERT INTO thread_topics VALUES('t','topic');
      INSERT INTO reply_feedback_drafts VALUES('fd','t','{}',0,1);
      INSERT INTO reply_ratings VALUES('t','r1-a','positive');
      INSERT INTO thread_read_receipts VALUES('t','r1');
      INSERT INTO reading_frozen VALUES('t','r1',0,'','','');
      INSERT INTO reading_frozen_meta VALUES('t','[]');
      INSERT INTO run_continuations VALUES('r2','turn-2');
      INSERT INTO desktop_notifications(id,kind,run_id,source,created_at) VALUES('n1','turn','r1','s',1);
      INSERT INTO message_predictions VALUES('r1',NULL,NULL);
      INSERT INTO thread_read_receipts VALUES('p','p1');
    )sql"));
    conversation.edit("t", "r1", "r2");
    conversation.followup("f1", "t", "r1", "delivered");
    // The follow-up now names both runs of the thread, through two different columns.
    ok(db.execute("UPDATE followups SET run_id='r2' WHERE id='f1'"));
    ok(db.execute("INSERT INTO followup_inputs VALUES('f1','att-followup',0)"));
    conversation.goal("g1", "t", "r1", "complete");
    ok(db.execute("UPDATE goals SET completed_run_id='r2' WHERE id='g1'"));
    conversation.goal_run("r2", "g1", true);
    // complete_archive_deletion refuses a thread that is not queued, so the purge tests need this
    // row.
    rows.queue_deletion("t");

    // Both files of the first snapshot exist; the second has none.
    for (std::string_view suffix : {".json", ".partial"}) {
      // The stream is a temporary, so the file is written and closed by the end of the statement.
      std::ofstream(store.attachments_dir() / (std::string(kSnapshot1) + std::string(suffix))) << "x";
    }
  }

  // The ids that name the thread "t" or what hangs on it.
  std::set<std::string> purged_ids() const { return {"t", "r1", "r2", "f1", "g1"}; }

  // For every table, every foreign key that refers to threads, runs,
  // follow-ups or goals, with the number of rows whose key names one of the
  // purged ids (the tables' own ids included).
  std::vector<std::string> rows_naming_purged_ids() {
    // Builds the SQL list ('f1','g1','r1','r2','t'). While the text is just the opening bracket
    // its size is 1, so the first id gets no comma.
    std::string in = "(";
    for (const std::string& id : purged_ids()) in += (in.size() > 1 ? ",'" : "'") + id + "'";
    in += ")";
    std::vector<std::string> found;
    // The tables and their keys are read from the live schema, so a table added later is covered
    // without a change here.
    const auto tables = ok(db.query_all(
        "SELECT name FROM sqlite_schema WHERE type='table' AND name NOT LIKE 'sqlite_%'",
        [](const Row& row) { return row.text(0); }));
    for (const std::string& table : tables) {
      const auto keys = ok(db.query_all(
          "SELECT \"from\",\"table\" FROM pragma_foreign_key_list(?1)",
          [](const Row& row) -> StoreResult<std::pair<std::string, std::string>> {
            auto from = row.text(0);
            auto to = row.text(1);
            if (!from || !to) return std::unexpected(StoreError::no_rows());
            return std::pair{*from, *to};
          },
          table));
      std::vector<std::string> columns;
      for (const auto& [from, to] : keys) {
        if (to == "threads" || to == "runs" || to == "followups" || to == "goals") {
          columns.push_back(from);
        }
      }
      // The four tables that own the ids do not refer to themselves through id, so that column is
      // added by hand.
      if (table == "threads" || table == "runs" || table == "followups" || table == "goals") {
        columns.push_back("id");
      }
      for (const std::string& column : columns) {
        // The names are put in double quotes because a table or column name may be an SQL keyword.
        const std::int64_t n = query_int(
            db, "SELECT COUNT(*) FROM \"" + table + "\" WHERE \"" + column + "\" IN " + in);
        // A column is listed once however many of its rows match.
        if (n > 0) found.push_back(table + "." + column);
      }
    }
    return found;
  }

  // Every table with a foreign key to threads, runs, follow-ups or goals.
  std::vector<std::string> referring_columns() {
    std::vector<std::string> all;
    // Finds the same kind of keys as the search above, but from the schema alone, so columns with
    // no matching rows are listed too.
    const auto tables = ok(db.query_all(
        "SELECT m.name||'.'||k.\"from\" FROM sqlite_schema m, pragma_foreign_key_list(m.name) k "
        "WHERE m.type='table' AND k.\"table\" IN ('threads','runs','followups','goals') "
        "ORDER BY 1",
        [](const Row& row) { return row.text(0); }));
    return tables;
  }
};

// Guards the fixture rather than the purge. If a new column refers to a thread or run and the
// fixture has no row for it, this test fails; without it, the purge test would pass on an empty
// column and prove nothing.
TEST_F(PurgeTest, TheFixtureNamesTheThreadInEveryReferringColumn) {
  auto expected = referring_columns();
  for (std::string_view own : {"threads.id", "runs.id", "followups.id", "goals.id"}) {
    expected.emplace_back(own);
  }
  // The two lists are built in different orders, so both are sorted before they are compared.
  std::sort(expected.begin(), expected.end());
  auto found = rows_naming_purged_ids();
  std::sort(found.begin(), found.end());
  // Only the fork's parent column names another thread.
  expected.erase(std::find(expected.begin(), expected.end(), "thread_forks.parent_id"));
  EXPECT_EQ(found, expected);
}

TEST_F(PurgeTest, CompletingADeletionPurgesEveryRowAndSnapshotFileOfTheThread) {
  const std::int64_t before = rows.revision();
  ok(complete_archive_deletion(store, "t"));
  // The completion raises the revision once; the purge does not.
  EXPECT_EQ(rows.revision(), before + 1);

  EXPECT_EQ(rows_naming_purged_ids(), std::vector<std::string>{});
  // A source outlives the run that brought it in: its row stays and just the reference to the run
  // is cleared.
  EXPECT_EQ(query_text(db, "SELECT COALESCE(origin_run_id,'null') FROM sources WHERE id='s1'"), "null");
  EXPECT_EQ(query_text(db, "SELECT origin_run_id FROM sources WHERE id='s-parent'"), "p1");
  // From here on the checks guard against purging too much: the parent's run and receipt stay, and
  // so does the topic the thread was in.
  EXPECT_EQ(count("SELECT COUNT(*) FROM runs WHERE thread_id='p'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM thread_read_receipts WHERE thread_id='p'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM topics"), 1);
  for (std::string_view suffix : {".json", ".partial"}) {
    EXPECT_FALSE(fs::exists(store.attachments_dir() / (std::string(kSnapshot1) + std::string(suffix))));
  }

  // The attachments staged in its composer are released, and the clean-up
  // at the next open takes them with the ones its runs and follow-ups held.
  EXPECT_EQ(query_text(db, "SELECT draft_key FROM draft_attachments WHERE id='" +
                               std::string(kStagedAttachment) + "'"),
            "");
  // The purge only blanks the draft key, which was "t"; deleting the attachment's row is left to
  // this separate step.
  ok(purge_orphan_draft_attachments(store));
  EXPECT_EQ(count("SELECT COUNT(*) FROM draft_attachments WHERE id='" +
                  std::string(kStagedAttachment) + "'"),
            0);

  // Purging again only reads.
  ok(purge_deleted_thread(store));
  EXPECT_EQ(rows.revision(), before + 1);
}

// The folder below takes the place of the file and is not empty, so it cannot be removed as a
// single file and the purge of "t" fails with an I/O error.
TEST_F(PurgeTest, AThreadThatCannotBePurgedDoesNotHoldUpTheOthers) {
  // A folder where the thread's snapshot file belongs.
  fs::create_directories(store.attachments_dir() / (std::string(kSnapshot2) + ".json") / "inner");
  for (const std::string& id : numbered("other", 5)) {
    rows.archived_thread(id, 1);
    rows.delete_thread(id);
  }
  // Three passes of two threads leave room for six: "t" and the five others. If the failing thread
  // were tried again in each pass, it would use up three places and some of the others would
  // remain.
  const auto result = complete_archive_deletion(store, "t", PurgeLimits{3, 2});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), StoreError::Kind::Io);
  EXPECT_EQ(count("SELECT COUNT(*) FROM threads WHERE id LIKE 'other%'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM runs WHERE thread_id='t'"), 2);
  // The completion stands although the call returned an error: "t" is marked as deleted and its
  // queue row is gone, while its runs wait for a later purge.
  EXPECT_EQ(count("SELECT COUNT(*) FROM threads WHERE id='t' AND deleted_at IS NOT NULL"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM archive_deletions"), 0);

  // With the obstacle out of the way, a plain purge call finishes the work without a new request.
  fs::remove_all(store.attachments_dir() / (std::string(kSnapshot2) + ".json"));
  ok(purge_deleted_thread(store));
  EXPECT_EQ(rows_naming_purged_ids(), std::vector<std::string>{});
}

TEST_F(ArchiveDeletionTest, ADeletedParentWaitsForItsFork) {
  // The bound text completes both names, so "1" makes fork1 a fork of parent1.
  for (std::string_view pair : {"1", "2"}) {
    rows.thread("parent" + std::string(pair));
    rows.thread("fork" + std::string(pair));
    ok(db.execute("INSERT INTO thread_forks VALUES('fork'||?1,'parent'||?1,'父','{}')", pair));
    rows.delete_thread("parent" + std::string(pair));
  }
  ok(purge_deleted_thread(store));
  // Both parents are deleted, but each still has a live fork that refers to it, so nothing may go
  // yet.
  EXPECT_EQ(count("SELECT COUNT(*) FROM threads"), 4);

  // Both deleted: one call purges the fork in one pass and the parent in the
  // next.
  rows.delete_thread("fork1");
  ok(purge_deleted_thread(store));
  // group_concat follows the order of the rows it is fed, so the sorted subquery keeps the
  // expected text stable.
  EXPECT_EQ(query_text(db, "SELECT group_concat(id) FROM (SELECT id FROM threads ORDER BY id)"),
            "fork2,parent2");
  rows.delete_thread("fork2");
  // One pass with room for fifty: the parent can be taken only once its fork is gone, so it has to
  // wait for another pass however large the batch is.
  ok(purge_deleted_thread(store, PurgeLimits{1, 50}));
  EXPECT_EQ(query_text(db, "SELECT group_concat(id) FROM threads"), "parent2");
}

TEST_F(ArchiveDeletionTest, ThePurgeHasWorkWhileADeletionIsQueuedOrADeletedThreadCanBeTaken) {
  const auto waiting = [&] {
    // A failed query is reported here and then counts as false, so the test goes on instead of
    // reading a value that is not there.
    auto result = purge_waiting(store);
    EXPECT_TRUE(result) << (result ? "" : result.error().display());
    return result.value_or(false);
  };
  rows.archived_thread("archived", 1);
  // An archived thread alone is no work for the purge; it has to be queued or deleted first.
  EXPECT_FALSE(waiting());
  // A deleted parent waits for its live fork: nothing to do yet.
  rows.thread("parent");
  rows.thread("fork");
  ok(db.execute("INSERT INTO thread_forks VALUES('fork','parent','父','{}')"));
  rows.delete_thread("parent");
  EXPECT_FALSE(waiting());
  rows.queue_deletion("archived");
  EXPECT_TRUE(waiting());
  // Completed but not purged, as a kill before the purge's commit leaves it.
  ok(db.execute("DELETE FROM archive_deletions"));
  // No queue row is left at this point, so the deleted thread by itself has to be noticed as work.
  rows.delete_thread("archived");
  EXPECT_TRUE(waiting());
  ok(purge_deleted_thread(store));
  EXPECT_FALSE(waiting());
}

TEST_F(ArchiveDeletionTest, ACallStopsAfterItsPassesAndTheNextGoesOn) {
  // Seven is one more than the three passes of two below can take, so the first call has to leave
  // a thread behind.
  for (const std::string& id : numbered("d", 7)) {
    rows.thread(id);
    rows.delete_thread(id);
  }
  rows.archived_thread("queued", 1);
  // Deleted like the others, but its queue row has to keep it out of the purge.
  rows.delete_thread("queued");
  rows.queue_deletion("queued");  // waits for its queue row to go

  ok(purge_deleted_thread(store, PurgeLimits{3, 2}));
  // Six of the seven are gone; the two left are the seventh and "queued".
  EXPECT_EQ(count("SELECT COUNT(*) FROM threads"), 2);
  ok(purge_deleted_thread(store, PurgeLimits{3, 2}));
  // The second call takes the seventh and still passes over "queued", since nothing has removed
  // its queue row.
  EXPECT_EQ(query_text(db, "SELECT group_concat(id) FROM threads"), "queued");
}

}  // namespace
}  // namespace kestrova::core
