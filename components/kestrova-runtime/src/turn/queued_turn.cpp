/*
 * Runs a queued run to its end as a coroutine, then goes on with the follow-up run taken after it,
 * until there is none. Each round awaits continue_run and then does the closing work on the worker
 * pool, where queued_turn_end settles the final status and text that resume_after_turn needs to
 * pick the next run. The entry functions wrap this loop and stop_active_run as callables.
 */
#include "kestrova/runtime/turn/queued_turn.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "kestrova/base/async/task.hpp"
#include "kestrova/core/catalog.hpp"
#include "kestrova/runtime/conversation/followups.hpp"
#include "kestrova/runtime/conversation/thread_titles.hpp"
#include "kestrova/runtime/models/models.hpp"
#include "kestrova/runtime/profiles/profile_runtime_async.hpp"
#include "kestrova/runtime/services/reconnect.hpp"
#include "kestrova/runtime/profiles/runtime_workers.hpp"

namespace kestrova::runtime::execute {

// `side` is a failure in the closing work, and it overrides even a turn that succeeded. If the
// turn had its own error or notice, that text comes first, followed by kSideFailureTemplate and
// then `side`.
QueuedTurnEnd queued_turn_end(ProfileRuntime& runtime, const core::Run& run, const TextResult<TurnOutcome>& result,
                              const std::optional<std::string>& side) {
  std::optional<std::string> failure;
  if (side) {
    if (!result) {
      failure = result.error() + std::string(kSideFailureTemplate) + *side;
    } else if (result->notice) {
      failure = *result->notice + std::string(kSideFailureTemplate) + *side;
    } else {
      failure = *side;
    }
  } else if (!result) {
    failure = result.error();
  }
  if (!failure) {
    // `result` holds a value here, since an error would have set `failure` above.
    std::optional<std::string> notice = result->notice;
    if (notice) notice = models::redact_secrets(runtime, *notice);
    return {result->status, std::move(notice)};
  }
  // A run the store still shows as queued ends as failed. Any other state, or a run that cannot be
  // loaded, gives interrupted.
  auto stored = runtime.with_store([&](core::Store& store) { return core::load_run(store, run.id); });
  const core::RunStatus status =
      stored && stored->status == core::RunStatus::queued ? core::RunStatus::failed : core::RunStatus::interrupted;
  return {status, models::redact_secrets(runtime, *failure)};
}

base::Awaitable<void> run_queued_turn(std::shared_ptr<ProfileRuntime> runtime, core::Run run,
                                      continuation::ContinuationTimings timings) {
  for (;;) {
    thread_titles::generate_title(runtime, run);
    TextResult<TurnOutcome> result = co_await continuation::continue_run(runtime, run, timings);
    // The run's end and the follow-up taken next hold the execution gate and
    // the store and run the next follow-up's market-data admission: all of it
    // on the worker pool.
    auto next = std::make_shared<std::optional<core::Run>>();
    // The lambda owns what it uses because it runs on the worker pool while this coroutine waits.
    // `next` is a shared pointer so that the follow-up written there can be read here afterwards.
    std::function<void()> finish = [runtime, run, result = std::move(result), next]() {
      std::optional<std::string> side;
      if (auto cleared = reconnect::record_reconnect(*runtime, run.id, std::nullopt); !cleared) {
        side = std::move(cleared.error());
      }
      // The research session's activity: the run's active mark is cleared.
      const auto& touch = runtime->functions().touch_session;
      // A missing hook counts as a failure of the closing work, not as nothing to do.
      auto touched =
          touch ? touch(*runtime, run) : TextResult<>(std::unexpected(std::string(kTouchSessionMissing)));
      // The session is touched even if clearing the reconnect record failed, but only the first of
      // the two errors is kept.
      if (!side && !touched) side = std::move(touched.error());
      QueuedTurnEnd end = queued_turn_end(*runtime, run, result, side);
      // The run's model credential stays in the runtime's known secrets
      // (known_secrets.hpp); there is no per-run entry to remove.
      *next = followups::resume_after_turn(*runtime, run, end.status, std::move(end.text));
      models::purge_orphan_credentials(*runtime);
      runtime->publish_revision();
    };
    auto finishing = runtime_workers::run(runtime, std::move(finish));
    co_await std::move(finishing);
    // Read only after the awaited work has finished, since that work fills it.
    if (!*next) co_return;
    run = std::move(**next);
  }
}

std::function<RuntimeTask(std::shared_ptr<ProfileRuntime>, core::Run)> queued_turn_entry(
    const boost::asio::any_io_executor& executor, continuation::ContinuationTimings timings) {
  // The executor and timings are captured by value, so the callable can outlive this call.
  return [executor, timings](std::shared_ptr<ProfileRuntime> runtime, core::Run run) {
    return make_runtime_task(base::spawn_task(executor, run_queued_turn(std::move(runtime), std::move(run), timings)));
  };
}

std::function<TextResult<>(std::shared_ptr<ProfileRuntime>, std::string_view)> stop_active_run_entry() {
  return [](std::shared_ptr<ProfileRuntime> runtime, std::string_view run_id) {
    return continuation::stop_active_run(*runtime, run_id);
  };
}

}  // namespace kestrova::runtime::execute
