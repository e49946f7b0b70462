/*
 * Keeps the goals of a thread in the store and moves them from one status to the next. Goals are
 * read through thread_goals, whose list load_goal and current_goal search, so a Goal is filled the
 * same way however it was found. A goal is current while it is active, paused or blocked, and
 * create_goal refuses a new one while the thread has a current one. Each status write raises the
 * goal's own revision, which set_goal_status and agent_update_goal compare with the one the caller
 * saw, and the store's revision in the same savepoint. A goal_runs row ties a run to one goal and
 * holds the time from which that run still has to be booked.
 */
#include <kestrova/core/goals.hpp>

#include <kestrova/base/json.hpp>
#include <kestrova/base/text.hpp>
#include <kestrova/base/time.hpp>
#include <kestrova/core/catalog.hpp>
#include <kestrova/core/runs.hpp>

#include "row_fields.hpp"

#include <algorithm>

namespace kestrova::core {

// The inner SELECT gives started_at of the goal's unaccounted goal run while its run is active,
// and NULL otherwise, which leaves running_since empty. In SQLite, CROSS JOIN fixes the join
// order, so runs is read first. Rowid order puts the newest goal last, which current_goal relies
// on.
StoreResult<std::vector<Goal>> thread_goals(Connection& connection, std::string_view thread_id) {
  // The running goal run is looked for among the active runs (their partial
  // index), not among every goal run of the store.
  return connection.query_all(
      "SELECT g.id,g.thread_id,g.objective,g.status,g.source_run_id,g.completed_run_id,g.revision,"
      "g.elapsed_ms,g.idle_turns,g.reason,g.created_at,(SELECT gr.started_at FROM runs r "
      "CROSS JOIN goal_runs gr ON gr.run_id=r.id WHERE gr.goal_id=g.id AND gr.accounted=0 AND "
      "r.status IN ('queued','running','cancelling')) FROM goals g WHERE g.thread_id=?1 "
      "ORDER BY g.rowid",
      [](const Row& row) -> StoreResult<Goal> {
        Goal goal;
        // The numbers are positions in the SELECT list above; a column put in the middle shifts
        // all those after it.
        return RowFields(row)
            .text(0, goal.id)
            .text(1, goal.thread_id)
            .text(2, goal.objective)
            .text(3, goal.status)
            .text(4, goal.source_run_id)
            .optional_text(5, goal.completed_run_id)
            .integer(6, goal.revision)
            .integer(7, goal.elapsed_ms)
            .integer(8, goal.idle_turns)
            .optional_text(9, goal.reason)
            .integer(10, goal.created_at)
            .optional_integer(11, goal.running_since)
            .result(std::move(goal));
      },
      thread_id);
}

namespace goals {
namespace {

// The other statuses written here, complete and cleared, end a goal: no user action changes it any
// more, and the thread can take a new one.
bool is_current(std::string_view status) {
  return status == "active" || status == "paused" || status == "blocked";
}

std::unexpected<StoreError> refuse(std::string_view text) {
  return std::unexpected(StoreError::message(text));
}

// The target status of a user action, or none for an unknown action.
std::optional<std::string_view> action_target(std::string_view action) {
  if (action == "resume") return "active";
  if (action == "pause") return "paused";
  if (action == "clear") return "cleared";
  return std::nullopt;
}

// Books the unaccounted time that the active run spent on its goal so far to
// that goal, then hands the run to `goal_id` as a fresh, unaccounted goal run
// that keeps its continuation flag.
StoreResult<void> take_over_run(Connection& db, std::string_view run_id, std::string_view goal_id,
                                std::int64_t now) {
  // Adds now minus started_at, so 4000 ms booked, a start at 10000 and now at 12500 give 6500.
  // MAX(0, ...) keeps a clock that was set back from taking time away. If the run has no goal run,
  // or it is already accounted, the inner SELECT finds no goal and nothing is booked.
  auto booked = db.execute(
      "UPDATE goals SET elapsed_ms=elapsed_ms+(SELECT MAX(0,?2-started_at) FROM goal_runs "
      "WHERE run_id=?1) WHERE id=(SELECT goal_id FROM goal_runs WHERE run_id=?1 AND accounted=0)",
      run_id, now);
  if (!booked) return std::unexpected(std::move(booked.error()));
  // Has to follow the booking, because it overwrites the goal_id and started_at that the booking
  // reads. The same `now` ends the old stretch and starts the new one, so no time is lost or
  // counted twice.
  auto linked = db.execute(
      "INSERT INTO goal_runs(run_id,goal_id,started_at) VALUES(?1,?2,?3) ON CONFLICT(run_id) DO "
      "UPDATE SET goal_id=excluded.goal_id,started_at=excluded.started_at,accounted=0,progressed=0",
      run_id, goal_id, now);
  if (!linked) return std::unexpected(std::move(linked.error()));
  return {};
}

// Covers follow-ups not yet sent, being sent, or of unknown outcome. agent_update_goal asks this
// before it lets a goal be completed.
StoreResult<bool> has_unsettled_followup(Connection& db, std::string_view thread_id) {
  return db.query_row(
      "SELECT EXISTS(SELECT 1 FROM followups WHERE thread_id=?1 AND "
      "status IN ('pending','sending','uncertain'))",
      [](const Row& row) { return row.flag(0); }, thread_id);
}

}  // namespace

// The objective is the prompt of the source run, and the goal belongs to that run's thread. The
// caller chooses the id, so a repeated request can be recognised and gets the first goal back.
StoreResult<Goal> create_goal(Connection& db, std::string_view goal_id_text,
                              std::string_view source_run_id) {
  auto goal_id = validate_text(goal_id_text, base::text_limits::kRequestId);
  if (!goal_id) return std::unexpected(std::move(goal_id.error()));
  auto run = load_run_row(db, source_run_id);
  if (!run) return std::unexpected(std::move(run.error()));
  auto objective = validate_text(run->prompt, base::text_limits::kPrompt);
  if (!objective) return std::unexpected(std::move(objective.error()));
  auto thread = load_thread(db, run->thread_id);
  if (!thread) return std::unexpected(std::move(thread.error()));
  // Tested before the lookup of the id, so even a repeated request is refused once its thread is
  // archived.
  if (thread->archived) return refuse("请先恢复已归档会话");

  // Any failure to load counts as a free id.
  if (auto existing = load_goal(db, *goal_id)) {
    // Has to come before the test for a current goal, or a repeat would be refused because of the
    // goal its own first attempt made. The goal is returned in its present status; the same id
    // with another source run is a clash.
    if (existing->source_run_id == source_run_id) return std::move(*existing);
    return refuse("目标请求标识已被使用");
  }
  auto current = current_goal(db, run->thread_id);
  if (!current) return std::unexpected(std::move(current.error()));
  if (*current) return refuse("请先清除或完成当前目标");
  auto active = active_run_of_thread(db, run->thread_id);
  if (!active) return std::unexpected(std::move(active.error()));
  if (*active) {
    auto owner = goal_of_run(db, (*active)->id);
    if (!owner) return std::unexpected(std::move(owner.error()));
    // A run that has completed its goal stays active until it ends. Taking it over now would tie
    // it to the new goal while its last reply still belongs to the old one.
    if (*owner && (*owner)->status == "complete") {
      return refuse("当前目标的最后回复尚未保存，请等本轮结束");
    }
  }

  // One savepoint, so a failed handover of the run does not leave the new goal behind without it.
  auto created = in_savepoint(db, "create_goal", [&]() -> StoreResult<void> {
    const std::int64_t now = base::now_ms();
    auto inserted = db.execute(
        "INSERT INTO goals(id,thread_id,objective,status,source_run_id,created_at) "
        "VALUES(?1,?2,?3,'active',?4,?5)",
        *goal_id, run->thread_id, *objective, source_run_id, now);
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    // The run under way works for the new goal from this moment. Without one, the goal starts with
    // no goal run.
    if (*active) {
      if (auto taken = take_over_run(db, (*active)->id, *goal_id, now); !taken) return taken;
    }
    return Store::bump_revision(db);
  });
  if (!created) return std::unexpected(std::move(created.error()));
  // Read back rather than built here, so the columns the INSERT leaves out, such as revision, come
  // from the database.
  return load_goal(db, *goal_id);
}

// A pause sent with revision 3 leaves the goal paused at 4. The same request sent again finds 4 -
// 1 == 3 and returns the goal without a second write, while any other request still holding 3 is
// refused.
StoreResult<Goal> set_goal_status(Store& store, std::string_view goal_id,
                                  std::int64_t expected_revision, std::string_view action) {
  const auto target = action_target(action);
  if (!target) return refuse("未知目标操作");
  Connection& db = store.connection();
  auto goal = load_goal(db, goal_id);
  if (!goal) return goal;
  // A retried request whose first attempt was applied.
  if (goal->status == *target && goal->revision - 1 == expected_revision) return goal;
  // An ended goal is refused even with the right revision. Resuming a goal that is already active
  // passes with the right revision and counts as a change.
  if (goal->revision != expected_revision || !is_current(goal->status)) {
    return refuse("目标已变化，请刷新后重试");
  }
  auto active = active_run_of_thread(db, goal->thread_id);
  if (!active) return std::unexpected(std::move(active.error()));

  auto written = in_savepoint(db, "set_goal_status", [&]() -> StoreResult<void> {
    // The reason and the completing run belong to the status being left, so they go with it, and
    // idle turns are counted from 0 again.
    auto updated = db.execute(
        "UPDATE goals SET status=?2,reason=NULL,completed_run_id=NULL,revision=revision+1,"
        "idle_turns=0 WHERE id=?1",
        goal_id, *target);
    if (!updated) return std::unexpected(std::move(updated.error()));
    // Only a resume ties the thread's active run to the goal; pause and clear leave goal_runs
    // alone.
    if (*target == "active" && *active) {
      // A run that already has a goal stays with it.
      auto linked = db.execute(
          "INSERT INTO goal_runs(run_id,goal_id,started_at) VALUES(?1,?2,?3) "
          "ON CONFLICT(run_id) DO NOTHING",
          (*active)->id, goal_id, base::now_ms());
      if (!linked) return std::unexpected(std::move(linked.error()));
    }
    return Store::bump_revision(db);
  });
  if (!written) return std::unexpected(std::move(written.error()));
  return load_goal(db, goal_id);
}

// Searches from the newest goal back. A thread without a current goal gives an empty optional, not
// an error.
StoreResult<std::optional<Goal>> current_goal(Connection& db, std::string_view thread_id) {
  auto goals = thread_goals(db, thread_id);
  if (!goals) return std::unexpected(std::move(goals.error()));
  const auto found = std::find_if(goals->rbegin(), goals->rend(),
                                  [](const Goal& goal) { return is_current(goal.status); });
  if (found == goals->rend()) return std::optional<Goal>();
  return std::optional<Goal>(std::move(*found));
}

// Finds the thread first and then picks the goal from that thread's list, which spares a second
// copy of the long SELECT.
StoreResult<Goal> load_goal(Connection& db, std::string_view goal_id) {
  auto thread_id = db.query_row("SELECT thread_id FROM goals WHERE id=?1",
                                [](const Row& row) { return row.text(0); }, goal_id);
  if (!thread_id) return std::unexpected(std::move(thread_id.error()));
  auto goals = thread_goals(db, *thread_id);
  if (!goals) return std::unexpected(std::move(goals.error()));
  for (Goal& goal : *goals) {
    if (goal.id == goal_id) return std::move(goal);
  }
  // An unknown id has already failed in the first query; this is reached only if the row goes away
  // between the two reads.
  return refuse("目标不存在");
}

// Empty means the run has no goal. The goal may have any status, and a goal run that is already
// accounted counts too. A link whose goal cannot be loaded is an error, not an empty result.
StoreResult<std::optional<Goal>> goal_of_run(Connection& db, std::string_view run_id) {
  auto goal_id = db.query_optional("SELECT goal_id FROM goal_runs WHERE run_id=?1",
                                   [](const Row& row) { return row.text(0); }, run_id);
  if (!goal_id) return std::unexpected(std::move(goal_id.error()));
  if (!*goal_id) return std::optional<Goal>();
  auto goal = load_goal(db, **goal_id);
  if (!goal) return std::unexpected(std::move(goal.error()));
  return std::optional<Goal>(std::move(*goal));
}

StoreResult<void> pause_active_goal(Store& store, std::string_view thread_id,
                                    std::string_view reason) {
  Connection& db = store.connection();
  auto current = current_goal(db, thread_id);
  if (!current) return std::unexpected(std::move(current.error()));
  // A paused or blocked goal keeps its own reason and revision.
  if (!*current || (*current)->status != "active") return {};
  return write_goal_status(db, (*current)->id, "paused", std::string(reason), std::nullopt);
}

// Tests neither the present status nor the revision; callers do that first. An empty optional
// writes NULL, so an earlier reason or completing run does not outlive the change.
StoreResult<void> write_goal_status(Connection& db, std::string_view goal_id,
                                    std::string_view status,
                                    const std::optional<std::string>& reason,
                                    const std::optional<std::string>& completed_run_id) {
  return in_savepoint(db, "write_goal_status", [&]() -> StoreResult<void> {
    auto updated = db.execute(
        "UPDATE goals SET status=?2,reason=?3,completed_run_id=?4,revision=revision+1,"
        "idle_turns=0 WHERE id=?1",
        goal_id, status, reason, completed_run_id);
    if (!updated) return std::unexpected(std::move(updated.error()));
    return Store::bump_revision(db);
  });
}

// The run may only change its own goal, and only as it last read it: id and revision must match,
// the goal must still be active and the run must be running.
StoreResult<Goal> agent_update_goal(Store& store, std::string_view run_id, std::string_view goal_id,
                                    std::int64_t revision, std::string_view status,
                                    std::string_view reason) {
  if (auto valid = validate_text(reason, base::text_limits::kGoalUpdate); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  Connection& db = store.connection();
  auto goal = goal_of_run(db, run_id);
  if (!goal) return std::unexpected(std::move(goal.error()));
  if (!*goal) return refuse("本轮没有目标");
  constexpr std::string_view kChanged = "目标或执行已变化，请重新读取目标";
  if ((*goal)->id != goal_id || (*goal)->revision != revision || (*goal)->status != "active") {
    return refuse(kChanged);
  }
  auto run = load_run_row(db, run_id);
  if (!run) return std::unexpected(std::move(run.error()));
  // A queued run, or one being cancelled, can no longer decide about the goal.
  if (run->status != RunStatus::running) return refuse(kChanged);

  const std::string reason_text(reason);
  if (status == "blocked") {
    if (auto written = write_goal_status(db, goal_id, "blocked", reason_text, std::nullopt);
        !written) {
      return std::unexpected(std::move(written.error()));
    }
  } else if (status == "complete") {
    // Only completion waits for follow-ups, since one of them may still ask for more work;
    // reporting a block does not.
    auto unsettled = has_unsettled_followup(db, run->thread_id);
    if (!unsettled) return std::unexpected(std::move(unsettled.error()));
    if (*unsettled) {
      return refuse("用户追加消息尚未处理，先结束本轮让追加消息执行，再确认目标是否完成");
    }
    // Records which run completed the goal. That run is still active here, the case create_goal
    // refuses until it ends.
    if (auto written = write_goal_status(db, goal_id, "complete", reason_text, run->id); !written) {
      return std::unexpected(std::move(written.error()));
    }
  } else {
    return refuse("Agent 只能完成目标或报告阻塞");
  }
  return load_goal(db, goal_id);
}

StoreResult<std::vector<std::string>> goal_sources(Connection& db, std::span<const Run> runs) {
  std::vector<std::string> ids;
  ids.reserve(runs.size());
  for (const Run& run : runs) ids.push_back(run.id);
  return goal_sources_by_id(db, ids);
}

// Returns those of the given run ids that a goal was created from, each once and in no fixed
// order: for a, b and c with two goals made from b, the result is b. The ids travel as one JSON
// array, so the SQL stays the same for any number of them.
StoreResult<std::vector<std::string>> goal_sources_by_id(Connection& db,
                                                         const std::vector<std::string>& ids) {
  if (ids.empty()) return std::vector<std::string>();
  return db.query_all(
      "SELECT DISTINCT source_run_id FROM goals WHERE source_run_id IN "
      "(SELECT value FROM json_each(?1))",
      [](const Row& row) { return row.text(0); }, base::json::to_string(ids));
}

}  // namespace goals
}  // namespace kestrova::core
