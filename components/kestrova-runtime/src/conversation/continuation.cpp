#include "kestrova/runtime/conversation/continuation.hpp"

#include "kestrova/core/projects.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/runtime/conversation/thread_forks.hpp"

namespace kestrova::runtime::continuation {

TextResult<std::filesystem::path> turn_directory(ProfileRuntime& runtime, const core::Run& run) {
  auto directories =
      runtime.with_store([&](core::Store& store) { return core::run_directories(store.connection(), run.id); });
  if (!directories) return std::unexpected(directories.error().display());
  if (!directories->empty()) return std::filesystem::path(directories->front());
  return thread_forks::thread_directories(runtime, run.thread_id);
}

TextResult<std::filesystem::path> research_worktree_dir(ProfileRuntime& runtime, const core::Run& run) {
  return core::storage_paths::worktree_dir(core::storage_paths::research_dir(runtime.config().profile_dir),
                                           run.thread_id);
}

}  // namespace kestrova::runtime::continuation
