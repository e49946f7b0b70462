/*
 * Checks the rules for creating goals, changing their status and finding them by run. A table of
 * transitions runs each status change against a fresh database and compares every field the change
 * may write, together with the error text and the store revision. The tests after it cover what
 * one table row cannot show: repeated requests, refusals that depend on other rows, runs that move
 * between goals, and the database's own limit on current goals. Rows are mostly set up with plain
 * SQL, so a goal can start in a state that no single call would produce.
 */
#include <kestrova/core/goal_runs.hpp>
#include <kestrova/core/goals.hpp>
#include <kestrova/core/runs.hpp>

#include "goal_fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace kestrova::core {
namespace {

using testing::failure_text;
using testing::GoalStoreTest;
using testing::GoalWorld;
using testing::ok;

// Every way a goal's status changes, from a goal "g" at revision 5 with two
// idle turns and an old reason, whose source run "r1" succeeded and whose
// running run "r2" works on it (and completed it, for a complete goal).
struct Transition {
  std::string_view name;
  std::string_view from;
  // Performs the change under test and passes on only success or the error; the resulting goal is
  // read back from the database.
  std::function<StoreResult<void>(GoalWorld&)> trigger;
  std::string_view to;
  // The goal's own revision afterwards: 6 for a change that rewrites its status, 5 when it is left
  // as it was.
  std::int64_t revision;
  std::int64_t idle_turns;
  std::optional<std::string> reason;
  std::optional<std::string> completed_run;
  // failure_text gives "<ok>" for a success, so a case that names no refusal must succeed.
  std::string_view refusal = "<ok>";
};

// Drops the returned goal so that the call fits Transition::trigger. The revision is a parameter
// because the stale case has to send 4 instead of 5.
StoreResult<void> user(GoalWorld& w, std::int64_t revision, std::string_view action) {
  auto changed = goals::set_goal_status(w.store, "g", revision, action);
  if (!changed) return std::unexpected(changed.error());
  return {};
}

// Reports from run "r2" against revision 5, the state each case starts in, so a refusal here is
// not caused by a stale revision.
StoreResult<void> agent(GoalWorld& w, std::string_view status, std::string_view reason) {
  auto changed = goals::agent_update_goal(w.store, "r2", "g", 5, status, reason);
  if (!changed) return std::unexpected(changed.error());
  return {};
}

// Ends the run first, since account_run refuses one that is still running.
StoreResult<void> account_after(GoalWorld& w, std::string_view status) {
  w.set_run("r2", status, 4000);
  return goal_execution::account_run(w.store, "r2");
}

TEST(GoalTransitionTest, EveryStatusChangeWritesItsFields) {
  constexpr std::string_view kOld = "旧原因";
  const std::string_view current[] = {"active", "paused", "blocked"};
  std::vector<Transition> cases;
  // The three states that count as current accept every user action, even one that leaves the
  // status as it is: resuming an active goal still goes to revision 6 and clears the idle count
  // and the reason.
  for (const std::string_view from : current) {
    cases.push_back({"resume", from, [](GoalWorld& w) { return user(w, 5, "resume"); }, "active", 6,
                     0, std::nullopt, std::nullopt});
    cases.push_back({"pause", from, [](GoalWorld& w) { return user(w, 5, "pause"); }, "paused", 6, 0,
                     std::nullopt, std::nullopt});
    cases.push_back({"clear", from, [](GoalWorld& w) { return user(w, 5, "clear"); }, "cleared", 6, 0,
                     std::nullopt, std::nullopt});
    // Uses "clear" because none of these states is already cleared. A "pause" sent with revision 4
    // to a paused goal at 5 would look like a repeated request, which set_goal_status accepts.
    cases.push_back({"stale revision", from, [](GoalWorld& w) { return user(w, 4, "clear"); }, from,
                     5, 2, std::string(kOld), std::nullopt, "目标已变化，请刷新后重试"});
  }
  // A complete or cleared goal takes no user action even at the right revision, and it keeps its
  // idle count, reason and completed run.
  for (const std::string_view from : {"complete", "cleared"}) {
    const auto completed = from == "complete" ? std::optional<std::string>("r2") : std::nullopt;
    for (const std::string_view action : {"resume", "pause", "clear"}) {
      // The action is captured by value because the lambda runs only after this loop has ended.
      cases.push_back({action, from, [action](GoalWorld& w) { return user(w, 5, action); }, from, 5, 2,
                       std::string(kOld), completed, "目标已变化，请刷新后重试"});
    }
  }
  cases.push_back({"unknown action", "active", [](GoalWorld& w) { return user(w, 5, "finish"); },
                   "active", 5, 2, std::string(kOld), std::nullopt, "未知目标操作"});
  // Takes the thread instead of a goal id and revision, so it acts on whatever goal is active
  // there and stores the given text as the reason.
  cases.push_back({"pause_active_goal", "active",
                   [](GoalWorld& w) { return goals::pause_active_goal(w.store, w.kThread, "已停止"); },
                   "paused", 6, 0, "已停止", std::nullopt});
  // The reason is stored with its surrounding spaces; a blank one is refused, as a later test
  // shows.
  cases.push_back({"agent blocked", "active", [](GoalWorld& w) { return agent(w, "blocked", " 缺数据 "); },
                   "blocked", 6, 0, " 缺数据 ", std::nullopt});
  // Of all the changes in the table, only this one sets the completed run, to the run that
  // reported.
  cases.push_back({"agent complete", "active", [](GoalWorld& w) { return agent(w, "complete", "完成"); },
                   "complete", 6, 0, "完成", "r2"});
  cases.push_back({"agent other status", "active", [](GoalWorld& w) { return agent(w, "paused", "停"); },
                   "active", 5, 2, std::string(kOld), std::nullopt, "Agent 只能完成目标或报告阻塞"});
  cases.push_back({"agent on a paused goal", "paused",
                   [](GoalWorld& w) { return agent(w, "blocked", "缺数据"); }, "paused", 5, 2,
                   std::string(kOld), std::nullopt, "目标或执行已变化，请重新读取目标"});
  cases.push_back({"failed turn of an active goal", "active",
                   [](GoalWorld& w) { return account_after(w, "failed"); }, "paused", 6, 0,
                   std::string(goal_execution::kUnfinishedTurnReason), std::nullopt});
  // A completion holds only if its run ends well: a cancelled run turns the goal back to paused
  // and removes its completed run.
  cases.push_back({"cancelled turn of a complete goal", "complete",
                   [](GoalWorld& w) { return account_after(w, "cancelled"); }, "paused", 6, 0,
                   std::string(goal_execution::kUnfinishedTurnReason), std::nullopt});
  // The goal keeps revision 5 although the store revision rises. The idle count still drops from 2
  // to 0, because r2 is not linked as a continuation.
  cases.push_back({"succeeded turn of a complete goal", "complete",
                   [](GoalWorld& w) { return account_after(w, "succeeded"); }, "complete", 5, 0,
                   std::string(kOld), "r2"});
  cases.push_back({"third idle turn", "active",
                   [](GoalWorld& w) {
                     // The setup links r2 as a user turn, which would reset the count. Marked as a
                     // continuation without progress, it takes the count from 2 to 3, the limit.
                     ok(w.db.execute("UPDATE goal_runs SET continuation=1 WHERE run_id='r2'"));
                     return account_after(w, "succeeded");
                   },
                   "blocked", 6, 3, std::string(goal_execution::kIdleTurnsReason), std::nullopt});
  cases.push_back({"open after an exit", "active",
                   [](GoalWorld& w) {
                     w.set_run("r2", "interrupted", 4000);
                     // With its run ended and already booked, the goal is paused just for being
                     // active. Unlike the other pauses in the table, this one keeps the idle count
                     // at 2.
                     ok(w.db.execute("UPDATE goal_runs SET accounted=1 WHERE run_id='r2'"));
                     return goal_execution::pause_unaccounted(w.store);
                   },
                   "paused", 6, 2, std::string(goal_execution::kPreviousSessionReason), std::nullopt});

  for (const Transition& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " from " + std::string(c.from));
    // A new world for each case keeps one transition from affecting the next.
    GoalWorld w;
    w.add_run("r1", "succeeded");
    w.add_run("r2", "running");
    w.insert_goal("g", "r1", c.from, 5);
    // insert_goal does not write these three columns. Values other than the defaults make it
    // visible whether a change clears them or leaves them alone.
    ok(w.db.execute("UPDATE goals SET idle_turns=2,reason=?1,completed_run_id=?2 WHERE id='g'",
                    kOld, c.from == "complete" ? std::optional<std::string>("r2") : std::nullopt));
    w.link_run("r2", "g", 1000);
    const std::int64_t before = w.revision();

    const auto done = c.trigger(w);
    EXPECT_EQ(failure_text(done), c.refusal);
    const Goal after = w.goal("g");
    EXPECT_EQ(after.status, c.to);
    EXPECT_EQ(after.revision, c.revision);
    EXPECT_EQ(after.idle_turns, c.idle_turns);
    EXPECT_EQ(after.reason, c.reason);
    EXPECT_EQ(after.completed_run_id, c.completed_run);
    // The store revision rises exactly when the change is accepted, so a refusal must not signal a
    // change to readers.
    EXPECT_EQ(w.revision() > before, c.refusal == "<ok>");
  }
}

