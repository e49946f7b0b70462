#pragma once

// Goals: a thread's long-running objective that the agent pursues over
// several turns. A thread has at most one current goal (active, paused or
// blocked; the partial unique index `one_current_goal` is the last guard);
// complete and cleared goals stay as history. Every status write raises the
// goal's revision, resets its idle count and raises the change revision in
// the same savepoint, so a failed write leaves goal, goal runs and revision
// as they were.
//
// The accounting of finished goal turns, continuations and the repair at
// open are in goal_runs.hpp.

#include <kestrova/core/lib.hpp>
#include <kestrova/core/records/goal.hpp>
#include <kestrova/core/records/run.hpp>
#include <kestrova/core/sqlite.hpp>
#include <kestrova/core/store_error.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::core {

// The thread's goals, oldest first, each with `running_since`: the start of
// its unaccounted goal run whose run is still queued, running or cancelling.
StoreResult<std::vector<Goal>> thread_goals(Connection& connection, std::string_view thread_id);

}  // namespace kestrova::core

namespace kestrova::core::goals {

// A new goal `goal_id` (a submission's client request id) whose objective is
// the prompt of `source_run_id`. A step of the caller's unit of work: the
// submission store calls it inside its savepoint with the run it has just
// created, so the goal goes when the submission rolls back. Creating the same
// goal from the same run again answers the goal as it is and writes nothing.
// When the thread has an active run, the goal takes that run over, and the
// run's unaccounted time so far is booked to the goal it had.
// Refusals: "请先恢复已归档会话", "目标请求标识已被使用", "请先清除或完成当前目标",
// "当前目标的最后回复尚未保存，请等本轮结束", validate_text's for the id (100
// characters) and the prompt (16000).
StoreResult<Goal> create_goal(Connection& connection, std::string_view goal_id,
                              std::string_view source_run_id);

// The user's change of a current goal: `action` "resume" (to active),
// "pause" or "clear", against the revision the user saw. The same request
// applied before (the goal already has the target status at
// `expected_revision` + 1) answers the goal unchanged. Resuming links the
// thread's active run to the goal when that run has no goal yet.
// Refusals: "未知目标操作", "目标已变化，请刷新后重试" (another revision, or a
// complete or cleared goal).
StoreResult<Goal> set_goal_status(Store& store, std::string_view goal_id,
                                  std::int64_t expected_revision, std::string_view action);

// The thread's newest goal that is active, paused or blocked.
StoreResult<std::optional<Goal>> current_goal(Connection& connection, std::string_view thread_id);

// The goal `goal_id`. An id without a row is the no-row error (Sqlite);
// "目标不存在" when its thread no longer lists it.
StoreResult<Goal> load_goal(Connection& connection, std::string_view goal_id);

// The goal the run worked on (its goal run), whatever the goal's status.
StoreResult<std::optional<Goal>> goal_of_run(Connection& connection, std::string_view run_id);

// Pauses the thread's current goal with `reason` when it is active; any
// other case writes nothing and raises no revision.
StoreResult<void> pause_active_goal(Store& store, std::string_view thread_id,
                                    std::string_view reason);

// Sets status, reason and completed run, raises the goal's revision and
// resets its idle count, with the change revision, in one savepoint. Checks
// neither the old status nor the revision: its callers do.
StoreResult<void> write_goal_status(Connection& connection, std::string_view goal_id,
                                    std::string_view status,
                                    const std::optional<std::string>& reason,
                                    const std::optional<std::string>& completed_run_id);

// The agent's report from run `run_id` on its goal: `status` "complete" or
// "blocked" with `reason` (required; stored as given, untrimmed). The goal
// must be the run's, at `revision`, active, and the run running.
// Refusals: validate_text's (2000), "本轮没有目标", "目标或执行已变化，请重新读取目标",
// "用户追加消息尚未处理，先结束本轮让追加消息执行，再确认目标是否完成" (complete
// while a follow-up of the thread is pending, sending or uncertain),
// "Agent 只能完成目标或报告阻塞".
StoreResult<Goal> agent_update_goal(Store& store, std::string_view run_id, std::string_view goal_id,
                                    std::int64_t revision, std::string_view status,
                                    std::string_view reason);

// The ids of those of `runs` whose message set a goal, in one query.
StoreResult<std::vector<std::string>> goal_sources(Connection& connection, std::span<const Run> runs);
// The same for runs given by their ids.
StoreResult<std::vector<std::string>> goal_sources_by_id(Connection& connection,
                                                         const std::vector<std::string>& run_ids);

}  // namespace kestrova::core::goals
