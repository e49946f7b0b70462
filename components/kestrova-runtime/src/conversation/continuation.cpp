/*
 * Finds the directories a run works in and carries stop and retry requests to it. A stop goes
 * through the store first and is then announced by a notification and a new revision, while
 * should_stop reads the run's status back from the store. A retry is left as a flag in the
 * runtime's recovery_retries, under recovery_mutex, before the waiters are woken.
 */
#include "kestrova/runtime/conversation/continuation.hpp"

#include "kestrova/base/async/notify.hpp"
#include "kestrova/core/catalog.hpp"
#include "kestrova/core/followups.hpp"
#include "kestrova/core/goals.hpp"
#include "kestrova/core/projects.hpp"
#include "kestrova/core/runs.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/runtime/conversation/thread_forks.hpp"
#include "kestrova/runtime/profiles/data_admission.hpp"

namespace kestrova::runtime::continuation {

TextResult<std::filesystem::path> turn_directory(ProfileRuntime& runtime, const core::Run& run) {
  auto directories =
      runtime.with_store([&](core::Store& store) { return core::run_directories(store.connection(), run.id); });
  if (!directories) return std::unexpected(directories.error().display());
  // The run's own first directory wins; the thread's directory is looked up only when the run has
  // none recorded.
  if (!directories->empty()) return std::filesystem::path(directories->front());
  return thread_forks::thread_directories(runtime, run.thread_id);
}

TextResult<std::filesystem::path> research_worktree_dir(ProfileRuntime& runtime, const core::Run& run) {
  return core::storage_paths::worktree_dir(core::storage_paths::research_dir(runtime.config().profile_dir),
                                           run.thread_id);
}

// A closing runtime answers yes without touching the store. A failed load is returned as an error,
// which callers must keep apart from a plain no.
TextResult<bool> should_stop(ProfileRuntime& runtime, std::string_view run_id) {
  if (runtime.closing()) return true;
  auto run = runtime.with_store([&](core::Store& store) { return core::load_run(store, run_id); });
  if (!run) return std::unexpected(run.error().display());
  // Relies on the declaration order of RunStatus: cancelling and every status after it count as
  // stopped, so a new status must be placed with that in mind.
  return run->status >= core::RunStatus::cancelling;
}

TextResult<> stop_active_run(ProfileRuntime& runtime, std::string_view run_id) {
  auto stopped = runtime.with_store([&](core::Store& store) -> TextResult<> {
    // Loaded first because the goal and the follow-ups are found through the run's thread. They
    // are paused along with the cancel so that neither starts another turn once this one ends. A
    // failing step returns at once, skipping the later steps and the announcements below.
    auto run = core::load_run(store, run_id);
    if (!run) return std::unexpected(run.error().display());
    if (auto cancelled = core::request_cancel_run(store, run_id); !cancelled) {
      return std::unexpected(cancelled.error().display());
    }
    if (auto paused = core::goals::pause_active_goal(store, run->thread_id, kStoppedGoalReason); !paused) {
      return std::unexpected(paused.error().display());
    }
    if (auto paused = core::pause_pending_followups(store.connection(), run->thread_id, kStoppedFollowupReason);
        !paused) {
      return std::unexpected(paused.error().display());
    }
    return {};
  });
  if (!stopped) return stopped;
  runtime.followup_notifier().notify_one();
  runtime.publish_revision();
  return {};
}

TextResult<> retry_now(ProfileRuntime& runtime, std::string_view run_id, std::string_view recovery_id) {
  if (auto admitted = data_admission::admitted(runtime); !admitted) return admitted;
  auto retried = runtime.with_store([&](core::Store& store) -> TextResult<> {
    auto run = core::load_run(store, run_id);
    if (!run) return std::unexpected(run.error().display());
    // A run in any other state has nothing to retry, and that counts as success.
    if (run->status != core::RunStatus::queued && run->status != core::RunStatus::running) return {};
    {
      // Taken while the store is held, so code that holds recovery_mutex must not enter the store,
      // or the two could deadlock.
      std::lock_guard lock(runtime.recovery_mutex());
      auto entry = runtime.recoveries().find(std::string(run_id));
      // The id ties the request to one recovery. If the entry has moved on to r2, a late request
      // for r1 sets no flag but still succeeds.
      if (entry != runtime.recoveries().end() && entry->second.id == recovery_id) {
        runtime.recovery_retries()[std::string(run_id)] = true;
      }
    }
    runtime.followup_notifier().notify_waiters();
    return {};
  });
  return retried;
}

}  // namespace kestrova::runtime::continuation
