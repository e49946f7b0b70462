/*
 * Checks that work left in progress by an ended process is settled, both when Store::open runs the
 * repair and when repair_interrupted is called directly. The crash and failure tests go through a
 * database file: they fill it, let go of it, then open it again and look at what the open did. The
 * fixture tests keep one store open and call the repair on it. Rows go in mostly through the
 * shared insert helpers and are read back with plain SQL, and the metadata revision read
 * beforehand is the yardstick for how often a repair announced a change.
 */
#include <kestrova/base/time.hpp>
#include <kestrova/core/conversation_items.hpp>
#include <kestrova/core/lib.hpp>

#include "store_fixtures.hpp"
#include "test_database.hpp"

#include <gtest/gtest.h>

namespace kestrova::core {
namespace {

using testing::ok;
using testing::query_int;
using testing::query_text;

// Compared as a whole string with runs.error, so a change to the wording in the repair has to be
// made here as well.
constexpr std::string_view kInterruptedError = "上次执行因应用退出而中断，未自动重跑";

std::string run_status(Connection& db, std::string_view run_id) {
  return ok(db.query_row("SELECT status FROM runs WHERE id=?1",
                         [](const Row& row) { return row.text(0); }, run_id));
}

TEST(RepairCrash, AKilledProcessLeavesNothingInProgressAfterTheNextOpen) {
  testing::TempDir dir;
  const auto database = dir.path() / "client.sqlite";
  std::int64_t revision_at_kill = 0;
  // Lower bound for finished_at, taken before the child starts; the upper bound is read after the
  // repairing open.
  const std::int64_t before_kill = base::now_ms();
  {
    testing::KilledChild writer([&] {
      // A store on the stack would be destroyed when the lambda returns and would close the
      // database in an orderly way; the bare pointer leaves that out.
      auto* store = new Store(ok(Store::open(database)));  // lives until the kill
      Connection& db = store->connection();
      testing::insert_thread(db, "t1", "generating");
      testing::insert_run(db, "r1", "t1", "running");
      testing::insert_turn(db, "t1", "r1", "turn-1");
      // The last field tells whether the item is complete: a and b stay open and must be
      // interrupted, c is complete and must be left as it is.
      ok(upsert_conversation_item(*store, "r1", "turn-1", {"turn-1/a", "message", "正在写", {}, false}));
      ok(upsert_conversation_item(*store, "r1", "turn-1", {"turn-1/b", "summary", "思考", {}, false}));
      ok(upsert_conversation_item(*store, "r1", "turn-1", {"turn-1/c", "message", "完成", {}, true}));
      testing::insert_tool_call(db, "r1", "call-1", "running");
      ok(ensure_tool_item(db, ToolCall{"r1", "call-1", "shell", {}, {}, {}, "running"}));
    });
    // Nothing below means anything unless the child managed to write its rows, hence the assertion
    // before the first read.
    ASSERT_TRUE(writer.worked());
    // A plain connection is used because Store::open would already repair the rows and raise the
    // revision that is being noted here.
    auto db = testing::open_database(database);
    revision_at_kill = query_int(db, "SELECT revision FROM metadata");
  }

  std::map<std::string, std::vector<std::string>> after_first;
  {
    auto store = ok(Store::open(database));
    Connection& db = store.connection();
    EXPECT_EQ(run_status(db, "r1"), "interrupted");
    EXPECT_EQ(query_text(db, "SELECT error FROM runs WHERE id='r1'"), kInterruptedError);
    const auto finished = query_int(db, "SELECT finished_at FROM runs WHERE id='r1'");
    EXPECT_GE(finished, before_kill);
    EXPECT_LE(finished, base::now_ms());
    EXPECT_EQ(query_text(db, "SELECT status FROM tool_calls WHERE call_id='call-1'"), "interrupted");
    EXPECT_EQ(query_text(db, "SELECT title_state FROM threads WHERE id='t1'"), "failed");
    // An interrupted item moves from revision 1 to 2. The item of the tool call has no status of
    // its own, so it keeps NULL and revision 1 although its call was interrupted.
    EXPECT_EQ(testing::table_rows(db, "conversation_items", {"source_id", "status", "revision"}),
              (std::vector<std::string>{"'tool/call-1'|NULL|1", "'turn-1/a'|'interrupted'|2",
                                        "'turn-1/b'|'interrupted'|2", "'turn-1/c'|'completed'|1"}));
    // Once for the interrupted run, once for the follow-up pause.
    EXPECT_EQ(ok(store.metadata_revision()), revision_at_kill + 2);
    // Taken after the first repair; the end of the scope then closes this store, so the open below
    // is a genuine second start on the same file.
    after_first = testing::all_rows(db);
  }

  // The repair has nothing left to do; the follow-up pause still raises the
  // revision once, and no other row changes.
  auto store = ok(Store::open(database));
  // Counted from the kill: with revision 5 at the kill, the first open ends at 7 and this one at
  // 8.
  EXPECT_EQ(ok(store.metadata_revision()), revision_at_kill + 3);
  auto after_second = testing::all_rows(store.connection());
  // The revision is expected to differ between the two snapshots, so its table is left out of the
  // comparison on both sides.
  after_first.erase("metadata");
  after_second.erase("metadata");
  EXPECT_EQ(after_first, after_second);
}

class RepairTest : public ::testing::Test {
 protected:
  // Must stay the first member: store and db are references that are initialised from it in
  // declaration order.
  testing::OpenedStore opened;
  Store& store = opened.store;
  Connection& db = store.connection();
};

TEST_F(RepairTest, ActiveRunsBecomeInterruptedTogetherAndRaiseTheRevisionOnce) {
  // Each status doubles as the run id. The first three count as active, and the succeeded run is
  // the control that must not change.
  const std::vector<std::string> statuses = {"queued", "running", "cancelling", "succeeded"};
  for (const auto& status : statuses) {
    testing::insert_thread(db, "t-" + status);
    testing::insert_run(db, status, "t-" + status, status);
  }
  // Recognisable old values, so that a repair touching the finished run would show in its error or
  // its time.
  ok(db.execute("UPDATE runs SET error='旧错误', finished_at=7 WHERE id='succeeded'"));
  const auto revision = ok(store.metadata_revision());

  ok(store.repair_interrupted());

  EXPECT_EQ(testing::table_rows(db, "runs", {"id", "status", "error"}),
            (std::vector<std::string>{"'cancelling'|'interrupted'|'" + std::string(kInterruptedError) + "'",
                                      "'queued'|'interrupted'|'" + std::string(kInterruptedError) + "'",
                                      "'running'|'interrupted'|'" + std::string(kInterruptedError) + "'",
                                      "'succeeded'|'succeeded'|'旧错误'"}));
  // COUNT(DISTINCT) skips nulls, so 1 means that a time was stored and that no two interrupted
  // runs carry different ones.
  EXPECT_EQ(query_int(db, "SELECT COUNT(DISTINCT finished_at) FROM runs WHERE id!='succeeded'"), 1);
  EXPECT_EQ(query_int(db, "SELECT finished_at FROM runs WHERE id='succeeded'"), 7);
  // Three runs changed, yet the revision rises by one, because it is raised per repair and not per
  // run.
  EXPECT_EQ(ok(store.metadata_revision()), revision + 1);

  // A second repair finds no active run and therefore leaves the revision where it is.
  ok(store.repair_interrupted());
  EXPECT_EQ(ok(store.metadata_revision()), revision + 1);
}

// Neither run is active here, which separates the repair of titles, calls and items from the
// repair of runs, the part that raises the revision.
TEST_F(RepairTest, TitlesCallsAndItemsAloneAreRepairedWithoutRaisingTheRevision) {
  testing::insert_thread(db, "t1", "generating");
  testing::insert_run(db, "old", "t1", "interrupted");
  testing::insert_tool_call(db, "old", "call-old", "running");
  testing::insert_thread(db, "t2");
  testing::insert_run(db, "done", "t2", "succeeded");
  testing::insert_tool_call(db, "done", "call-done", "running");
  // Items are repaired whatever the state of their run: this one belongs to a succeeded run and is
  // still interrupted, unlike the running call of the same run.
  testing::insert_item(db, "done", "turn/x", 1, "streaming");
  testing::insert_item(db, "done", "turn/y", 2, "completed");
  const auto revision = ok(store.metadata_revision());

  ok(store.repair_interrupted());

  EXPECT_EQ(query_text(db, "SELECT title_state FROM threads WHERE id='t1'"), "failed");
  // Only calls of interrupted runs are reached, also of runs interrupted before.
  EXPECT_EQ(testing::table_rows(db, "tool_calls", {"call_id", "status"}),
            (std::vector<std::string>{"'call-done'|'running'", "'call-old'|'interrupted'"}));
  EXPECT_EQ(testing::table_rows(db, "conversation_items", {"source_id", "status", "revision"}),
            (std::vector<std::string>{"'turn/x'|'interrupted'|2", "'turn/y'|'completed'|1"}));
  EXPECT_EQ(ok(store.metadata_revision()), revision);
}

TEST(RepairFailure, AFailingStepRollsTheRepairBackAndFailsTheOpen) {
  testing::TempDir dir;
  const auto database = dir.path() / "client.sqlite";
  {
    auto store = ok(Store::open(database));
    Connection& db = store.connection();
    testing::insert_thread(db, "t1", "generating");
    testing::insert_run(db, "r1", "t1", "running");
    testing::insert_tool_call(db, "r1", "call-1", "running");
    // The trigger is stored in the database file, so it also fires inside the next Store::open,
    // where it aborts the repair's update of the running call.
    ok(db.execute_batch(
        "CREATE TRIGGER refuse_calls BEFORE UPDATE ON tool_calls BEGIN SELECT RAISE(ABORT,'refused'); END;"));
  }
  std::int64_t revision = 0;
  {
    auto db = testing::open_database(database);
    revision = query_int(db, "SELECT revision FROM metadata");
  }

  // The repair's error has to come out of the open itself, with the trigger's message as its text.
  auto opened = Store::open(database);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind(), StoreError::Kind::Sqlite);
  EXPECT_EQ(opened.error().text(), "refused");

  // A failed open must let go of the lock file, or it would stay held although no store exists.
  EXPECT_TRUE(testing::lock_is_free(dir.path() / "client.lock"));
  auto db = testing::open_database(database);
  // Title, run and revision all keep their values from before the open, so the repair's steps have
  // to share one transaction, in whatever order they run.
  EXPECT_EQ(query_text(db, "SELECT title_state FROM threads"), "generating");
  EXPECT_EQ(run_status(db, "r1"), "running");
  EXPECT_EQ(query_int(db, "SELECT revision FROM metadata"), revision);
}

}  // namespace
}  // namespace kestrova::core
