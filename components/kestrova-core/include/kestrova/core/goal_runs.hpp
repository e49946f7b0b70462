#pragma once

// Goal runs: the ledger of the turns that worked on a goal (`goal_runs`),
// the booking of each finished turn to its goal, automatic continuations and
// the repair of goals left active by the previous process.
//
// A turn is idle when it was an automatic continuation and made no progress
// (no reply, no successful tool execution). Each finished run is booked once:
// its time is added to the goal, the idle count rises by one for an idle
// turn and goes back to 0 for any other, a turn that did not succeed pauses
// an active (or just completed) goal, and the third idle turn in a row blocks
// an active one.

#include <kestrova/core/goals.hpp>
#include <kestrova/core/lib.hpp>
#include <kestrova/core/records/goal.hpp>
#include <kestrova/core/sqlite.hpp>
#include <kestrova/core/store_error.hpp>

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace kestrova::core::goal_execution {

inline constexpr std::string_view kUnfinishedTurnReason = "本轮未完成，请检查执行结果后继续";
inline constexpr std::string_view kIdleTurnsReason =
    "连续三轮没有回复或成功的工具执行，请补充信息或继续目标";
inline constexpr std::string_view kPreviousSessionReason = "上次会话已退出，请核对后继续目标";
// The number of idle turns in a row that blocks an active goal.
inline constexpr int kIdleTurnLimit = 3;

// Books the finished run `run_id` to its goal, with the change revision, in
// one savepoint. A run without a goal, or one booked before, changes nothing.
// Refuses a run still queued, running or cancelling ("当前轮次尚未结束").
StoreResult<void> account_run(Store& store, std::string_view run_id);

// The repair at open, after active runs have been interrupted: books every
// unbooked goal run, then pauses every goal still active with
// kPreviousSessionReason. A goal run that cannot be booked (a row that does
// not read) does not stop the open: its goal, when active or complete, is
// paused with that same reason, the run stays unbooked, and the repair goes
// on. Database failures of the pausing itself end it.
StoreResult<void> pause_unaccounted(Store& store);

}  // namespace kestrova::core::goal_execution

namespace kestrova::core::goals {

// Marks the run's goal run as progressed (a reply or a successful tool
// execution). A run without a goal run is not an error. Raises no revision:
// only the accounting reads the flag.
StoreResult<void> mark_progressed(Store& store, std::string_view run_id);

// The check before a continuation is queued: `goal` as the caller last read
// it must still be the thread's current goal, active, at the same revision
// ("目标已变化，不再自动续跑").
StoreResult<void> check_continuation(Connection& connection, const Goal& goal);

// Marks the goal run of the new run `run_id` as a continuation of `goal_id`.
StoreResult<void> mark_continuation(Connection& connection, std::string_view run_id,
                                    std::string_view goal_id);

// Queues the next automatic turn of `goal`: checks it (check_continuation),
// then, inside the savepoint "continue_goal", runs `accept`, which accepts
// the continuation request (the submission store's accept_submission with
// the request and its profile; its new run is linked to the active goal
// there and it raises the revision) and answers StoreResult<Outcome>; then
// marks the run that `run_id_of(outcome)` names as a continuation. Any
// failure rolls the whole savepoint back, the accepted submission included.
template <class Accept, class RunIdOf>
std::invoke_result_t<Accept&> continue_goal(Store& store, const Goal& goal, Accept&& accept,
                                            RunIdOf&& run_id_of) {
  Connection& db = store.connection();
  if (auto checked = check_continuation(db, goal); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return in_savepoint(db, "continue_goal", [&]() -> std::invoke_result_t<Accept&> {
    auto outcome = accept();
    if (!outcome) return outcome;
    if (auto marked = mark_continuation(db, run_id_of(*outcome), goal.id); !marked) {
      return std::unexpected(std::move(marked.error()));
    }
    return outcome;
  });
}

}  // namespace kestrova::core::goals
