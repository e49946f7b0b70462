#pragma once

// The research-studio section of a run's session prompt.

#include <string>

#include "kestrova/core/records/run.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"

namespace kestrova::runtime::studio_context {

// Empty while no research source is active; otherwise the research
// environment text of the thread's own worktree source (when its worktree
// holds "source") or of the active source, with the run's output worktree
// as results. Empty when neither source exists any more.
TextResult<std::string> run_context(ProfileRuntime& runtime, const core::Run& run);

}  // namespace kestrova::runtime::studio_context
