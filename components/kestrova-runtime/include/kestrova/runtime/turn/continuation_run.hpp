#pragma once

// The continuation of one queued run: its prologue, the run's tool endpoint,
// the engine attempts and the recovery waits between them. The hooks the
// user and the shutdown reach it with are the conversation features'
// (conversation/continuation.hpp).

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "kestrova/base/async/awaitable_fwd.hpp"
#include "kestrova/core/records/run.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/runtime/turn/execute.hpp"

namespace kestrova::base {
class WorkerPool;
}

namespace kestrova::runtime::continuation {

inline constexpr std::string_view kEngineCleanupFailed = "引擎清理失败：";

// The waits of a continuation, as parameters for tests.
struct ContinuationTimings {
  std::chrono::milliseconds recovery_wait{30'000};  // before the retry of a transient failure
  std::chrono::milliseconds recovery_tick{100};     // the wait's own pass
};

// Carries one queued run from its prologue through its engine attempts to
// the end of its last turn. Writes no final status: answers the outcome, or
// the text that ended it, to the runner.
base::Awaitable<TextResult<execute::TurnOutcome>> continue_run(std::shared_ptr<ProfileRuntime> runtime, core::Run run,
                                                               ContinuationTimings timings = {});

// The research plane of a run's tool endpoint: the table's research_tool_call
// with the request's "research" value, on `workers`, so that a call the
// endpoint's limit cuts short goes on there to its end (an environment being
// prepared stays for the next call). Without the entry, kNoAccountProject.
base::Awaitable<TextResult<nlohmann::json>> research_on_workers(std::shared_ptr<ProfileRuntime> runtime,
                                                                base::WorkerPool& workers, std::string run_id,
                                                                nlohmann::json research);

}  // namespace kestrova::runtime::continuation
