/*
 * Covers what happens to a goal when its runs are booked, when a continuation is queued for it and
 * when the store is opened again. Most tests drive one active goal through account_run and then
 * read back its status, idle count, elapsed time and revision. A run has to be linked to the goal
 * and finished before it can be booked. The last test leaves goals and runs in a database file,
 * reopens it and checks what opening repaired.
 */
#include <kestrova/base/time.hpp>
#include <kestrova/core/goal_runs.hpp>

#include "goal_fixtures.hpp"

#include <gtest/gtest.h>

namespace kestrova::core {
namespace {

using testing::failure_text;
using testing::GoalStoreTest;
using testing::ok;

// Starts each test with goal "g" active at revision 1. Its source run has already succeeded and is
// not linked in goal_runs, so it adds no time to the goal.
class GoalRunsTest : public GoalStoreTest {
 protected:
  GoalRunsTest() {
    add_run("source", "succeeded");
    insert_goal("g", "source", "active");
  }

  // One finished turn of the goal, booked.
  StoreResult<void> turn(std::string_view run_id, bool continuation, bool progressed,
                         std::string_view status = "succeeded") {
    add_run(run_id, "running");
    // A turn starts at 1000 and ends at 1500, so each booked turn adds 500 ms.
    link_run(run_id, "g", 1000, continuation);
    // Progress has to be on the link row before account_run, which uses it to decide whether the
    // turn was idle.
    if (progressed) ok(goals::mark_progressed(store, run_id));
    set_run(run_id, status, 1500);
    return goal_execution::account_run(store, run_id);
  }
};

TEST_F(GoalRunsTest, ThreeIdleContinuationsBlockTheGoal) {
  ok(turn("c1", true, false));
  ok(turn("c2", true, false));
  EXPECT_EQ(goal("g").idle_turns, 2);
  ok(turn("c3", true, false));

  const Goal blocked = goal("g");
  EXPECT_EQ(blocked.status, "blocked");
  EXPECT_EQ(blocked.idle_turns, 3);
  EXPECT_EQ(blocked.reason, std::string(goal_execution::kIdleTurnsReason));
  // Counting the first two idle turns leaves the goal's revision at 1; only the change to blocked
  // raises it.
  EXPECT_EQ(blocked.revision, 2);
  EXPECT_EQ(blocked.elapsed_ms, 1500);
}

TEST_F(GoalRunsTest, AFailedThirdIdleTurnPausesInsteadOfBlocking) {
  ok(turn("c1", true, false));
  ok(turn("c2", true, false));
  ok(turn("c3", true, false, "failed"));

  const Goal paused = goal("g");
  EXPECT_EQ(paused.status, "paused");
  // The count still reaches three, but a turn that did not succeed takes precedence over the idle
  // limit and decides both status and reason.
  EXPECT_EQ(paused.idle_turns, 3);
  EXPECT_EQ(paused.reason, std::string(goal_execution::kUnfinishedTurnReason));
  EXPECT_EQ(paused.revision, 2);
}

TEST_F(GoalRunsTest, AUserTurnOrProgressResetsTheIdleCount) {
  ok(turn("c1", true, false));
  ok(turn("c2", true, false));
  // A turn that is not a continuation takes the count from 2 to 0 even without progress. Then c3
  // raises it to 1, and c4 resets it because it progressed.
  ok(turn("user", false, false));
  EXPECT_EQ(goal("g").idle_turns, 0);
  ok(turn("c3", true, false));
  ok(turn("c4", true, true));
  EXPECT_EQ(goal("g").idle_turns, 0);
  EXPECT_EQ(goal("g").status, "active");
}

TEST_F(GoalRunsTest, ARunIsBookedOnce) {
  ok(turn("c1", false, false));
  const std::int64_t after_first = revision();
  // Booking the same run again succeeds without effect: the time stays at 500 rather than 1000,
  // and the store revision does not move.
  ok(goal_execution::account_run(store, "c1"));
  EXPECT_EQ(goal("g").elapsed_ms, 500);
  EXPECT_EQ(revision(), after_first);

  // A run linked to no goal is accepted too, so callers need not check for a link first.
  add_run("free", "succeeded");
  ok(goal_execution::account_run(store, "free"));
  EXPECT_EQ(revision(), after_first);
}

TEST_F(GoalRunsTest, BookingTimes) {
  add_run("open", "running");
  link_run("open", "g", 1000);
  EXPECT_EQ(failure_text(goal_execution::account_run(store, "open")), "当前轮次尚未结束");

  // No end time: booked up to now.
  const std::int64_t started = base::now_ms() - 5000;
  // The statement needs no WHERE because "open" has the only link row at this point.
  ok(db.execute("UPDATE goal_runs SET started_at=?1", started));
  set_run("open", "succeeded");
  ok(goal_execution::account_run(store, "open"));
  // The clock keeps running between taking the start and booking, so the exact value can be above
  // 5000.
  EXPECT_GE(goal("g").elapsed_ms, 5000);

  // A start after the end adds nothing.
  const std::int64_t elapsed = goal("g").elapsed_ms;
  add_run("late", "running");
  link_run("late", "g", 9000);
  // Started at 9000 and finished at 2000 would give -7000; the booking must count this as zero
  // rather than lower the total.
  set_run("late", "succeeded", 2000);
  ok(goal_execution::account_run(store, "late"));
  EXPECT_EQ(goal("g").elapsed_ms, elapsed);
}

TEST_F(GoalRunsTest, AContinuationIsQueuedOnlyForTheGoalAsItWasRead) {
  const Goal read = goal("g");
  // The pause moves the goal to revision 2, so the copy in `read`, active at revision 1, is out of
  // date.
  ok(goals::set_goal_status(store, "g", read.revision, "pause"));
  int accepted = 0;
  const auto refused = goals::continue_goal(
      store, read, [&] { ++accepted; return accept_continuation("next"); },
      [](const std::string& id) { return id; });
  EXPECT_EQ(failure_text(refused), "目标已变化，不再自动续跑");
  // The goal is checked before the callback runs, so a refusal never reaches the code that would
  // create a run.
  EXPECT_EQ(accepted, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM runs"), 1);

  const Goal resumed = ok(goals::set_goal_status(store, "g", read.revision + 1, "resume"));
  const std::string run_id = ok(goals::continue_goal(
      store, resumed, [&] { return accept_continuation("next"); },
      [](const std::string& id) { return id; }));
  // accept_continuation leaves the continuation column out of its insert, so this checks that the
  // row ends up marked; idle counting depends on that mark.
  EXPECT_EQ(count("SELECT continuation FROM goal_runs WHERE run_id='next' AND goal_id='g'"), 1);
  EXPECT_EQ(run_id, "next");
}

TEST_F(GoalRunsTest, AFailedContinuationLeavesNoRun) {
  const std::int64_t before = revision();
  const auto failed = goals::continue_goal(
      store, goal("g"),
      [&]() -> StoreResult<std::string> {
        // The run, its link and the revision bump are all written before the error is returned, so
        // the checks below pass only if all three are rolled back.
        ok(accept_continuation("next"));
        return std::unexpected(StoreError::message("提交失败"));
      },
      [](const std::string& id) { return id; });
  EXPECT_EQ(failure_text(failed), "提交失败");
  EXPECT_EQ(count("SELECT COUNT(*) FROM runs WHERE id='next'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM goal_runs"), 0);
  EXPECT_EQ(revision(), before);
}

TEST(GoalRepairAtOpenTest, ReopeningPausesTheActiveGoalsOfEveryThread) {
  testing::TempDir dir;
  const auto path = dir.path() / "client.sqlite";
  {
    // The inner scope destroys this store before the same path is opened again, which is when the
    // repair takes place.
    Store store = ok(Store::open(path));
    Connection& db = store.connection();
    for (const char* thread : {"t1", "t2", "t3", "t4"}) testing::insert_thread(db, thread);
    testing::insert_run(db, "s1", "t1", "succeeded");
    testing::insert_run(db, "running", "t1", "running", 3);
    testing::insert_run(db, "s2", "t2", "succeeded");
    testing::insert_run(db, "s3", "t3", "succeeded");
    testing::insert_run(db, "s4", "t4", "succeeded");
    testing::insert_run(db, "unreadable", "t4", "succeeded", 3);
    ok(db.execute(
        "INSERT INTO goals(id,thread_id,objective,status,source_run_id,reason,completed_run_id,"
        "created_at) VALUES('g1','t1','o','active','s1',NULL,NULL,1),"
        "('g2','t2','o','active','s2',NULL,NULL,1),('g3','t3','o','paused','s3','用户暂停',NULL,1),"
        "('g4','t4','o','complete','s4','完成','unreadable',1)"));
    ok(db.execute("INSERT INTO goal_runs(run_id,goal_id,started_at) VALUES('running','g1',1000),"
                  "('unreadable','g4',1000)"));
    // A row that no longer reads must not keep the store from opening.
    ok(db.execute("UPDATE runs SET profile='not json' WHERE id='unreadable'"));
  }

  Store store = ok(Store::open(path));
  Connection& db = store.connection();
  // Returns the loaded goal so that a caller can check further fields.
  const auto check = [&](std::string_view id, std::string_view status,
                         std::optional<std::string> reason) {
    SCOPED_TRACE(std::string(id));
    const Goal goal = ok(goals::load_goal(db, id));
    EXPECT_EQ(goal.status, status);
    EXPECT_EQ(goal.reason, reason);
    return goal;
  };
  // g1 still had a running run. Opening books it, which gives the goal its time and the
  // unfinished-turn reason instead of the previous-session one.
  const Goal g1 = check("g1", "paused", std::string(goal_execution::kUnfinishedTurnReason));
  EXPECT_GT(g1.elapsed_ms, 0);
  check("g2", "paused", std::string(goal_execution::kPreviousSessionReason));
  check("g3", "paused", "用户暂停");
  // g4 was complete, but its completing run was never booked, so it goes back to paused and loses
  // its completed run.
  const Goal g4 = check("g4", "paused", std::string(goal_execution::kPreviousSessionReason));
  EXPECT_EQ(g4.completed_run_id, std::nullopt);
  EXPECT_EQ(testing::query_int(db, "SELECT accounted FROM goal_runs WHERE run_id='running'"), 1);
  // The run that cannot be read stays unbooked, while its goal is repaired all the same.
  EXPECT_EQ(testing::query_int(db, "SELECT accounted FROM goal_runs WHERE run_id='unreadable'"), 0);
}

}  // namespace
}  // namespace kestrova::core
