/*
 * Books finished runs on the goals they worked for. While a run is going, mark_continuation and
 * mark_progressed set flags on its goal_runs row; account_run then reads them once, adds the
 * elapsed time to the goal, counts idle turns and may pause or block the goal. pause_unaccounted
 * makes up for bookings that were missed and pauses goals still active, and check_continuation
 * tells whether a goal is unchanged enough to be continued automatically.
 */
#include <kestrova/core/goal_runs.hpp>

#include <kestrova/base/time.hpp>
#include <kestrova/core/runs.hpp>

#include "row_fields.hpp"

#include <cstdint>
#include <limits>

namespace kestrova::core {
namespace {

// accounted records that the run's time is already on its goal, so that it is not added twice.
struct GoalRun {
  bool accounted = false;
  std::int64_t started_at = 0;
  bool continuation = false;
  bool progressed = false;
};

StoreResult<GoalRun> read_goal_run(Connection& db, std::string_view run_id) {
  return db.query_row(
      "SELECT accounted,started_at,continuation,progressed FROM goal_runs WHERE run_id=?1",
      [](const Row& row) -> StoreResult<GoalRun> {
        auto accounted = row.flag(0);
        auto started_at = row.integer(1);
        auto continuation = row.flag(2);
        auto progressed = row.flag(3);
        if (!accounted) return std::unexpected(std::move(accounted.error()));
        if (!started_at) return std::unexpected(std::move(started_at.error()));
        if (!continuation) return std::unexpected(std::move(continuation.error()));
        if (!progressed) return std::unexpected(std::move(progressed.error()));
        return GoalRun{*accounted, *started_at, *continuation, *progressed};
      },
      run_id);
}

// max(0, end − start), saturating instead of overflowing.
std::int64_t elapsed_between(std::int64_t start, std::int64_t end) {
  if (end <= start) return 0;
  std::int64_t elapsed = 0;
  // Needs a negative start to trigger: from -1 to the largest value the difference would be one
  // too big, and the maximum is returned.
  if (__builtin_sub_overflow(end, start, &elapsed)) return std::numeric_limits<std::int64_t>::max();
  return elapsed;
}

// Drops the count of changed rows, so an update that matched no row still counts as success.
StoreResult<void> executed(StoreResult<std::int64_t> changed) {
  if (!changed) return std::unexpected(std::move(changed.error()));
  return {};
}

// The fallback of the repair at open for a goal run that cannot be booked:
// its goal, when active or complete, is paused like every goal left active.
StoreResult<void> pause_goal_of_run(Connection& db, std::string_view run_id) {
  return in_savepoint(db, "pause_goal_of_run", [&]() -> StoreResult<void> {
    auto paused = db.execute(
        "UPDATE goals SET status='paused',completed_run_id=NULL,reason=?2,revision=revision+1 "
        "WHERE id=(SELECT goal_id FROM goal_runs WHERE run_id=?1) AND "
        "status IN ('active','complete')",
        run_id, goal_execution::kPreviousSessionReason);
    if (!paused) return std::unexpected(std::move(paused.error()));
    // The store revision stays as it is when no goal changed.
    if (*paused == 0) return {};
    return Store::bump_revision(db);
  });
}

}  // namespace

namespace goal_execution {

// Safe to repeat: a run without a goal, or one already booked, succeeds without changes. The run
// must have ended, otherwise its time could not be final.
StoreResult<void> account_run(Store& store, std::string_view run_id) {
  Connection& db = store.connection();
  auto goal = goals::goal_of_run(db, run_id);
  if (!goal) return std::unexpected(std::move(goal.error()));
  if (!*goal) return {};
  auto run = load_run_row(db, run_id);
  if (!run) return std::unexpected(std::move(run.error()));
  if (is_active(run->status)) return std::unexpected(StoreError::message("当前轮次尚未结束"));

  const std::string& goal_id = (*goal)->id;
  // A run that did not succeed also takes back a completion it may have reported: the goal goes
  // from complete to paused and loses its completed_run_id.
  const bool withdraw = run->status != RunStatus::succeeded &&
                        ((*goal)->status == "active" || (*goal)->status == "complete");
  return in_savepoint(db, "account_run", [&]() -> StoreResult<void> {
    auto entry = read_goal_run(db, run_id);
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (entry->accounted) return {};

    // A run without a recorded end is counted up to the present moment.
    const std::int64_t end = run->finished_at.value_or(base::now_ms());
    // A turn is idle if it was an automatic continuation and made no progress. With two idle turns
    // counted, another makes three, while a turn with progress or one not marked as a continuation
    // resets the count to 0.
    const bool idle = entry->continuation && !entry->progressed;
    if (auto done = executed(db.execute("UPDATE goal_runs SET accounted=1 WHERE run_id=?1", run_id));
        !done) {
      return done;
    }
    // Leaves the goal's revision alone, so booking time does not by itself make check_continuation
    // reject a goal read earlier.
    if (auto done = executed(db.execute(
            "UPDATE goals SET elapsed_ms=elapsed_ms+?2,"
            "idle_turns=CASE WHEN ?3 THEN idle_turns+1 ELSE 0 END WHERE id=?1",
            goal_id, elapsed_between(entry->started_at, end), idle));
        !done) {
      return done;
    }
    if (withdraw) {
      if (auto done = executed(db.execute(
              "UPDATE goals SET status='paused',completed_run_id=NULL,reason=?2,"
              "revision=revision+1 WHERE id=?1",
              goal_id, kUnfinishedTurnReason));
          !done) {
        return done;
      }
    }
    // Read in the database after the two updates above: a goal just paused
    // is not blocked.
    if (auto done = executed(db.execute(
            "UPDATE goals SET status='blocked',reason=?2,revision=revision+1 "
            "WHERE id=?1 AND status='active' AND idle_turns>=?3",
            goal_id, kIdleTurnsReason, kIdleTurnLimit));
        !done) {
      return done;
    }
    return Store::bump_revision(db);
  });
}

// Books the open runs in the order they were added. If one cannot be booked, for example because
// its run still counts as active, its goal is paused and the loop goes on.
StoreResult<void> pause_unaccounted(Store& store) {
  Connection& db = store.connection();
  auto run_ids = db.query_all("SELECT run_id FROM goal_runs WHERE accounted=0 ORDER BY rowid",
                              [](const Row& row) { return row.text(0); });
  if (!run_ids) return std::unexpected(std::move(run_ids.error()));
  for (const std::string& run_id : *run_ids) {
    if (account_run(store, run_id)) continue;
    if (auto paused = pause_goal_of_run(db, run_id); !paused) return paused;
  }
  // Still needed after the loop, because booking a successful run can leave its goal active.
  return in_savepoint(db, "pause_unaccounted", [&]() -> StoreResult<void> {
    auto paused = db.execute(
        "UPDATE goals SET status='paused',reason=?1,revision=revision+1 "
        "WHERE status IN ('active','paused','blocked') AND status='active'",
        kPreviousSessionReason);
    if (!paused) return std::unexpected(std::move(paused.error()));
    if (*paused == 0) return {};
    return Store::bump_revision(db);
  });
}

}  // namespace goal_execution

namespace goals {

// Has to happen before account_run books the run, since the flag is read there once.
StoreResult<void> mark_progressed(Store& store, std::string_view run_id) {
  return executed(
      store.connection().execute("UPDATE goal_runs SET progressed=1 WHERE run_id=?1", run_id));
}

StoreResult<void> check_continuation(Connection& db, const Goal& goal) {
  auto current = current_goal(db, goal.thread_id);
  if (!current) return std::unexpected(std::move(current.error()));
  // The goal passed in is an earlier snapshot. A different current goal, a status other than
  // active or a changed revision means it is outdated, and the continuation is refused.
  if (!*current || (*current)->id != goal.id || (*current)->status != "active" ||
      (*current)->revision != goal.revision) {
    return std::unexpected(StoreError::message("目标已变化，不再自动续跑"));
  }
  return {};
}

// Both ids must match, so a run recorded for another goal is left unmarked, without an error.
StoreResult<void> mark_continuation(Connection& db, std::string_view run_id,
                                    std::string_view goal_id) {
  return executed(db.execute("UPDATE goal_runs SET continuation=1 WHERE run_id=?1 AND goal_id=?2",
                             run_id, goal_id));
}

}  // namespace goals
}  // namespace kestrova::core
