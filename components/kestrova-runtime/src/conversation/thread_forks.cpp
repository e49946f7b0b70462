#include "kestrova/runtime/conversation/thread_forks.hpp"

#include "kestrova/core/catalog.hpp"
#include "kestrova/core/projects.hpp"
#include "kestrova/core/storage/project_files.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/core/thread_workdirs.hpp"

namespace kestrova::runtime::thread_forks {

TextResult<std::filesystem::path> thread_agent_dir(ProfileRuntime& runtime, std::string_view thread_id) {
  auto thread =
      runtime.with_store([&](core::Store& store) { return core::load_thread(store.connection(), thread_id); });
  if (!thread) return std::unexpected(thread.error().display());
  return core::storage_paths::agent_dir(runtime.config().profile_dir);
}

TextResult<std::filesystem::path> thread_directories(ProfileRuntime& runtime, std::string_view thread_id) {
  auto project = runtime.with_store(
      [&](core::Store& store) { return core::thread_project_directories(store.connection(), thread_id); });
  if (!project) return std::unexpected(project.error().display());
  if (!project->empty()) return std::filesystem::path(project->front());
  auto recorded =
      runtime.with_store([&](core::Store& store) { return core::thread_workdir(store.connection(), thread_id); });
  if (!recorded) return std::unexpected(recorded.error().display());
  if (!*recorded) return std::unexpected(std::string(kWorkdirMissing));
  const std::string& path = **recorded;
  if (!core::project_files::is_safe_relative_path(path) || !path.starts_with("conversations/")) {
    return std::unexpected(std::string(kWorkdirInvalid));
  }
  return runtime.config().profile_dir / path;
}

}  // namespace kestrova::runtime::thread_forks
