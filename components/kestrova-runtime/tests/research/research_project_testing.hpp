#pragma once

// A research project laid out as the studio's setup leaves one: the
// profile's bare repository from managed_git, the fixture research package
// committed on refs/heads/account, its work tree "source" under the research
// root as the active source, and state/active.json naming the build made
// from it.

#include <stdexcept>
#include <string>

#include "research_service_testing.hpp"
#include "kestrova/base/ids.hpp"
#include "kestrova/core/records/project_state.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/project_files.hpp"
#include "kestrova/core/storage/project_repository.hpp"
#include "kestrova/test_support/research_package.hpp"

namespace kestrova::runtime::research_testing {

struct LaidOutProject {
  std::filesystem::path source;  // the work tree, the active source
  std::string commit;            // the head of refs/heads/account
};

// The build name state/active.json carries.
inline constexpr std::string_view kLaidOutBuild = "fixture1";

// Lays the project out in the runtime's research root; the runtime needs a
// managed git (ProfileConfig::private_git_path) and no development source.
// Throws std::runtime_error with the failing step's text.
inline LaidOutProject lay_out_project(ProfileRuntime& runtime) {
  namespace fs = std::filesystem;
  auto check = [](const core::TextResult<>& done, std::string_view step) {
    if (!done) throw std::runtime_error(std::string(step) + ": " + done.error());
  };
  auto repository = runtime.managed_git();
  if (!repository) throw std::runtime_error("managed git: " + repository.error());
  const auto paths = research_paths(runtime);

  const fs::path staging = runtime.config().temp_dir / ("project-" + base::new_uuid_v4());
  test_support::research_package::copy_source(staging);
  auto commit = core::project_repository::commit_snapshot(*repository, staging, std::nullopt,
                                                          core::project_repository::kAccountBranch);
  fs::remove_all(staging);
  if (!commit) throw std::runtime_error("commit: " + commit.error());
  check(core::project_repository::adopt_directory(*repository, paths.research, *commit), "work tree");

  const fs::path source = paths.research / "source";
  auto files = core::project_files::snapshot_directory(source);
  if (!files) throw std::runtime_error("snapshot: " + files.error());
  const core::Active active{std::string(kLaidOutBuild), core::project_files::file_map_digest(*files), "fixture",
                            std::nullopt};
  fs::create_directories(paths.research / "state");
  check(core::write_json_atomically(paths.research / core::project_repository::kActiveStateFile, active.to_value()),
        "active state");
  return {source, *commit};
}

}  // namespace kestrova::runtime::research_testing
