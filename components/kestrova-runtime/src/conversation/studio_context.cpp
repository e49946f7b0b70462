/*
 * Builds the context text for a run, or an empty string when no research source is active, taking
 * the source from the run's own worktree if it has one there and from the active source otherwise.
 */
#include "kestrova/runtime/conversation/studio_context.hpp"

#include <system_error>

#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/runtime/conversation/continuation.hpp"
#include "kestrova/runtime/studio/studio_context.hpp"

namespace kestrova::runtime::studio_context {

namespace fs = std::filesystem;

TextResult<std::string> run_context(ProfileRuntime& runtime, const core::Run& run) {
  if (!active_research_source(runtime)) return std::string();
  auto worktree = continuation::research_worktree_dir(runtime, run);
  if (!worktree) return std::unexpected(std::move(worktree.error()));
  std::error_code error;
  const fs::path own = *worktree / "source";
  std::optional<fs::path> source;
  bool thread_worktree = false;
  // With an error_code, a missing or unreadable path counts as no directory instead of throwing.
  if (fs::is_directory(own, error)) {
    source = own;
    thread_worktree = true;
  } else {
    // Asked a second time, so the source may be gone by now; that too ends in an empty string.
    source = active_research_source(runtime);
  }
  if (!source) return std::string();
  auto output = core::storage_paths::output_worktree_dir(
      core::storage_paths::research_dir(runtime.config().profile_dir), run.id);
  if (!output) return std::unexpected(std::move(output.error()));
  return build_context(runtime, *source, *output, thread_worktree);
}

}  // namespace kestrova::runtime::studio_context
