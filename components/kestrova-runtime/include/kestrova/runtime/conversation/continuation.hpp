#pragma once

// What a run's continuation and its turn ask the conversation features while
// they run, and the orders the user (and the shutdown) give a running
// continuation: stop and retry now. The continuation itself is the turn's
// (turn/continuation_run.hpp).

#include <filesystem>
#include <string_view>

#include "kestrova/core/records/run.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"

namespace kestrova::runtime::continuation {

inline constexpr std::string_view kStoppedGoalReason = "本轮已停止，请核对后继续目标";
inline constexpr std::string_view kStoppedFollowupReason = "本轮已停止，待处理消息已暂停";

// The folder a run's turn works in: the first project folder the run was
// created with, else its thread's working folder.
TextResult<std::filesystem::path> turn_directory(ProfileRuntime& runtime, const core::Run& run);

// The research worktree of the run's thread: its short-named folder under
// "research/worktrees" of the profile (allocated when new); the text of an
// invalid thread identity.
TextResult<std::filesystem::path> research_worktree_dir(ProfileRuntime& runtime, const core::Run& run);

// Whether the continuation of `run_id` must give up: the runtime is closing,
// or the run's stored status is "cancelling" or later.
TextResult<bool> should_stop(ProfileRuntime& runtime, std::string_view run_id);

// The user's stop (and the shutdown's): an active run becomes "cancelling"
// (a queued one is finished "cancelled" at once), the thread's active goal
// and pending follow-ups are paused; then one waiter is woken and the
// revision published.
TextResult<> stop_active_run(ProfileRuntime& runtime, std::string_view run_id);

// Retries the waiting continuation of an active run now when `recovery_id`
// names its current wait; wakes every waiter in any case.
TextResult<> retry_now(ProfileRuntime& runtime, std::string_view run_id, std::string_view recovery_id);

}  // namespace kestrova::runtime::continuation
