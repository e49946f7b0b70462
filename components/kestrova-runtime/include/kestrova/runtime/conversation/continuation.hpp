#pragma once

// What a run's continuation asks the conversation features while it runs.

#include <filesystem>

#include "kestrova/core/records/run.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"

namespace kestrova::runtime::continuation {

// The folder a run's turn works in: the first project folder the run was
// created with, else its thread's working folder.
TextResult<std::filesystem::path> turn_directory(ProfileRuntime& runtime, const core::Run& run);

// The research worktree of the run's thread: its short-named folder under
// "research/worktrees" of the profile (allocated when new); the text of an
// invalid thread identity.
TextResult<std::filesystem::path> research_worktree_dir(ProfileRuntime& runtime, const core::Run& run);

}  // namespace kestrova::runtime::continuation
