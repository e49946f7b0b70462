#pragma once

// The task that executes the queued runs of one conversation thread: the
// continuation of each run, the store of how it ended, and then the next run
// the follow-up and goal logic hands back, in the same task.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kestrova/base/async/awaitable_fwd.hpp"
#include "kestrova/core/records/run.hpp"
#include "kestrova/runtime/turn/continuation_run.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/runtime/turn/execute.hpp"

namespace kestrova::runtime::execute {

inline constexpr std::string_view kSideFailureTemplate = "；工程活动记录未能收尾：";

// How a run of the runner ended: its status and the text stored with it.
struct QueuedTurnEnd {
  core::RunStatus status;
  std::optional<std::string> text;

  bool operator==(const QueuedTurnEnd&) const = default;
};

// The end of `run` from its continuation's `result` and a `side` failure of
// the steps after it (kSideFailureTemplate joins the two). A failure ends a
// run still queued as failed and any other as interrupted. Every text is
// redacted with the known secrets, the outcome notice too: it can carry an
// engine error (an engine cleanup failure) that no one redacted before.
QueuedTurnEnd queued_turn_end(ProfileRuntime& runtime, const core::Run& run, const TextResult<TurnOutcome>& result,
                              const std::optional<std::string>& side);

// Runs `run` and every run that follows it in its thread, each to its end.
base::Awaitable<void> run_queued_turn(std::shared_ptr<ProfileRuntime> runtime, core::Run run,
                                      continuation::ContinuationTimings timings = {});

// The runtime table's `run_queued_turn` entry: spawns run_queued_turn on
// `executor`.
std::function<RuntimeTask(std::shared_ptr<ProfileRuntime>, core::Run)> queued_turn_entry(
    const boost::asio::any_io_executor& executor, continuation::ContinuationTimings timings = {});

// The runtime table's `stop_active_run` entry.
std::function<TextResult<>(std::shared_ptr<ProfileRuntime>, std::string_view)> stop_active_run_entry();

}  // namespace kestrova::runtime::execute
