/*
 * Resolves the configured private git and runs init_bare on the profile's repository directory at
 * each call; without a configured git it fails with kNoManagedGit.
 */
#include "kestrova/core/storage/project_repository.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"

namespace kestrova::runtime {

TextResult<core::ProjectRepository> ProfileRuntime::managed_git() const {
  if (!config_.private_git_path) return std::unexpected(std::string(kNoManagedGit));
  auto git = core::project_git::git_binary(*config_.private_git_path);
  if (!git) return std::unexpected(std::move(git.error()));
  // Same directories as in profile_runtime_prepare_repository, so both reach one repository.
  const auto paths = core::ResearchPaths::create(config_.profile_dir, config_.cache_dir, config_.log_dir);
  return core::project_repository::init_bare(*git, core::storage_paths::repository_dir(paths));
}

}  // namespace kestrova::runtime