TEST_F(GoalStoreTest, CreatingTwiceFromTheSameRunWritesOnce) {
  add_run("r1", "queued");
  const std::int64_t before = revision();
  const Goal first = ok(goals::create_goal(db, "goal-1", "r1"));
  // The same goal id with the same source run counts as a retry and returns the existing goal
  // instead of an error.
  const Goal again = ok(goals::create_goal(db, "goal-1", "r1"));

  EXPECT_EQ(first, again);
  EXPECT_EQ(first.status, "active");
  EXPECT_EQ(first.revision, 1);
  // create_goal is given no objective, so the text has to come from the source run.
  EXPECT_EQ(first.objective, "问题");
  EXPECT_TRUE(first.running_since.has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM goals"), 1);
  EXPECT_EQ(revision(), before + 1);
  EXPECT_EQ(ok(goals::goal_of_run(db, "r1"))->id, "goal-1");
}

TEST_F(GoalStoreTest, CreationRefusals) {
  add_run("r1", "succeeded");
  add_run("r2", "queued");
  insert_goal("used", "r1", "cleared");
  // The id is taken by a goal made from r1, so asking for it with r2 is a clash and not a retry.
  EXPECT_EQ(failure_text(goals::create_goal(db, "used", "r2")), "目标请求标识已被使用");
  EXPECT_EQ(failure_text(goals::create_goal(db, " ", "r2")), "内容为空、过长或包含无效字符");
  EXPECT_EQ(failure_text(goals::create_goal(db, "g", "missing")), "执行记录不存在");

  // A blocked goal still counts as current and has to be cleared or completed before the thread
  // gets another.
  insert_goal("current", "r1", "blocked");
  EXPECT_EQ(failure_text(goals::create_goal(db, "g", "r2")), "请先清除或完成当前目标");
  ok(db.execute("UPDATE goals SET status='complete' WHERE id='current'"));
  // Completion alone is not enough: r2 is linked to the finished goal and still queued, so its
  // last reply is outstanding.
  link_run("r2", "current", 1000);
  EXPECT_EQ(failure_text(goals::create_goal(db, "g", "r2")), "当前目标的最后回复尚未保存，请等本轮结束");

  // The unbooked run from the step above is still there, so this message also shows that the
  // archive check comes first.
  ok(db.execute("UPDATE threads SET archived=1"));
  EXPECT_EQ(failure_text(goals::create_goal(db, "g", "r2")), "请先恢复已归档会话");
  EXPECT_EQ(count("SELECT COUNT(*) FROM goals"), 2);
}

TEST_F(GoalStoreTest, ANewGoalTakesOverTheRunOfAClearedGoal) {
  add_run("r1", "succeeded");
  add_run("r2", "running");
  insert_goal("old", "r1", "cleared");
  link_run("r2", "old", 1000, /*continuation=*/true);
  ok(db.execute("UPDATE goal_runs SET progressed=1"));

  ok(goals::create_goal(db, "new", "r2"));

  // The time r2 spent so far is booked to the old goal before the link moves.
  EXPECT_GT(goal("old").elapsed_ms, 0);
  // The link row is reused for the new goal: its start moves to the takeover and its progress is
  // wiped, but it stays marked as a continuation.
  EXPECT_EQ(count("SELECT COUNT(*) FROM goal_runs WHERE run_id='r2' AND goal_id='new' AND "
                  "accounted=0 AND progressed=0 AND continuation=1 AND started_at>1000"),
            1);
}

TEST_F(GoalStoreTest, RetriedAndResumedChanges) {
  add_run("r1", "succeeded");
  insert_goal("g", "r1", "active", 3);
  ok(goals::set_goal_status(store, "g", 3, "pause"));
  const std::int64_t after_first = revision();
  // Sends the outdated revision 3 again. It passes because the goal is already paused at revision
  // 4, the result the first call produced, and nothing is written.
  const Goal retried = ok(goals::set_goal_status(store, "g", 3, "pause"));
  EXPECT_EQ(retried.revision, 4);
  EXPECT_EQ(revision(), after_first);

  // Resuming links the active run when it has no goal yet, and only then.
  add_run("r2", "running");
  ok(goals::set_goal_status(store, "g", 4, "resume"));
  EXPECT_EQ(ok(goals::goal_of_run(db, "r2"))->id, "g");
  ok(goals::set_goal_status(store, "g", 5, "pause"));
  insert_goal("other", "r1", "cleared");
  // Hands the running run to another goal, so the next resume finds it taken and must leave the
  // link alone.
  ok(db.execute("UPDATE goal_runs SET goal_id='other' WHERE run_id='r2'"));
  ok(goals::set_goal_status(store, "g", 6, "resume"));
  EXPECT_EQ(ok(goals::goal_of_run(db, "r2"))->id, "other");
  EXPECT_EQ(count("SELECT COUNT(*) FROM goal_runs"), 1);
}

TEST_F(GoalStoreTest, PausingAGoalThatIsNotActiveWritesNothing) {
  add_run("r1", "succeeded");
  insert_goal("g", "r1", "blocked");
  const std::int64_t before = revision();
  ok(goals::pause_active_goal(store, kThread, "停止"));
  // A thread without any goal is no error either, so a caller can stop a thread without looking
  // for a goal first.
  ok(goals::pause_active_goal(store, "thread-without-goals", "停止"));
  EXPECT_EQ(goal("g").status, "blocked");
  EXPECT_EQ(revision(), before);
}

TEST_F(GoalStoreTest, TheAgentCompletesOnlyWhenNoFollowUpWaits) {
  add_run("r1", "running");
  insert_goal("g", "r1", "active");
  link_run("r1", "g", 1000);
  ok(db.execute(
      "INSERT INTO followups(id,thread_id,anchor_run_id,original,request,profile,mode,status) "
      "VALUES('f1',?1,'r1','{}','{}','{}','steer','pending')",
      kThread));
  const std::int64_t before = revision();
  // Everything else about the report is valid; the pending follow-up alone stops the completion.
  EXPECT_EQ(failure_text(goals::agent_update_goal(store, "r1", "g", 1, "complete", "完成")),
            "用户追加消息尚未处理，先结束本轮让追加消息执行，再确认目标是否完成");
  EXPECT_EQ(revision(), before);

  // A paused follow-up no longer counts as waiting, so the same report now goes through.
  ok(db.execute("UPDATE followups SET status='paused'"));
  EXPECT_EQ(ok(goals::agent_update_goal(store, "r1", "g", 1, "complete", "完成")).status, "complete");

  // The goal is complete at revision 2 by now, yet the error is about the blank reason, so the
  // text is checked before the goal's state.
  EXPECT_EQ(failure_text(goals::agent_update_goal(store, "r1", "g", 2, "blocked", "  ")),
            "内容为空、过长或包含无效字符");
  // r2 was never linked to a goal, and naming the goal in the call does not make up for that.
  add_run("r2", "succeeded");
  EXPECT_EQ(failure_text(goals::agent_update_goal(store, "r2", "g", 2, "blocked", "缺数据")),
            "本轮没有目标");
}

TEST_F(GoalStoreTest, ACancellingRunCannotReport) {
  // The goal is active and the revision matches, so the run's status is what causes the refusal.
  add_run("r1", "cancelling");
  insert_goal("g", "r1", "active");
  link_run("r1", "g", 1000);
  EXPECT_EQ(failure_text(goals::agent_update_goal(store, "r1", "g", 1, "blocked", "缺数据")),
            "目标或执行已变化，请重新读取目标");
}

TEST_F(GoalStoreTest, ASecondCurrentGoalIsRefusedByTheDatabase) {
  add_run("r1", "succeeded");
  insert_goal("g1", "r1", "paused");
  // A complete goal may stand beside a paused one, as it does not count as current.
  insert_goal("g2", "r1", "complete");
  EXPECT_THROW(insert_goal("g3", "r1", "active"), std::runtime_error);
  // An update is held to the same limit as an insert: g2 cannot become blocked while g1 is paused.
  // ok throws when the statement fails.
  EXPECT_THROW(ok(db.execute("UPDATE goals SET status='blocked' WHERE id='g2'")), std::runtime_error);
}

TEST_F(GoalStoreTest, LoadingAnUnknownGoalIsTheNoRowError) {
  const auto missing = goals::load_goal(db, "nope");
  ASSERT_FALSE(missing.has_value());
  // Callers can tell a goal that does not exist from a failed query by this check.
  EXPECT_TRUE(missing.error().is_no_rows());
}

TEST_F(GoalStoreTest, GoalSourcesAskOnceForAllRuns) {
  add_run("r1", "succeeded");
  add_run("r2", "succeeded");
  add_run("r3", "succeeded");
  insert_goal("g1", "r1", "cleared");
  insert_goal("g2", "r1", "cleared");
  insert_goal("g3", "r3", "active");
  std::vector<core::Run> runs;
  for (const char* id : {"r1", "r2", "r3"}) runs.push_back(ok(core::load_run_row(db, id)));

  auto sources = ok(goals::goal_sources(db, runs));
  // Sorted because the test does not rely on the order of the result.
  std::sort(sources.begin(), sources.end());
  // r1 started two goals but appears once, a cleared goal counts like an active one, and r2
  // started none.
  EXPECT_EQ(sources, (std::vector<std::string>{"r1", "r3"}));
  EXPECT_TRUE(ok(goals::goal_sources(db, {})).empty());
}

}  // namespace
}  // namespace kestrova::core
